// Key rotation against a scripted coordination server: when a new key is
// due, what the device stores at each step, and what a failed, garbled or
// lost answer leaves behind.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "base/record.h"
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

// Polls cond every 20 ms and returns true as soon as it holds; once limit has passed with cond
// still false it returns false, so an ASSERT on it fails instead of hanging the test.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The lambda goes through keyRotatePeriod as the agent does, so a negative period gives no check
// at all and 0ns gives the default period.
TEST(KeyCheckInterval, FollowsThePeriod) {
  auto interval = [](std::chrono::nanoseconds every) -> std::optional<std::chrono::nanoseconds> {
    Config c;
    c.KeyRotateEvery = every;
    auto p = keyRotatePeriod(c);
    if (!p) return std::nullopt;
    return keyCheckInterval(*p);
  };
  EXPECT_EQ(interval(-1ns), std::nullopt);
  EXPECT_EQ(interval(0ns), std::chrono::nanoseconds(1h));  // 30 days, hourly
  // Below 4h the check comes at a quarter of the period (1h gives 15 min, 400 ms gives 100 ms).
  // From 4h up, keyCheckInterval returns a flat hour, which at exactly 4h equals 4h / 4 anyway.
  EXPECT_EQ(interval(1h), std::chrono::nanoseconds(15min));
  EXPECT_EQ(interval(4h), std::chrono::nanoseconds(1h));
  EXPECT_EQ(interval(400ms), std::chrono::nanoseconds(100ms));
}

// A coordination server that knows one enrolled device: maps with a new
// version every 100 ms, and a rotate-key answer each test writes.
class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.on("POST", std::string(proto::kRegisterPath), [](const http::ServerRequest&) {
      proto::RegisterResponse r{"dev-1", "tok-1", "100.64.0.1", "100.64.0.0/10", "acme"};
      return jsonAnswer(200, base::rec::toJSON(r));
    });
    fake.on("GET", "/api/v1/netmap", [this](const http::ServerRequest& r) {
      // The first map (since=0) is answered at once and later polls are held 100 ms. Each answer
      // bumps version under mu, so a new map version comes roughly every 100 ms, and waitKeyCheck
      // acts once per version.
      if (r.queryValue("since") != "0") std::this_thread::sleep_for(100ms);
      std::lock_guard lk(mu);
      proto::NetMap nm;
      nm.version = ++version;
      nm.self = self;
      return jsonAnswer(200, base::rec::toJSON(nm));
    });
    fake.on("POST", std::string(proto::kEndpointsPath),
            [](const http::ServerRequest&) { return jsonAnswer(200, "{}"); });
    // Every rotate-key request with a parseable body has its key and Authorization header recorded
    // before rotateAnswer picks the reply, so rotations() counts failed attempts too.
    fake.on("POST", std::string(proto::kRotateKeyPath), [this](const http::ServerRequest& r) {
      auto req = base::rec::fromJSON<proto::RotateKeyRequest>(r.body);
      std::lock_guard lk(mu);
      if (req) sentKeys.push_back(req->node_key);
      sentTokens.push_back(r.header.get("Authorization"));
      return rotateAnswer(*req);
    });
    fake.start();
    self.access = "active";
  }

  Config config(std::chrono::nanoseconds every) {
    Config c;
    c.CoordURL = fake.url();
    c.AuthKey = "k";
    c.StateDir = dir.path();
    c.Hostname = "laptop";
    c.BindIP = "127.0.0.1";
    c.KeyRotateEvery = every;
    c.Logf = log.logf();
    c.Device = [](const DeviceConfig&) -> base::Result<std::shared_ptr<wg::TunDevice>> {
      return std::make_shared<wg::MemTun>("mem0", 1280);
    };
    return c;
  }

  // Enrolls the device and changes its stored state as fn says.
  void enrolled(const std::function<void(nodeState&)>& fn) {
    // A negative period turns rotation off, so this throwaway agent only enrolls; fn then edits
    // the state it saved in dir, which the agent built by start reads.
    auto a = New(config(-1ns));
    ASSERT_TRUE(a->Enroll(base::Context::background()).has_value());
    a->store().update(fn);
  }

  void start(std::chrono::nanoseconds every) {
    agent = New(config(every));
    ctx = base::Context::background().withCancel();
    run = std::async(std::launch::async, [this] { return agent->Run(ctx); });
    ASSERT_TRUE(agent->Ready().waitFor(20s));
  }
  void stop() {
    ctx.cancel();
    // run.get() empties the future, so when TearDown calls stop after a test's own stop, this
    // check is skipped.
    if (run.valid()) {
      EXPECT_TRUE(run.get().has_value());
    }
    agent.reset();
  }
  void TearDown() override { stop(); }

  nodeState stored() { return agent->store().stateSnapshot(); }
  size_t rotations() {
    std::lock_guard lk(mu);
    return sentKeys.size();
  }
  bool logged(const std::string& line) {
    auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  TempDir dir;
  LogLines log;
  FakeCoord fake;
  std::unique_ptr<Agent> agent;
  base::Context ctx = base::Context::background();
  std::future<base::Status> run;

  std::mutex mu;
  uint64_t version = 0;
  proto::Peer self;
  std::vector<proto::Key> sentKeys;
  std::vector<std::string> sentTokens;
  std::function<http::Response(const proto::RotateKeyRequest&)> rotateAnswer = [](const proto::RotateKeyRequest&) {
    return jsonAnswer(200, R"({"machine_token":"tok-2"})");
  };
};

const base::Time kLongAgo = base::Time::fromUnix(1600000000);

// keyLoop returns before it stamps keyCreated when there is no period, so a zero keyCreated shows
// that the loop never got that far.
TEST_F(KeyTest, NegativePeriodNeverRotates) {
  enrolled([](nodeState&) {});
  start(-1ns);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(stored().keyCreated.isZero());
  EXPECT_EQ(rotations(), 0u);
}

TEST_F(KeyTest, DueKeyIsReplacedInOrder) {
  std::string oldPriv;
  enrolled([&](nodeState& s) {
    s.keyCreated = kLongAgo;
    oldPriv = s.privateKey;
  });
  start(24h);
  // kLongAgo is older than the 24h period and keyLoop checks before its first wait, so the
  // rotation starts right after Run is ready.
  ASSERT_TRUE(eventually([&] { return stored().pendingKey.empty() && rotations() == 1; }));
  // The success line is written only after rotateKey has waited for the next map (up to 3 s plus
  // 300 ms), so the test waits for it before comparing the live key pair.
  ASSERT_TRUE(eventually([&] {
    return logged("keys: replaced this device's key (" + agent->store().publicKey().shortString() + ")");
  }));
  // A successful rotation restamps keyCreated with now, so no second rotation is due within the
  // test.
  ASSERT_EQ(rotations(), 1u);
  nodeState s = stored();
  EXPECT_NE(s.privateKey, oldPriv);
  EXPECT_EQ(s.privateKey.size(), 64u);
  EXPECT_TRUE(s.pendingKey.empty());
  EXPECT_EQ(s.machineToken, "tok-2");
  EXPECT_EQ(agent->store().token(), "tok-2");
  EXPECT_LT(base::Time::now().sub(s.keyCreated), 1min);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(sentKeys[0], agent->store().publicKey());
    // The rotate request is authorised with the registration token; the new token applies only to
    // later requests.
    EXPECT_EQ(sentTokens[0], "Bearer tok-1");
  }
  EXPECT_EQ(privateKeyHex(agent->store().privateKey()), s.privateKey);
  // Later requests carry the new token.
  ASSERT_TRUE(eventually([&] {
    auto seen = fake.seen("/api/v1/netmap");
    return !seen.empty() && seen.back().header.get("Authorization") == "Bearer tok-2";
  }));
}

TEST_F(KeyTest, FailedRotationKeepsThePendingKeyAcrossARestart) {
  std::string oldPriv;
  enrolled([&](nodeState& s) {
    s.keyCreated = kLongAgo;
    oldPriv = s.privateKey;
  });
  // A 500 makes call fail before step 6, so rotateKey returns with the pending key still saved
  // from step 1 and the old key and token untouched.
  rotateAnswer = [](const proto::RotateKeyRequest&) { return jsonAnswer(500, R"({"error":"not now"})"); };
  start(24h);
  ASSERT_TRUE(eventually([&] { return logged("keys: couldn't replace this device's key yet: HTTP 500: not now"); }));
  nodeState s = stored();
  EXPECT_EQ(s.privateKey, oldPriv);
  EXPECT_EQ(s.pendingKey.size(), 64u);
  EXPECT_EQ(s.machineToken, "tok-1");
  EXPECT_EQ(privateKeyHex(agent->store().privateKey()), oldPriv);
  std::string pending = s.pendingKey;
  stop();

  // The next start resumes with the same key.
  rotateAnswer = [](const proto::RotateKeyRequest&) { return jsonAnswer(200, R"({"machine_token":"tok-2"})"); };
  start(24h);
  ASSERT_TRUE(eventually([&] { return stored().pendingKey.empty(); }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(sentKeys.size(), 2u);
    EXPECT_EQ(sentKeys[0], sentKeys[1]);
  }
  EXPECT_EQ(stored().privateKey, pending);
}

TEST_F(KeyTest, AnswersThatDoNotCompleteTheRotation) {
  struct Case {
    const char* name;
    std::string pending;  // stored before the start
    std::string answer;
    std::string line;
    bool pendingKept;
  };
  // With no token, the 200 answer lacks machine_token, so rotateKey fails after the request and
  // the pending key stays. With "abc", parsing fails, the pending key is cleared and no request is
  // sent; the next check is an hour away, so pendingKey stays empty.
  const Case cases[] = {
      {"no token", "", R"({})", "keys: couldn't replace this device's key yet: the server sent no token", true},
      {"malformed pending key", "abc", "", "keys: couldn't replace this device's key yet: bad pending key; starting over",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string oldPriv;
    enrolled([&](nodeState& s) {
      s.keyCreated = kLongAgo;
      s.pendingKey = c.pending;
      oldPriv = s.privateKey;
    });
    // Captures c by reference, which holds because stop() ends the run before the loop moves on.
    rotateAnswer = [&](const proto::RotateKeyRequest&) { return jsonAnswer(200, c.answer); };
    start(24h);
    ASSERT_TRUE(eventually([&] { return logged(c.line); }));
    nodeState s = stored();
    EXPECT_EQ(s.privateKey, oldPriv);
    EXPECT_EQ(!s.pendingKey.empty(), c.pendingKept);
    stop();
  }
}

TEST_F(KeyTest, ExpiredDeviceDoesNotRotate) {
  enrolled([](nodeState& s) { s.keyCreated = base::Time::now(); });
  {
    std::lock_guard lk(mu);
    self.access = "expired";
  }
  start(400ms);  // due after 400 ms, checked every 100 ms
  // The map keeps reporting "expired", so every check that finds the key due during these 1.5 s is
  // skipped.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rotations(), 0u);
  {
    std::lock_guard lk(mu);
    self.access = "active";
  }
  // The next map carries "active", and the following check, about 100 ms later, rotates.
  EXPECT_TRUE(eventually([&] { return rotations() > 0; }));
}

TEST_F(KeyTest, LostAnswerIsRetriedWhenTheMapShowsThePendingKey) {
  enrolled([](nodeState& s) { s.keyCreated = kLongAgo; });
  // The server takes the key but the answer never arrives: its maps show
  // the device with the new key from then on.
  std::atomic<int> asked{0};
  // The first request makes the server's maps show the new key and then fails with 504, so the
  // pending key stays. Only waitKeyCheck's map shortcut can send the second request within the 10
  // s limit.
  rotateAnswer = [&](const proto::RotateKeyRequest& req) {
    self.node_key = req.node_key;  // under mu
    if (++asked == 1) return jsonAnswer(504, R"({"error":"gateway timeout"})");
    return jsonAnswer(200, R"({"machine_token":"tok-3"})");
  };
  start(24h);  // checks hourly
  ASSERT_TRUE(eventually([&] { return stored().machineToken == "tok-3"; }, 10s));
  std::lock_guard lk(mu);
  ASSERT_EQ(sentKeys.size(), 2u);
  EXPECT_EQ(sentKeys[0], sentKeys[1]);
  // The retry still uses tok-1, because the lost answer's token never reached the store.
  EXPECT_EQ(sentTokens[1], "Bearer tok-1");
}

}  // namespace
}  // namespace merivane::agent
