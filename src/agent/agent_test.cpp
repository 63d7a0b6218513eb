/*
 * Tests the agent's construction defaults, and how a run ends: a cancelled caller's context gives
 * success, requestExit gives an ExitError that carries its code and reason, and a second Run
 * fails. They also check that ExitError is found through wrapped errors and how the key rotation
 * period is derived. SilentServer gives each run a loopback address that takes connections but
 * never replies. A run therefore stays blocked in enrollment until the test cancels it or asks it
 * to exit.
 */
#include "agent/agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace merivane::agent {
namespace {

using namespace std::chrono_literals;

TEST(New, FillsDefaults) {
  char host[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so the name stays terminated
  // even if gethostname truncates it.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  auto a = New(Config{.CoordURL = "https://c"});
  EXPECT_EQ(a->config().Hostname, host);
  EXPECT_EQ(a->config().TUNName, "Merivane");
  // Ready has not fired because Run was never called.
  EXPECT_FALSE(a->Ready().done());

  auto b = New(Config{.CoordURL = "https://c", .Hostname = "laptop", .TUNName = "mv0"});
  EXPECT_EQ(b->config().Hostname, "laptop");
  EXPECT_EQ(b->config().TUNName, "mv0");
}

// A coordination server that accepts connections and never answers, so
// that a run stays in its enrollment until something ends it.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The zero-filled sin_port asks the system for a free port, which getsockname then reads back
    // into sa to build the URL.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // accept is never called, so the kernel completes connections into the backlog of 16 and each
    // client waits for a reply that never comes.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  // Each test declares the server before the agent, so the agent is destroyed first and the socket
  // outlives the run.
  ~SilentServer() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

TEST(Run, EndsWithCallersContextWithoutError) {
  SilentServer srv;
  auto a = New(Config{.CoordURL = srv.url(), .AuthKey = "k"});
  auto ctx = base::Context::background().withCancel();
  auto done = std::async(std::launch::async, [&] { return a->Run(ctx); });
  // The sleep is not a synchronisation; the test holds whether the cancel lands before or during
  // enrollment.
  std::this_thread::sleep_for(50ms);  // into the enrollment, or not: either way
  ctx.cancel();
  auto st = done.get();
  // The streamed message is built only on failure, which is the only case where st holds an error.
  EXPECT_TRUE(st.has_value()) << st.error().message();
  // Run loads the key even when it is cancelled straight away.
  EXPECT_FALSE(a->store().publicKey().isZero());  // the identity was loaded
}

TEST(Run, ExitRequestReturnsExitError) {
  struct Case {
    const char* name;
    bool beforeRun;
    std::vector<std::pair<int, std::string>> requests;
    ExitError want;
  };
  const Case cases[] = {
      {"install", false, {{75, "installing update 1.0.18"}}, {75, "installing update 1.0.18"}},
      {"later request replaces", false, {{75, "installing update 1.0.18"}, {76, "reverting update"}},
       {76, "reverting update"}},
      {"asked before the run began", true, {{76, "reverting update"}}, {76, "reverting update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer srv;
    auto a = New(Config{.CoordURL = srv.url(), .AuthKey = "k"});
    auto ctx = base::Context::background().withCancel();  // never cancelled
    // A request made before Run is kept and ends the run as soon as it starts.
    if (c.beforeRun) {
      for (const auto& [code, reason] : c.requests) a->requestExit(code, reason);
    }
    auto done = std::async(std::launch::async, [&] { return a->Run(ctx); });
    if (!c.beforeRun) {
      // These requests may land before or after the thread enters Run, and the last one wins
      // either way.
      for (const auto& [code, reason] : c.requests) a->requestExit(code, reason);
    }
    auto st = done.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want.Reason);
    EXPECT_EQ(st.error().exitCode(), c.want.Code);
    auto ee = ExitError::from(st.error());
    ASSERT_TRUE(ee.has_value());
    EXPECT_EQ(ee->Code, c.want.Code);
    EXPECT_EQ(ee->Reason, c.want.Reason);
    EXPECT_FALSE(ctx.done());
  }
}

TEST(Run, OnlyOnce) {
  auto a = New(Config{.CoordURL = "https://c"});
  auto ctx = base::Context::background().withCancel();
  ctx.cancel();
  // The context is already cancelled, so the first run ends at once with success, while the second
  // is refused whatever the context.
  EXPECT_TRUE(a->Run(ctx).has_value());
  EXPECT_FALSE(a->Run(ctx).has_value());
}

TEST(ExitError, FoundThroughWrapsOnly) {
  ExitError ee{75, "installing update 1.0.18"};
  auto wrapped = base::Error::wrap("run", ee.toError());
  auto got = ExitError::from(wrapped);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Reason, "installing update 1.0.18");
  EXPECT_EQ(got->Code, 75);

  EXPECT_FALSE(ExitError::from(base::Error("boom")).has_value());
  // A plain error that only carries an exit code is not an ExitError, so from matches the kind of
  // error and not merely the code.
  EXPECT_FALSE(ExitError::from(base::Error("status 2").withExitCode(2)).has_value());
}

TEST(KeyRotatePeriod, ZeroDefaultNegativeNever) {
  // Zero gives 720 hours, which is 30 days, a positive value is used as given, and a negative one
  // disables rotation.
  EXPECT_EQ(keyRotatePeriod(Config{}), std::chrono::nanoseconds(720h));
  EXPECT_EQ(keyRotatePeriod(Config{.KeyRotateEvery = 1h}), std::chrono::nanoseconds(1h));
  EXPECT_EQ(keyRotatePeriod(Config{.KeyRotateEvery = -1ns}), std::nullopt);
}

}  // namespace
}  // namespace merivane::agent
