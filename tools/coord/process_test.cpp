// The merivane-coord-dev program itself: its start-up lines, the printed
// certificate pin checked through tlspin, enrollment with --authkey, and a
// clean exit on SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process_test.h"
#include "base/record.h"
#include "http/client.h"
#include "proto/messages.h"
#include "tlspin/tlspin.h"

namespace merivane::coord {
namespace {

// The server process; a test that is cut short leaves no server behind.
struct Child : base::testing::ChildProcess {
  Child() : ChildProcess(SIGKILL) {}
};

// All three listeners are given port 0, so the real ports are known only from the start-up lines.
// Exactly six lines are read, in this fixed order: HTTP address, HTTPS address, hex pin, sha256//
// pin, control address, control token.
TEST(CoordProcess, PrintsItsAddressesAndPinsAndServesDevices) {
  Child c;
  ASSERT_TRUE(c.start({COORD_BINARY, "--http", "127.0.0.1:0", "--https", "127.0.0.1:0", "--control", "127.0.0.1:0",
                       "--authkey", "mvk-process-test-key", "--poll-hold", "1s"}));
  std::vector<std::string> lines;
  for (int i = 0; i < 6; i++) lines.push_back(c.line());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(coord: listening on (http://127\.0\.0\.1:\d+))"))) << lines[0];
  std::string httpURL = m[1];
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(coord: listening on (https://127\.0\.0\.1:\d+))"))) << lines[1];
  std::string httpsURL = m[1];
  // 64 hex characters are the 32 bytes of a SHA-256 digest. Base64 of the same 32 bytes is the 44
  // characters matched on the next line.
  ASSERT_TRUE(std::regex_match(lines[2], m, std::regex(R"(coord: certificate pin ([0-9a-f]{64}))"))) << lines[2];
  std::string hexPin = m[1];
  ASSERT_TRUE(std::regex_match(lines[3], m, std::regex(R"(coord: certificate pin (sha256//[A-Za-z0-9+/=]{44}))"))) << lines[3];
  std::string spkiPin = m[1];
  ASSERT_TRUE(std::regex_match(lines[4], m, std::regex(R"(coord: control interface on (http://127\.0\.0\.1:\d+))"))) << lines[4];
  std::string controlURL = m[1];
  ASSERT_TRUE(std::regex_match(lines[5], m, std::regex(R"(coord: control token ([0-9a-f]{48}))"))) << lines[5];
  std::string controlToken = m[1];

  // Each pin form alone builds the client's TLS context. A successful register over HTTPS
  // therefore shows that the printed pin matches the certificate being served.
  for (const std::string& pin : {hexPin, spkiPin}) {
    ASSERT_TRUE(tlspin::Valid(pin));
    http::ClientOptions o;
    o.tls = tlspin::makeClientContext(pin);
    http::Client cl(o);
    proto::Key k;
    // Each pass gets its own node key, all bytes 1 and then all bytes 2.
    k.bytes.fill(pin == hexPin ? 1 : 2);
    http::Request req;
    req.method = "POST";
    req.url = httpsURL + "/api/v1/register";
    req.body = base::rec::toJSON(proto::RegisterRequest{"mvk-process-test-key", "host", "windows", k, ""});
    auto r = cl.send(req, base::Context::background());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->status, 200) << r->body;
    auto reg = base::rec::fromJSON<proto::RegisterResponse>(r->body);
    ASSERT_TRUE(reg.has_value());
    http::Request nm;
    // The machine token obtained over HTTPS is used on the plain HTTP listener, which must accept
    // it.
    nm.url = httpURL + "/api/v1/netmap?since=0";
    nm.header.set("Authorization", "Bearer " + reg->machine_token);
    auto mr = cl.send(nm, base::Context::background());
    ASSERT_TRUE(mr.has_value());
    EXPECT_EQ(mr->status, 200) << mr->body;
  }

  http::Client cl;
  http::Request req;
  req.url = controlURL + "/control/devices";
  req.header.set("X-Control-Token", controlToken);
  auto r = cl.send(req, base::Context::background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"address\":\"100.64.0.2\""), std::string::npos) << r->body;

  // SIGTERM must end in a normal exit with status 0, not death by a signal.
  int status = c.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An unknown flag must exit 2. Flags that parse but carry rejected values must exit 1: a relay
// "nohost", no listener at all, or a control address that is not loopback.
TEST(CoordProcess, FlagErrorsExitWith2AndBadValuesWith1) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{COORD_BINARY, "--nope"}, 2},
      {{COORD_BINARY, "--http", "127.0.0.1:0", "--relay", "nohost"}, 1},
      {{COORD_BINARY}, 1},
      {{COORD_BINARY, "--http", "127.0.0.1:0", "--control", "0.0.0.0:0"}, 1},
  };
  for (auto& cs : cases) {
    Child c;
    ASSERT_TRUE(c.start(cs.args));
    // Output lines are read and dropped until line() gives an empty string, and only then is the
    // exit status collected.
    while (!c.line().empty()) {
    }
    int status = c.wait();
    ASSERT_TRUE(WIFEXITED(status));
    // The last argument is printed to tell the failing case apart.
    EXPECT_EQ(WEXITSTATUS(status), cs.code) << cs.args.back();
  }
}

}  // namespace
}  // namespace merivane::coord
