// The commands at the device (status, exit-node, login, access) as merivane
// processes: against a local API with fixed answers, and end to end against
// agents running with the development coordination server on loopback.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/fakecoord_test.h"
#include "base/record.h"
#include "coord/server.h"
#include "http/client.h"
#include "http/server.h"
#include "proto/access.h"
#include "process.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using localtest::logged;
using localtest::merivane;
using localtest::Outcome;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A local API that gives fixed answers and records what it was sent.
class FixedAPI {
 public:
  // One received request: the method, path and body, plus the values of the X-Merivane and
  // Content-Type headers, which the tests compare against what each command must send.
  struct Seen {
    std::string method, path, body, header, type;
  };
  FixedAPI() {
    // Every request is recorded before its answer is looked up, so seen() also lists requests that
    // got the 404. Answers are keyed by "METHOD path", e.g. "POST /exit-node".
    srv_.handle("", "/", [this](const http::ServerRequest& r) {
      std::lock_guard lk(mu_);
      seen_.push_back(Seen{r.method, r.path, r.body, r.header.get("X-Merivane"), r.header.get("Content-Type")});
      auto it = answers_.find(r.method + " " + r.path);
      // A route never given an answer gets a 404 with a plain text body instead of failing the
      // test here.
      if (it == answers_.end() || it->second.empty()) return http::Response::text(404, "404 page not found\n");
      http::Response a = it->second.front();
      // The front answer is removed only while others wait behind it, so the last one repeats for
      // every later request. Example: answer then thenAnswer on "GET /status" gives [expired,
      // active]; the first request gets expired and pops it, and every later one gets active.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return a;
    });
    // Port 0 lets the system pick a free port; addr() reports the one chosen.
    EXPECT_TRUE(srv_.listen("127.0.0.1:0").has_value());
  }
  ~FixedAPI() { srv_.stop(); }
  std::string addr() const { return srv_.addr(); }
  // The answer for "METHOD /path" from now on.
  void answer(const std::string& route, int status, std::string body, std::string type = "application/json") {
    std::lock_guard lk(mu_);
    // Clearing first drops any answers queued by thenAnswer, so the route answers only this from
    // the next request on.
    answers_[route].clear();
    answers_[route].push_back(response(status, std::move(body), std::move(type)));
  }
  // An answer after the ones given so far; the last one stays.
  void thenAnswer(const std::string& route, int status, std::string body, std::string type = "application/json") {
    std::lock_guard lk(mu_);
    answers_[route].push_back(response(status, std::move(body), std::move(type)));
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    // A copy is returned under the lock, because the server's handler thread may append while the
    // test reads.
    return seen_;
  }

 private:
  static http::Response response(int status, std::string body, std::string type) {
    http::Response r = http::Response::text(status, std::move(body));
    // The header set here replaces the type that text() gave, so a test can serve JSON, plain text
    // or HTML.
    r.header.set("Content-Type", type);
    return r;
  }

  // mu_ guards answers_ and seen_, which the handler thread and the test thread both touch. The
  // destructor stops srv_ before any member is destroyed, so the handler never sees a destroyed
  // mutex or map.
  std::mutex mu_;
  std::map<std::string, std::vector<http::Response>> answers_;
  std::vector<Seen> seen_;
  http::Server srv_;
};

// An address where nothing listens.
std::string deadAddr() {
  // The port was free a moment ago and nothing listens on it once the server stops, so a command
  // pointed here gets its connection refused.
  http::Server s;
  EXPECT_TRUE(s.listen("127.0.0.1:0").has_value());
  std::string a = s.addr();
  s.stop();
  return a;
}

// One online peer on a direct path and one offline relayed exit node, with empty endpoints and
// relay_up false; the key from_a_later_version checks that text output tolerates unknown keys and
// that --json keeps them.
constexpr std::string_view kTwoPeers = R"({"hostname":"laptop","address":"100.64.0.1","network":"acme",)"
                                       R"("endpoints":[],"relay_up":false,"peers":[)"
                                       R"({"hostname":"db","address":"100.64.0.2","os":"linux","online":true,)"
                                       R"("path":"direct","direct_addr":"192.0.2.7:41641","rtt":"3ms",)"
                                       R"("rx_bytes":100,"tx_bytes":2048,"last_handshake":"5s ago"},)"
                                       R"({"hostname":"gw","address":"100.64.0.3","os":"windows","online":false,)"
                                       R"("exit_node":true,"path":"relay","rx_bytes":0,"tx_bytes":0}],)"
                                       R"("coordinator":"http://c","version":"1.0.17","from_a_later_version":[1,2]})";

TEST(StatusCommand, AgainstFixedAnswers) {
  FixedAPI api;
  // The trailing newline matters: the --json output below must equal the body byte for byte.
  api.answer("GET /status", 200, std::string(kTwoPeers) + "\n");

  Outcome text = merivane({"status", "--api", api.addr()});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "100.64.0.1  laptop  (network acme)\n"
            "public address: -   relay: - (up: false)   version: 1.0.17\n"
            "\n"
            "ADDRESS     NAME  HOST                      OS       PATH                    RTT  HANDSHAKE  RX     TX\n"
            "100.64.0.2  -     db                        linux    direct 192.0.2.7:41641  3ms  5s ago     100 B  2.0 KB\n"
            "100.64.0.3  -     gw (offline) [exit node]  windows  relay                   -    -          0 B    0 B\n");

  // --json passes the answer through as it came, unknown keys and all.
  Outcome raw = merivane({"status", "-json", "-api=" + api.addr()});
  EXPECT_EQ(raw.code, 0);
  EXPECT_EQ(raw.out, std::string(kTwoPeers) + "\n");
  // Only the commands that change something send X-Merivane; reading the status sends none.
  for (const auto& s : api.seen()) EXPECT_EQ(s.header, "") << "GET /status wants no header";

  // A non-JSON body makes decoding fail, which ends the command with code 1.
  api.answer("GET /status", 200, "<html>not the agent</html>", "text/html");
  Outcome garbled = merivane({"status", "--api", api.addr()});
  EXPECT_EQ(garbled.code, 1);
  EXPECT_THAT(logged(garbled.err), StartsWith("decode StatusView: "));

  Outcome down = merivane({"status", "--api", deadAddr()});
  EXPECT_EQ(down.code, 1);
  EXPECT_THAT(logged(down.err), StartsWith("agent not running? "));
  // An unknown flag is a usage error, code 2, as opposed to code 1 for failures.
  EXPECT_EQ(merivane({"status", "--nope"}).code, 2);
}

TEST(ExitNodeCommand, WordsRequestsAndMessages) {
  FixedAPI api;
  api.answer("POST /exit-node", 200, "ok", "text/plain");
  // Needed by the listing below, which reads the exit node offers from the status.
  api.answer("GET /status", 200, std::string(kTwoPeers));
  struct Case {
    std::vector<std::string> words;
    std::string body;  // sent
    std::string out;
  };
  // "off" and "none" send the same empty node; the kill switch sends its own key and no node.
  const Case cases[] = {
      {{"use", "gw"}, R"({"node":"gw"})", "Internet traffic now goes through gw.\n"},
      {{"off"}, R"({"node":""})", "Internet traffic goes out directly again.\n"},
      {{"none"}, R"({"node":""})", "Internet traffic goes out directly again.\n"},
      {{"kill-switch", "on"}, R"({"kill_switch":true})",
       "Kill switch on: while the exit node is unavailable, internet traffic is blocked.\n"},
      {{"kill-switch", "off"}, R"({"kill_switch":false})",
       "Kill switch off: while the exit node is unavailable, internet traffic goes out directly.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    std::vector<std::string> args{"exit-node", "--api", api.addr()};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Outcome o = merivane(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    // back() is the last request the command made, which must be the change itself.
    auto last = api.seen().back();
    EXPECT_EQ(last.method + " " + last.path, "POST /exit-node");
    EXPECT_EQ(last.body, c.body);
    // Every change carries X-Merivane: 1 and a JSON content type.
    EXPECT_EQ(last.header, "1");
    EXPECT_EQ(last.type, "application/json");
  }

  // "exit" is taken for "exit-node"; with no further words it lists offers, and in kTwoPeers only
  // gw has exit_node, shown offline.
  Outcome list = merivane({"exit", "--api", api.addr()});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out,
            "No exit node: internet traffic goes out directly.\n"
            "\nDevices offering to be an exit node:\n"
            "  gw                   100.64.0.3                   offline\n"
            "\nUse one with: merivane exit-node use NAME\n");

  // The help text, for -h and for words it does not know.
  for (std::vector<std::string> words : {std::vector<std::string>{"use"}, {"kill-switch", "maybe"}, {"sideways"}}) {
    std::vector<std::string> args{"exit-node", "--api", api.addr()};
    args.insert(args.end(), words.begin(), words.end());
    Outcome o = merivane(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_THAT(o.err, StartsWith("Send this device's internet traffic through another device of your network.\n"));
  }
  Outcome help = merivane({"exit-node", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, HasSubstr("  merivane exit-node off          go out directly again\n"));

  // The agent's plain text refusal, without its newline, becomes the logged message.
  api.answer("POST /exit-node", 400, "no device \"nas\" offers to be an exit node\n", "text/plain");
  Outcome refused = merivane({"exit-node", "--api", api.addr(), "use", "nas"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(logged(refused.err), "no device \"nas\" offers to be an exit node");
  Outcome down = merivane({"exit-node", "--api", deadAddr(), "off"});
  EXPECT_EQ(down.code, 1);
  EXPECT_THAT(logged(down.err), StartsWith("agent not running? "));
}

TEST(LoginCommand, WaitsForTheRenewalToEnd) {
  FixedAPI api;
  api.answer("POST /login", 200, R"({"url":"https://sso.example/l1"})" "\n");
  api.answer("GET /status", 200, R"({"login_url":"https://sso.example/l1","access":"expired"})");
  // The first status is still expired with the sign-in URL and every later one is active; "Signed
  // in" in the output shows the command went on asking until the active answer came.
  api.thenAnswer("GET /status", 200, R"({"access":"active"})");
  Outcome o = merivane({"login", "--no-browser", "--api", api.addr()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "Sign in with your organization account:\n\n    https://sso.example/l1\n\n"
            "Signed in. This device is connected again.\n");
  // The first request the command sends is a change and carries the header.
  EXPECT_EQ(api.seen().front().header, "1");

  api.answer("POST /login", 502, "start sign-in: HTTP 503\n", "text/plain");
  Outcome failed = merivane({"login", "--no-browser", "--api", api.addr()});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(logged(failed.err), "start sign-in: HTTP 503");
  Outcome down = merivane({"login", "--api", deadAddr()});
  EXPECT_EQ(down.code, 1);
  // The login command words the unreachable agent differently from status and exit-node.
  EXPECT_THAT(logged(down.err), StartsWith("Merivane isn't running? "));
}

TEST(AccessCommand, RequestsAndMessages) {
  FixedAPI api;
  proto::AccessRequest made;
  made.id = "ar-1";
  made.target = "db-1";
  made.ports = {"tcp:22", "tcp:443"};
  // 120 minutes shows as "2h" in the listing below.
  made.minutes = 120;
  // Listed as "Mar 4 17:06" because merivane() runs the command with TZ=UTC.
  made.created = *base::parseRFC3339("2025-03-04T17:06:00Z");
  made.state = "pending";
  made.reason = "fix the backup job";
  api.answer("POST /access/request", 201, base::rec::toJSON(made) + "\n");
  api.answer("GET /access/requests", 200, "[" + base::rec::toJSON(made) + "]\n");

  // Flags before and after the device's name.
  Outcome asked = merivane({"access", "request", "--api", api.addr(), "db-1", "--reason", "fix the backup job",
                            "--ports", "tcp:22,tcp:443", "--for", "2h"});
  EXPECT_EQ(asked.code, 0) << asked.err;
  EXPECT_EQ(asked.out,
            "Asked for access to db-1 (tcp:22, tcp:443) for 2h. An administrator approves it in the console;\n"
            "run \"merivane access requests\" to see the answer.\n");
  auto sent = api.seen().back();
  // "tcp:22,tcp:443" is split at the comma into a list and "2h" becomes minutes 120.
  EXPECT_EQ(sent.body, R"({"to":"db-1","ports":["tcp:22","tcp:443"],"minutes":120,"reason":"fix the backup job"})");
  EXPECT_EQ(sent.header, "1");
  EXPECT_EQ(sent.type, "application/json");

  struct Sent {
    std::vector<std::string> flags;
    std::string body;
  };
  // Without --ports and --for the body leaves out ports and minutes, but reason is always sent,
  // empty here. A bare "90" counts as minutes, and "2d" gives 2 × 24 × 60 = 2880.
  const Sent sends[] = {
      {{}, R"({"to":"db-1","reason":""})"},
      {{"--for", "90"}, R"({"to":"db-1","minutes":90,"reason":""})"},
      {{"--for", "2d"}, R"({"to":"db-1","minutes":2880,"reason":""})"},
  };
  for (const auto& s : sends) {
    std::vector<std::string> args{"access", "request", "db-1", "--api", api.addr()};
    args.insert(args.end(), s.flags.begin(), s.flags.end());
    EXPECT_EQ(merivane(args).code, 0);
    EXPECT_EQ(api.seen().back().body, s.body);
  }

  Outcome listed = merivane({"access", "requests", "--api", api.addr()});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(api.seen().back().header, "1");
  EXPECT_EQ(api.seen().back().type, "application/json");
  // The listing joins ports with a bare comma, while the confirmation above uses ", ".
  EXPECT_EQ(listed.out,
            "Mar 4 17:06  db-1             tcp:22,tcp:443     2h         waiting for an administrator\n"
            "     fix the backup job\n");

  struct Failure {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string a = api.addr();
  // Two names, no name, and a duration in seconds are each rejected by the command itself.
  const Failure failures[] = {
      {{"request", "db-1", "db-2", "--api", a},
       "access request: name one device, e.g. merivane access request db-1 --reason \"fix the backup job\" --for 2h"},
      {{"request", "--api", a}, "access request: name one device, e.g. merivane access request db-1 --reason "
                                "\"fix the backup job\" --for 2h"},
      {{"request", "db-1", "--for", "30s", "--api", a},
       "access request: --for \"30s\": use something like 30m, 2h or 1d"},
  };
  size_t before = api.seen().size();
  for (const auto& f : failures) {
    std::vector<std::string> args{"access"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    Outcome o = merivane(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(logged(o.err), f.message);
  }
  // All three failures are caught before any request reaches the API.
  EXPECT_EQ(api.seen().size(), before);  // nothing was sent

  api.answer("POST /access/request", 404, "no device \"db-9\" in this network\n", "text/plain");
  Outcome unknown = merivane({"access", "request", "db-9", "--reason", "x", "--api", a});
  EXPECT_EQ(unknown.code, 1);
  // The agent's refusal is prefixed with "access: ", as in the end to end test.
  EXPECT_EQ(logged(unknown.err), "access: no device \"db-9\" in this network");
  Outcome down = merivane({"access", "requests", "--api", deadAddr()});
  EXPECT_EQ(down.code, 1);
  EXPECT_THAT(logged(down.err), StartsWith("access: "));
  // Only the start and end are fixed; between them comes the connection error.
  EXPECT_THAT(logged(down.err), ::testing::EndsWith(" (is Merivane running?)"));

  for (std::vector<std::string> args : {std::vector<std::string>{"access"}, {"access", "grant", "db-1"}}) {
    Outcome o = merivane(args);
    EXPECT_EQ(o.code, 2);
    // No subcommand and an unknown one ("grant") both print the usage with code 2.
    EXPECT_THAT(o.err, StartsWith("merivane access <command>\n"));
  }
}

}  // namespace
}  // namespace merivane
