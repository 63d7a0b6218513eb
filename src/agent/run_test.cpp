// The poll loop against a scripted coordination server: re-enrollment on
// 401, the end of the run when the server no longer knows the device, and
// failover to the next cluster server after repeated failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "base/record.h"
#include "magicsock/conn.h"
#include "proto/endpoints.h"
#include "proto/messages.h"
#include "wg/memory.h"

namespace merivane::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoord;
using testing::jsonAnswer;
using testing::LogLines;
using testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;

// Checks cond every 20ms and returns true as soon as it holds. Once the limit has passed and cond
// is still false, it returns false, so the caller's EXPECT or ASSERT fails instead of the test
// hanging. cond is always checked at least once.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A 200 registration answer for device "dev-1". Only the address and the token vary, so a test can
// tell one registration from another.
http::Response registered(const std::string& address, const std::string& token) {
  proto::RegisterResponse r;
  r.device_id = "dev-1";
  r.machine_token = token;
  r.address = address;
  r.cidr = "100.64.0.0/10";
  r.network = "acme";
  return jsonAnswer(200, base::rec::toJSON(r));
}

// A 200 netmap answer with self access "active". A non-empty coordinators list names the cluster
// servers the agent may fail over to.
http::Response netmap(uint64_t version, std::vector<std::string> coordinators = {}) {
  proto::NetMap nm;
  nm.version = version;
  nm.network_name = "acme";
  nm.self.access = "active";
  nm.coordinators = std::move(coordinators);
  return jsonAnswer(200, base::rec::toJSON(nm));
}

// Points the agent at the fake server and keeps its state in dir. Log lines go to log, and the
// device hook returns an in-memory tun, so Run needs no real interface.
Config config(const std::string& url, const TempDir& dir, LogLines& log, std::string authKey) {
  Config c;
  c.CoordURL = url;
  c.AuthKey = std::move(authKey);
  c.StateDir = dir.path();
  c.Hostname = "laptop";
  c.BindIP = "127.0.0.1";
  c.Logf = log.logf();
  c.Device = [](const DeviceConfig&) -> base::Result<std::shared_ptr<wg::TunDevice>> {
    return std::make_shared<wg::MemTun>("mem0", 1280);
  };
  return c;
}

TEST(PollLoop, TokenRejected) {
  struct Case {
    const char* name;
    bool authKey;
    std::string newAddress;  // what the second registration gives
    std::string err;         // empty: the run goes on polling
  };
  const Case cases[] = {
      {"auth key, same address", true, "100.64.0.2", ""},
      {"auth key, new address", true, "100.64.0.9",
       "re-enrolled with a new address 100.64.0.9 (was 100.64.0.2); restart the agent"},
      {"no auth key", false, "",
       "the coordination server no longer accepts this device (it was removed, or its user was deactivated); "
       "sign in again with --org or --authkey"},
  };
  // Each case gets its own server, counters and state directory, so no token or registration
  // carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoord fc;
    std::atomic<int> registrations{0}, polls{0};
    fc.on("POST", std::string(proto::kRegisterPath), [&](const http::ServerRequest&) {
      int n = ++registrations;
      return registered(n == 1 ? "100.64.0.2" : c.newAddress, "tok-" + std::to_string(n));
    });
    fc.on("GET", "/api/v1/netmap", [&](const http::ServerRequest& r) {
      int n = ++polls;
      // The first token is refused once; the second one is fine.
      if (r.header.get("Authorization") == "Bearer tok-1" && n > 1) return jsonAnswer(401, R"({"error":"nope"})");
      // Polls after the third wait 200ms, so the loop settles to a slow pace while the test waits
      // for five polls.
      if (n > 3) std::this_thread::sleep_for(200ms);
      // The version is the poll count, so each answer is a newer map than the last.
      return netmap(uint64_t(n));
    });
    fc.start();

    TempDir dir;
    LogLines log;
    // Enrolled already (by an agent that had the key), so that the one
    // without a key starts with a stored token.
    {
      // Enroll registers once (tok-1) and stores the token. The scope ends this agent before the
      // second one opens the same state directory.
      auto first = New(config(fc.url(), dir, log, "k"));
      ASSERT_TRUE(first->Enroll(base::Context::background()).has_value());
    }
    auto a = New(config(fc.url(), dir, log, c.authKey ? "k" : ""));
    auto ctx = base::Context::background().withCancel();
    // Run blocks until it ends, so it runs on its own thread; ctx.cancel() is what stops it in the
    // passing cases.
    auto run = std::async(std::launch::async, [&] { return a->Run(ctx); });
    if (c.err.empty()) {
      // Five polls means the loop went past the 401 and went on with the second token.
      EXPECT_TRUE(eventually([&] { return polls.load() >= 5; }));
      ctx.cancel();
      auto st = run.get();
      // A cancelled run ends with success, not with an error.
      EXPECT_TRUE(st.has_value()) << st.error().message();
      // Two registrations: the Enroll above and a single re-enrollment after the 401.
      EXPECT_EQ(registrations.load(), 2);
      // The refused token went along with the new registration.
      auto regs = fc.seen(std::string(proto::kRegisterPath));
      ASSERT_EQ(regs.size(), 2u);
      EXPECT_THAT(regs[1].body, HasSubstr(R"("machine_token":"tok-1")"));
    } else {
      // In the failing cases the run has to end by itself; nothing cancels it.
      ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
      auto st = run.get();
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.err);
    }
    // Only an agent with an auth key re-enrolls, so only then is this line expected.
    if (c.authKey) {
      EXPECT_THAT(log.lines(), Contains("agent: machine token rejected, re-enrolling with the auth key"));
    }
  }
}

TEST(PollLoop, FailoverAfterThreeFailures) {
  FakeCoord second;
  std::atomic<int> secondPolls{0};
  std::mutex qmu;
  std::string firstQuery;
  // The first poll's query is saved under qmu. Later polls are slowed so the agent idles on this
  // server until the test cancels.
  second.on("GET", "/api/v1/netmap", [&](const http::ServerRequest& r) {
    if (++secondPolls > 1) {
      std::this_thread::sleep_for(200ms);
    } else {
      std::lock_guard lk(qmu);
      firstQuery = r.query;
    }
    return netmap(40);
  });
  second.start();

  FakeCoord first;
  std::atomic<int> polls{0};
  first.on("POST", std::string(proto::kRegisterPath),
           [&](const http::ServerRequest&) { return registered("100.64.0.2", "tok"); });
  first.on("GET", "/api/v1/netmap", [&](const http::ServerRequest&) {
    // The first poll returns a map that lists both servers. Every later poll fails with 503, which
    // drives the failover.
    if (++polls == 1) return netmap(7, {first.url(), second.url()});
    return jsonAnswer(503, R"({"error":"down for maintenance"})");
  });
  first.start();

  TempDir dir;
  LogLines log;
  auto a = New(config(first.url(), dir, log, "k"));
  auto ctx = base::Context::background().withCancel();
  auto run = std::async(std::launch::async, [&] { return a->Run(ctx); });
  // The second server's first poll proves the switch happened.
  ASSERT_TRUE(eventually([&] { return secondPolls.load() >= 1; }));
  ctx.cancel();
  EXPECT_TRUE(run.get().has_value());

  // Four polls: the map, then three 503s. A fifth poll here would mean the agent did not switch
  // after the third failure.
  EXPECT_EQ(polls.load(), 4);  // one map, then three failures
  {
    std::lock_guard lk(qmu);
    EXPECT_EQ(firstQuery, "since=0");  // a new server starts from scratch
  }
  auto lines = log.lines();
  EXPECT_THAT(lines, Contains("agent: coordination servers: " + first.url() + ", " + second.url()));
  // The first two failures log growing retry delays, 1s then 2s.
  EXPECT_THAT(lines, Contains("agent: netmap: HTTP 503: down for maintenance (retrying in 1s)"));
  EXPECT_THAT(lines, Contains("agent: netmap: HTTP 503: down for maintenance (retrying in 2s)"));
  EXPECT_THAT(lines, Contains("agent: coordination server " + first.url() + " is unreachable; switching to " +
                              second.url()));
  // The cluster list from the map is kept in the state, in the order the map gave it.
  EXPECT_EQ(a->store().read([](const nodeState& s) { return s.clusterURLs; }),
            (std::vector<std::string>{first.url(), second.url()}));
}

// Start-up hands the protect hook to the socket layer, and the engine's
// detail lines (with --verbose) carry its prefix once.
TEST(RunStartup, ProtectReachesTheSocketAndEngineLinesHaveOnePrefix) {
  FakeCoord fc;
  fc.on("POST", std::string(proto::kRegisterPath),
        [&](const http::ServerRequest&) { return registered("100.64.0.2", "tok"); });
  fc.on("GET", "/api/v1/netmap", [&](const http::ServerRequest&) {
    // Every poll is slowed, so the loop stays idle while the test checks the sockets.
    std::this_thread::sleep_for(200ms);
    return netmap(1);
  });
  fc.start();

  TempDir dir;
  LogLines log;
  Config c = config(fc.url(), dir, log, "k");
  // Verbose makes the engine's detail lines reach the log, where the prefix is checked.
  c.Verbose = true;
  std::mutex mu;
  std::vector<int> protectedFds;
  // Records each descriptor handed to Protect. The mutex is there because the agent's threads call
  // the hook while the test thread reads the list.
  c.Protect = [&](int fd) -> base::Status {
    std::lock_guard lk(mu);
    protectedFds.push_back(fd);
    return {};
  };
  auto a = New(c);
  auto ctx = base::Context::background().withCancel();
  auto run = std::async(std::launch::async, [&] { return a->Run(ctx); });
  // Ready means start-up is done, so the magic socket exists and has been protected.
  ASSERT_TRUE(eventually([&] { return a->Ready().done(); }));
  {
    // One of the protected descriptors is the magic socket's.
    uint16_t port = a->magicConn()->localPort();
    ASSERT_NE(port, 0);
    std::lock_guard lk(mu);
    bool found = false;
    for (int fd : protectedFds) {
      // Each recorded descriptor is asked for its local address. The one bound on IPv4 to the
      // magic socket's port is that socket.
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET &&
          ntohs(sa.sin_port) == port)
        found = true;
    }
    EXPECT_TRUE(found) << "the magic socket's descriptor went through Protect";
  }
  ctx.cancel();
  EXPECT_TRUE(run.get().has_value());

  auto lines = log.lines();
  // The engine logs with a "wg: " prefix exactly once. A doubled prefix on any line fails the
  // test.
  EXPECT_THAT(lines, Contains(::testing::StartsWith("wg: interface up on port ")));
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("wg: wg: ")));
}

}  // namespace
}  // namespace merivane::agent
