#include "agent/coord.h"

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "base/text.h"
#include "proto/endpoints.h"

namespace merivane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeCoord;
using testing::jsonAnswer;
using testing::LogLines;
using testing::TempDir;

// Builds an agent for coord with hostname "desk" unless cfg names one and its log lines going to
// log, then loads or creates the device key, failing the test if that fails, so calls and
// enrollment have a key to use.
std::unique_ptr<Agent> newAgent(const std::string& coord, LogLines& log, Config cfg = {}) {
  cfg.CoordURL = coord;
  if (cfg.Hostname.empty()) cfg.Hostname = "desk";
  cfg.Logf = log.logf();
  auto a = New(std::move(cfg));
  EXPECT_TRUE(a->store().loadOrCreateKey().has_value());
  return a;
}

// Reads the whole file as text; used to check what enrollment wrote to state.json.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A one-field record mapped to the JSON member "hello", used as both request and answer.
struct Echo {
  std::string hello;
  static constexpr auto fields() {
    return std::make_tuple(base::rec::field("hello", &Echo::hello));
  }
};

// Each case gets its own route "/case/<i>"; both loops count i the same way, so case i is always
// answered by route i.
TEST(Call, ErrorAnswersBecomeHTTPErrors) {
  // The body is 10 + 5000 + 2 = 5012 bytes; cut to its first 4096 bytes the string never closes,
  // so it is no JSON and the message is those raw bytes.
  const std::string longBody = R"({"error":")" + std::string(5000, 'a') + R"("})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"error member", 401, R"({"error":"device removed"})", "HTTP 401: device removed"},
      {"plain text trimmed", 503, "  \n down for maintenance \r\n", "HTTP 503: down for maintenance"},
      {"empty error member: the text", 400, R"({"error":""})", R"(HTTP 400: {"error":""})"},
      {"JSON without error member", 409, R"({"message":"x"})", R"(HTTP 409: {"message":"x"})"},
      {"cut before parsing", 502, longBody, "HTTP 502: " + longBody.substr(0, 4096)},
      {"redirect", 302, "moved", "HTTP 302: moved"},
  };
  // srv is declared after cases, so it is destroyed, and stops, before the cases its handlers
  // refer to.
  FakeCoord srv;
  int i = 0;
  for (const auto& c : cases) {
    srv.on("GET", "/case/" + std::to_string(i++), [&c](const http::ServerRequest&) {
      return jsonAnswer(c.status, c.body);
    });
  }
  srv.start();
  LogLines log;
  auto a = newAgent(srv.url(), log);
  i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Echo ans;
    // Token "tok", no request body, and an answer that would be decoded into ans; every case must
    // fail with the exact message and the answer's status.
    auto st = a->call(base::Context::background(), "GET", "/case/" + std::to_string(i++), "tok", nullptr, &ans);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(st.error().httpStatus(), c.status);
  }
}

TEST(Call, HeadersBodyAndAnswer) {
  FakeCoord srv;
  srv.on("POST", "/api/v1/echo", [](const http::ServerRequest&) {
    // The member is spelled "HELLO" and an extra member is present, yet decoding must fill hello:
    // the test requires key matching that ignores case and unknown members.
    return jsonAnswer(200, R"({"HELLO":"back","extra":1})");
  });
  // The answer "[1]" is a JSON array with status 200, so only decoding into Echo can fail.
  srv.on("GET", "/api/v1/bad", [](const http::ServerRequest&) { return jsonAnswer(200, "[1]"); });
  srv.start();
  LogLines log;
  auto a = newAgent(srv.url() + "//", log);  // trailing "/" are dropped
  auto ctx = base::Context::background();

  Echo ans;
  // With a token and a body, the request gets a Bearer Authorization header and a JSON
  // Content-Type.
  ASSERT_TRUE(a->call(ctx, "POST", "/api/v1/echo", "tok-1", Echo{"there"}, &ans).has_value());
  EXPECT_EQ(ans.hello, "back");
  // An empty token and no body: seen[1] must then carry neither Authorization nor Content-Type.
  ASSERT_TRUE(a->call(ctx, "POST", "/api/v1/echo", "").has_value());  // no body, answer ignored

  auto seen = srv.seen("/api/v1/echo");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"hello":"there"})");
  EXPECT_EQ(seen[0].header.get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.get("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(seen[1].header.has("Authorization"));
  EXPECT_FALSE(seen[1].header.has("Content-Type"));
  // The version and platform headers go on every call, with or without a token.
  for (const auto& s : seen) {
    EXPECT_EQ(s.header.get("X-Merivane-Version"), "1.0.17");
    EXPECT_EQ(s.header.get("X-Merivane-Platform"), "linux/amd64");
  }

  // An answer that does not decode is an error of the call.
  EXPECT_FALSE(a->call(ctx, "GET", "/api/v1/bad", "tok", nullptr, &ans).has_value());
}

// postJSON is the plain sign-in request: no token, no version or platform headers, and error
// messages without the "HTTP <code>: " prefix that Agent::call adds.
TEST(PostJSON, PlainRequestAndItsErrors) {
  FakeCoord srv;
  srv.on("POST", "/ok", [](const http::ServerRequest&) { return jsonAnswer(200, R"({"hello":"hi"})"); });
  srv.on("POST", "/refused", [](const http::ServerRequest&) {
    return jsonAnswer(403, R"({"error":"unknown organization"})");
  });
  srv.on("POST", "/broken", [](const http::ServerRequest&) { return jsonAnswer(500, "internal error\n"); });
  srv.start();
  auto ctx = base::Context::background();

  Echo ans;
  ASSERT_TRUE(postJSON(ctx, srv.url() + "/ok", Echo{"x"}, ans).has_value());
  EXPECT_EQ(ans.hello, "hi");
  auto seen = srv.seen("/ok");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"hello":"x"})");
  EXPECT_EQ(seen[0].header.get("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header.has("Authorization"));
  EXPECT_FALSE(seen[0].header.has("X-Merivane-Version"));
  EXPECT_FALSE(seen[0].header.has("X-Merivane-Platform"));

  auto st = postJSON(ctx, srv.url() + "/refused", Echo{}, ans);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unknown organization");
  EXPECT_EQ(st.error().httpStatus(), 403);

  // A 500 whose body is no JSON object gives just "HTTP 500": the body text is dropped here,
  // unlike in Agent::call.
  st = postJSON(ctx, srv.url() + "/broken", Echo{}, ans);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "HTTP 500");
}

// Each case stores an enrolled state (a machine token) with a current server and cluster list;
// failover moves to the entry after the current one, wrapping at the end, or to the first when the
// current one is not listed, comparing without trailing "/".
TEST(Failover, PicksTheServerAfterTheCurrentOne) {
  struct Case {
    const char* name;
    std::vector<std::string> cluster;
    std::string current;  // stored "coord_url"
    bool switched;
    std::string want;  // coordBase afterwards
  };
  const Case cases[] = {
      {"B to C", {"https://a", "https://b", "https://c"}, "https://b", true, "https://c"},
      {"C wraps to A", {"https://a", "https://b", "https://c"}, "https://c", true, "https://a"},
      {"unknown to first", {"https://a/", "https://b", "https://c"}, "https://x", true, "https://a"},
      {"trailing slash in list", {"https://a", "https://b/"}, "https://b", true, "https://a"},
      {"one server", {"https://a"}, "https://x", false, "https://x"},
      {"none", {}, "https://x", false, "https://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    auto a = newAgent("https://configured", log);
    a->store().update([&](nodeState& st) {
      st.machineToken = "tok";
      st.coordURL = c.current;
      st.clusterURLs = c.cluster;
    });
    // With fewer than two servers nothing switches, even when the single one differs from the
    // current URL, and nothing is logged.
    EXPECT_EQ(a->failover(), c.switched);
    EXPECT_EQ(a->coordBase(), c.want);
    // The choice is also written to the stored state, already without a trailing "/".
    EXPECT_EQ(a->store().stateSnapshot().coordURL, c.want);
    if (c.switched) {
      EXPECT_THAT(log.lines(), ElementsAre("agent: coordination server " + c.current +
                                           " is unreachable; switching to " + c.want));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// The configured URL, trimmed, is used until the device holds a machine token; after that the
// stored URL is used, and failover moves on from it.
TEST(CoordBase, ChoosesFailoverThenStoredThenConfigured) {
  LogLines log;
  auto a = newAgent("https://configured/", log);
  EXPECT_EQ(a->coordBase(), "https://configured");
  a->store().update([](nodeState& st) { st.coordURL = "https://stored/"; });
  EXPECT_EQ(a->coordBase(), "https://configured");  // not enrolled: the stored URL is not used
  a->store().update([](nodeState& st) {
    st.machineToken = "tok";
    st.clusterURLs = {"https://stored", "https://other"};
  });
  EXPECT_EQ(a->coordBase(), "https://stored");
  ASSERT_TRUE(a->failover());
  EXPECT_EQ(a->coordBase(), "https://other");
}

// A server that registers devices, over HTTPS with a pinned certificate.
class EnrollTest : public ::testing::Test {
 protected:
  // Register accepts only auth_key "key-1" (else 403 with an error member) and numbers each
  // success, so the token "tok-<n>" tells which registration produced it.
  void SetUp() override {
    srv_.on("POST", "/api/v1/register", [this](const http::ServerRequest& r) {
      auto req = base::rec::fromJSON<proto::RegisterRequest>(r.body);
      if (!req || req->auth_key != "key-1") return jsonAnswer(403, R"({"error":"invalid auth key"})");
      ++registered_;
      return jsonAnswer(200, R"({"device_id":"dev-7","machine_token":"tok-)" +
                                 std::to_string(registered_) +
                                 R"(","address":"100.64.0.7","cidr":"100.64.0.0/10","network":"acme"})");
    });
    srv_.start();
    // Lets the client accept the server's fresh self-signed certificate by its pins.
    ASSERT_TRUE(tlspin::Install(srv_.pins().hex).has_value());
  }
  // Undoes the Install of SetUp so the next test does not start with these pins.
  void TearDown() override { tlspin::resetClientContext(); }

  // true: serve HTTPS.
  FakeCoord srv_{true};
  int registered_ = 0;
  TempDir dir_;
  LogLines log_;
};

// The configured URL ends in "/" but the stored coordURL must not; the request must carry
// hostname, OS and node key but no machine_token member and no Authorization header.
TEST_F(EnrollTest, WithAuthKeyStoresTheIdentity) {
  auto a = New(Config{.CoordURL = srv_.url() + "/", .AuthKey = "key-1", .StateDir = dir_.path(),
                      .Hostname = "desk", .Logf = log_.logf()});
  auto res = a->Enroll(base::Context::background());
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Address, "100.64.0.7");
  EXPECT_EQ(res->Network, "acme");

  auto seen = srv_.seen("/api/v1/register");
  ASSERT_EQ(seen.size(), 1u);
  auto req = base::rec::fromJSON<proto::RegisterRequest>(seen[0].body);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->hostname, "desk");
  EXPECT_EQ(req->os, "linux");
  EXPECT_EQ(req->node_key, a->store().publicKey());
  // No re-enroll token was set, so the member must be absent from the body, not just empty.
  EXPECT_EQ(seen[0].body.find("machine_token"), std::string::npos);
  EXPECT_FALSE(seen[0].header.has("Authorization"));

  EXPECT_EQ(a->store().token(), "tok-1");
  auto st = a->store().stateSnapshot();
  EXPECT_EQ(st.coordURL, srv_.url());
  EXPECT_EQ(st.deviceID, "dev-7");
  EXPECT_EQ(st.cidr, "100.64.0.0/10");
  // The state file is written with a space after each colon, as the expected text shows.
  EXPECT_THAT(readFile(dir_.path() + "/state.json"), HasSubstr(R"("machine_token": "tok-1")"));

  // Enrolling again keeps the identity and asks nothing.
  auto b = New(Config{.CoordURL = srv_.url(), .AuthKey = "key-1", .StateDir = dir_.path(),
                      .Logf = log_.logf()});
  // A second agent on the same state directory, without an auth-key registration: it must reuse
  // the key and address with no request and no log line.
  auto again = b->Enroll(base::Context::background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Address, "100.64.0.7");
  EXPECT_EQ(b->store().publicKey(), a->store().publicKey());
  EXPECT_EQ(srv_.seen("/api/v1/register").size(), 1u);
  EXPECT_TRUE(log_.lines().empty());
}

// A re-enroll token set once is sent with the next register request only; the second registration,
// after the token is cleared, must send none and store "tok-2".
TEST_F(EnrollTest, ReenrollSendsTheRejectedTokenOnce) {
  auto a = New(Config{.CoordURL = srv_.url(), .AuthKey = "key-1", .Logf = log_.logf()});
  ASSERT_TRUE(a->store().loadOrCreateKey().has_value());
  a->setReenrollToken("old-token");
  ASSERT_TRUE(a->enroll(base::Context::background()).has_value());
  // As the poll loop does after a 401: the token is cleared, enroll again.
  a->store().update([](nodeState& st) { st.machineToken.clear(); });
  ASSERT_TRUE(a->enroll(base::Context::background()).has_value());
  auto seen = srv_.seen("/api/v1/register");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(base::rec::fromJSON<proto::RegisterRequest>(seen[0].body)->machine_token, "old-token");
  EXPECT_EQ(base::rec::fromJSON<proto::RegisterRequest>(seen[1].body)->machine_token, "");
  EXPECT_EQ(a->store().token(), "tok-2");
}

TEST_F(EnrollTest, Failures) {
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  };
  const Case cases[] = {
      {"refused", Config{.AuthKey = "wrong"}, "register: HTTP 403: invalid auth key"},
      {"no credentials", Config{}, "this device is not enrolled yet: pass --org (single sign-on) or --authkey"},
  };
  // Copied, not taken by reference: cases is const and each copy's cfg gets the server URL and
  // logger.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.cfg.CoordURL = srv_.url();
    c.cfg.Logf = log_.logf();
    auto a = New(c.cfg);
    auto res = a->Enroll(base::Context::background());
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), c.want);
    // Neither failure may leave a machine token behind.
    EXPECT_EQ(a->store().token(), "");
  }
}

// An enrolled state is written to a fresh directory, then a second agent enrolls with the
// configured URL; nothing listens at these URLs, so any request would fail the test.
TEST(Enroll, EnrolledDeviceWithAnotherServerURL) {
  struct Case {
    const char* name;
    std::string configured;
    std::string wantStored;
    std::vector<std::string> wantLog;
  };
  const Case cases[] = {
      {"same", "https://a/", "https://a", {}},
      {"in the cluster", "https://b", "https://a", {}},
      {"in the cluster, trailing slash", "https://b/", "https://a", {}},
      {"outside the cluster", "https://new/", "https://new",
       {"agent: server address changed from https://a to https://new; keeping this device's identity"}},
  };
  // Trailing "/" is ignored in the comparison; the stored server is kept when the configured one
  // equals it or is in the cluster list, and replaced, with one log line, only when it is outside
  // both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogLines log;
    auto a = New(Config{.CoordURL = c.configured, .AuthKey = "key", .StateDir = dir.path(), .Logf = log.logf()});
    // The key must exist before the state is written so b can be checked to reuse it.
    ASSERT_TRUE(a->store().loadOrCreateKey().has_value());
    auto key = a->store().publicKey();
    a->store().update([](nodeState& st) {
      st.coordURL = "https://a";
      st.machineToken = "tok";
      st.address = "100.64.0.9";
      st.network = "acme";
      st.clusterURLs = {"https://a", "https://b"};
    });
    // Nothing listens at these addresses: no request may be made.
    auto b = New(Config{.CoordURL = c.configured, .AuthKey = "key", .StateDir = dir.path(), .Logf = log.logf()});
    auto res = b->Enroll(base::Context::background());
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->Address, "100.64.0.9");
    EXPECT_EQ(res->Network, "acme");
    EXPECT_EQ(b->store().publicKey(), key);
    EXPECT_EQ(b->store().token(), "tok");
    EXPECT_EQ(b->store().stateSnapshot().coordURL, c.wantStored);
    EXPECT_EQ(log.lines(), c.wantLog);
  }
}

// An empty list sends nothing; otherwise one POST with the device token lists the endpoints with
// the exit-node flag from the config, and its failure only goes to the log, prefixed "agent:
// report endpoints: ".
TEST(ReportEndpoints, SendsTheReport) {
  FakeCoord srv;
  srv.on("POST", "/api/v1/endpoints", [](const http::ServerRequest&) { return jsonAnswer(500, "nope"); });
  srv.start();
  LogLines log;
  auto a = newAgent(srv.url(), log, Config{.AdvertiseExitNode = true});
  a->store().setToken("tok");
  auto ctx = base::Context::background();

  a->reportEndpoints(ctx, {});
  EXPECT_TRUE(srv.seen("/api/v1/endpoints").empty());

  a->reportEndpoints(ctx, {"192.0.2.1:41641", "10.0.0.5:41641"});
  auto seen = srv.seen("/api/v1/endpoints");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.get("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].body,
            R"({"endpoints":["192.0.2.1:41641","10.0.0.5:41641"],"advertise_exit_node":true,)"
            R"("disco_time":true,"sealed_disco":true})");
  EXPECT_THAT(log.lines(), ElementsAre("agent: report endpoints: HTTP 500: nope"));

  // A run that has ended does not complain.
  auto ended = ctx.withCancel();
  // A cancelled context: the report must not add a log line.
  ended.cancel();
  a->reportEndpoints(ended, {"192.0.2.1:41641"});
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace merivane::agent
