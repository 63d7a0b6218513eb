/*
 * Exercises browser sign-in against a scripted coordination server: how waitLogin ends for each
 * kind of poll answer, what Login logs and sends, and enrollment through the sign-in. The agent's
 * renewal is tested with a poll that is held until the test releases it. Further tests pin the
 * expiry notice texts, the local-time date, logging only on change, and OpenURL starting an opener
 * found on PATH with the URL as its only argument.
 */
#include "agent/login.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/coord.h"
#include "agent/fakecoord_test.h"

namespace merivane::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeCoord;
using testing::jsonAnswer;
using testing::LogLines;
using testing::TempDir;

// Pauses of 10 ms keep the tests quick and leave room for many polls within a 1-second expires_in.
constexpr LoginWaits kQuick{.afterFailure = 10ms, .afterPending = 10ms};

const char kStarted[] =
    R"({"login_id":"L1","url":"https://coord.example/login/L1","poll_secret":"S1","expires_in":1})";
// The registration names dev-7, the device ID that RenewalTest stores, so only that test's altered
// copy names another device.
const char kDone[] =
    R"({"status":"done","user":"ann@acme.example","register":{"device_id":"dev-7",)"
    R"("machine_token":"tok-new","address":"100.64.0.7","cidr":"100.64.0.0/10","network":"acme"}})";

proto::LoginStartResponse started(int64_t expiresIn) {
  return proto::LoginStartResponse{"L1", "https://coord.example/login/L1", "S1", expiresIn};
}

// Answers the polls in turn from answers (status, body); the last one
// repeats.
void pollAnswers(FakeCoord& srv, std::vector<std::pair<int, std::string>> answers) {
  // The counter is shared by every copy of the handler: fetch_add hands out 0, 1, 2 and so on, and
  // min holds the index at the last answer. So {503, 502, done} answers 503, then 502, then done
  // for every later poll. answers must not be empty.
  auto n = std::make_shared<std::atomic<size_t>>(0);
  srv.on("POST", "/api/v1/login/poll", [n, answers](const http::ServerRequest&) {
    size_t i = std::min(n->fetch_add(1), answers.size() - 1);
    return jsonAnswer(answers[i].first, answers[i].second);
  });
}

TEST(WaitLogin, Outcomes) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;
    std::string wantErr;  // empty: "done"
    size_t wantPolls;     // 0: not checked
  };
  // Each failed poll waits afterFailure and each pending one afterPending, both 10 ms. Counts are
  // exact only for cases that finish; the timeout cases poll as often as one second allows, hence
  // 0 (not checked).
  const Case cases[] = {
      {"failed twice, then done", {{503, "unavailable"}, {502, ""}, {200, kDone}}, "", 3},
      {"pending, then done", {{200, R"({"status":"pending"})"}, {200, kDone}}, "", 2},
      {"error", {{200, R"({"status":"error","error":"access denied by your organization"})"}},
       "access denied by your organization", 1},
      {"pending past expires_in", {{200, R"({"status":"pending"})"}}, "sign-in timed out", 0},
      {"failing past expires_in", {{500, "boom"}}, "sign-in timed out", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoord srv;
    pollAnswers(srv, c.answers);
    srv.start();
    // The trailing slash on the URL checks that waitLogin trims it; the polls still reach the path
    // the server answers.
    auto res = waitLogin(base::Context::background(), srv.url() + "/", started(1), kQuick);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->user, "ann@acme.example");
      ASSERT_TRUE(res->register_.has_value());
      EXPECT_EQ(res->register_->machine_token, "tok-new");
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), c.wantErr);
    }
    auto polls = srv.seen("/api/v1/login/poll");
    if (c.wantPolls) {
      EXPECT_EQ(polls.size(), c.wantPolls);
    }
    ASSERT_FALSE(polls.empty());
    // The poll body carries the login_id and poll_secret from the start.
    EXPECT_EQ(polls[0].body, R"({"login_id":"L1","poll_secret":"S1"})");
  }
}

TEST(WaitLogin, EndsWithTheContext) {
  FakeCoord srv;
  pollAnswers(srv, {{200, R"({"status":"pending"})"}});
  srv.start();
  auto ctx = base::Context::background().withTimeout(50ms);
  // With expires_in 600, only the 50 ms context deadline can end the wait, so the error is the
  // context's own message.
  auto res = waitLogin(ctx, srv.url(), started(600));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "context deadline exceeded");
}

TEST(Login, StartsLogsAndWaits) {
  FakeCoord srv;
  srv.on("POST", "/api/v1/login/start", [](const http::ServerRequest& r) {
    // Requests for the network "nobody" get a 404, which lets the second Login check the "start
    // sign-in: " prefix on the server's error text.
    if (r.body.find(R"("network":"nobody")") != std::string::npos) {
      return jsonAnswer(404, R"({"error":"unknown organization"})");
    }
    return jsonAnswer(200, kStarted);
  });
  pollAnswers(srv, {{200, kDone}});
  srv.start();

  LogLines log;
  proto::LoginStartRequest req;
  req.network = "acme";
  req.purpose = "cli";
  auto res = Login(base::Context::background(), srv.url(), false, log.logf(), req, kQuick);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  // openBrowser is false, so the link is only logged; the second line appears only after the poll
  // returns done.
  EXPECT_THAT(log.lines(), ElementsAre("To sign in, open this link in your browser:\n\n"
                                       "    https://coord.example/login/L1\n",
                                       "Signed in as ann@acme.example"));
  auto starts = srv.seen("/api/v1/login/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(base::rec::fromJSON<proto::LoginStartRequest>(starts[0].body).value(), req);

  req.network = "nobody";
  res = Login(base::Context::background(), srv.url(), false, log.logf(), req, kQuick);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "start sign-in: unknown organization");
}

// Enrollment by organization sign-in.
TEST(Enroll, ThroughTheBrowserSignIn) {
  struct Case {
    const char* name;
    std::string done;
    std::string wantErr;
  };
  // A done answer without a registration makes Enroll fail with its own message and leaves no
  // token stored.
  const Case cases[] = {
      {"registered", kDone, ""},
      {"done without a registration", R"({"status":"done","user":"ann@acme.example"})",
       "the sign-in finished without enrolling this device (the server sent no registration)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoord srv;
    srv.on("POST", "/api/v1/login/start", [](const http::ServerRequest&) { return jsonAnswer(200, kStarted); });
    pollAnswers(srv, {{200, c.done}});
    srv.start();
    TempDir dir;
    LogLines log;
    auto a = New(Config{.CoordURL = srv.url(), .StateDir = dir.path(), .Hostname = "desk",
                        .Org = "acme", .Logf = log.logf()});
    auto res = a->Enroll(base::Context::background());
    auto starts = srv.seen("/api/v1/login/start");
    ASSERT_EQ(starts.size(), 1u);
    auto req = base::rec::fromJSON<proto::LoginStartRequest>(starts[0].body);
    ASSERT_TRUE(req.has_value());
    // The start asks for a device sign-in in the Org's network, with this device's public key and
    // hostname, OS "linux" (so the test expects a Linux host) and an empty machine token, since
    // the device holds none yet.
    EXPECT_EQ(*req, (proto::LoginStartRequest{"acme", "device", a->store().publicKey(), "desk", "linux", ""}));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), c.wantErr);
      EXPECT_EQ(a->store().token(), "");
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->Address, "100.64.0.7");
    EXPECT_EQ(res->Network, "acme");
    auto st = a->store().stateSnapshot();
    EXPECT_EQ(st.user, "ann@acme.example");
    EXPECT_EQ(st.machineToken, "tok-new");
    EXPECT_EQ(st.coordURL, srv.url());
    EXPECT_EQ(a->store().token(), "tok-new");
  }
}

// A renewal server whose poll waits until the test lets it answer.
class RenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.on("POST", "/api/v1/login/start", [this](const http::ServerRequest&) {
      std::this_thread::sleep_for(20ms);  // lets a second request arrive meanwhile
      return jsonAnswer(200, R"({"login_id":"L1","url":"https://coord.example/login/L1",)"
                             R"("poll_secret":"S1","expires_in":60})");
    });
    srv_.on("POST", "/api/v1/login/poll", [this](const http::ServerRequest&) {
      // Every poll blocks until answer() fulfils the promise, so the completion thread stays
      // inside waitLogin and LoginURL stays set until the test decides.
      answer_.wait();
      return jsonAnswer(200, answerBody_);
    });
    srv_.start();
    agent_ = New(Config{.CoordURL = srv_.url(), .Hostname = "desk", .Logf = log_.logf()});
    // loadOrCreateKey gives the agent a key, and the update makes it look enrolled as dev-7 in the
    // network that the start request reads.
    ASSERT_TRUE(agent_->store().loadOrCreateKey().has_value());
    agent_->store().update([&](nodeState& st) {
      st.coordURL = srv_.url();
      st.machineToken = "tok-old";
      st.deviceID = "dev-7";
      st.network = "acme";
    });
    agent_->store().setToken("tok-old");
  }
  void TearDown() override {
    // A test that never answered still releases the poll, so the completion thread is not left
    // blocked when the agent goes away.
    if (!released_) answer("{}");
    agent_.reset();
  }

  void answer(std::string body) {
    answerBody_ = std::move(body);
    released_ = true;
    // set_value may be called only once, so each test answers at most once; released_ tells
    // TearDown whether it did.
    release_.set_value();
  }
  // The completion has ended once the sign-in page is cleared.
  void waitForCompletion() {
    for (int i = 0; i < 1000 && !agent_->LoginURL().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(agent_->LoginURL(), "");
  }
  std::vector<std::string> keysLines() {
    std::vector<std::string> out;
    for (const auto& l : log_.lines()) {
      if (l.starts_with("keys: ")) out.push_back(l);
    }
    return out;
  }

  FakeCoord srv_;
  LogLines log_;
  std::unique_ptr<Agent> agent_;
  std::promise<void> release_;
  std::shared_future<void> answer_{release_.get_future().share()};
  std::string answerBody_;
  bool released_ = false;
};

TEST_F(RenewalTest, TwoRequestsShareOneRenewal) {
  auto ctx = base::Context::background();
  // Both calls run at once; loginMu_ makes them take turns, and the second finds loginURL_ already
  // set, so the server sees one start and both callers get its URL.
  auto first = std::async(std::launch::async, [&] { return agent_->StartLogin(ctx); });
  auto second = std::async(std::launch::async, [&] { return agent_->StartLogin(ctx); });
  auto u1 = first.get(), u2 = second.get();
  ASSERT_TRUE(u1.has_value()) << u1.error().message();
  ASSERT_TRUE(u2.has_value()) << u2.error().message();
  EXPECT_EQ(*u1, "https://coord.example/login/L1");
  EXPECT_EQ(*u2, *u1);
  EXPECT_EQ(agent_->LoginURL(), *u1);

  auto starts = srv_.seen("/api/v1/login/start");
  ASSERT_EQ(starts.size(), 1u);
  // The renewal start carries the current token, tok-old, where enrollment sends an empty one.
  EXPECT_EQ(base::rec::fromJSON<proto::LoginStartRequest>(starts[0].body).value(),
            (proto::LoginStartRequest{"acme", "device", agent_->store().publicKey(), "desk", "linux", "tok-old"}));

  answer(kDone);
  waitForCompletion();
  // A single poll shows that the two calls started only one completion thread.
  EXPECT_EQ(srv_.seen("/api/v1/login/poll").size(), 1u);  // one completion
  EXPECT_EQ(agent_->store().token(), "tok-new");
  auto st = agent_->store().stateSnapshot();
  EXPECT_EQ(st.machineToken, "tok-new");
  EXPECT_EQ(st.user, "ann@acme.example");
  EXPECT_THAT(keysLines(), ElementsAre("keys: to sign this device in again, open https://coord.example/login/L1",
                                       "keys: signed in again as ann@acme.example"));
}

TEST_F(RenewalTest, AnotherDeviceIsNotStored) {
  ASSERT_TRUE(agent_->StartLogin(base::Context::background()).has_value());
  std::string other = kDone;
  // Swaps "dev-7" (5 characters) for "dev-8", so the registration names another device.
  other.replace(other.find("dev-7"), 5, "dev-8");
  answer(other);
  waitForCompletion();
  EXPECT_EQ(agent_->store().token(), "tok-old");
  EXPECT_EQ(agent_->store().stateSnapshot().user, "");
  // completeLogin rejects the answer because its device ID differs from the stored dev-7.
  EXPECT_EQ(keysLines().back(), "keys: the sign-in didn't return this device");
}

TEST_F(RenewalTest, FailedSignInIsLogged) {
  ASSERT_TRUE(agent_->StartLogin(base::Context::background()).has_value());
  // waitLogin turns the "error" status into the server's text, which completeLogin logs.
  answer(R"({"status":"error","error":"user deactivated"})");
  waitForCompletion();
  EXPECT_EQ(agent_->store().token(), "tok-old");
  EXPECT_EQ(keysLines().back(), "keys: signing in again didn't finish: user deactivated");
}

TEST(StartLogin, RefusedStart) {
  FakeCoord srv;
  srv.on("POST", "/api/v1/login/start", [](const http::ServerRequest&) {
    return jsonAnswer(403, R"({"error":"device sign-in is off"})");
  });
  srv.start();
  LogLines log;
  auto a = New(Config{.CoordURL = srv.url(), .Logf = log.logf()});
  ASSERT_TRUE(a->store().loadOrCreateKey().has_value());
  auto res = a->StartLogin(base::Context::background());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "start sign-in: device sign-in is off");
  // A refused start leaves loginURL_ empty, so a later StartLogin can try again.
  EXPECT_EQ(a->LoginURL(), "");
}

TEST(ExpiryNotice, Texts) {
  const base::Time now = base::Time::now();
  const auto in = [&](std::chrono::hours h) { return std::optional(now.add(h)); };
  const std::string userHint = "sign in again: `merivane login` or the tray icon's Sign in again";
  const std::string adminHint = "ask an administrator to renew it (console: the device's page)";
  struct Case {
    const char* name;
    std::string access;
    std::optional<base::Time> expiry;
    bool hasUser;
    std::string want;
  };
  // 8 days lies outside the 7-day window and 6 days inside it. "expired" access gives its own text
  // even with no expiry, and hasUser picks the hint.
  const Case cases[] = {
      {"8 days away", "active", in(24h * 8), true, ""},
      {"no expiry", "active", std::nullopt, true, ""},
      {"6 days away, user", "active", in(24h * 6), true,
       "this device's sign-in expires " + expiryDate(*in(24h * 6)) + ": " + userHint},
      {"6 days away, no user", "active", in(24h * 6), false,
       "this device's sign-in expires " + expiryDate(*in(24h * 6)) + ": " + adminHint},
      {"expired", "expired", in(-1h), true,
       "this device's sign-in expired, so it can't reach other devices: " + userHint},
      {"expired without expiry", "expired", std::nullopt, false,
       "this device's sign-in expired, so it can't reach other devices: " + adminHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expiryNoticeText(c.access, c.expiry, c.hasUser, now), c.want);
  }
}

TEST(ExpiryNotice, DateInLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* rfc3339;
    const char* want;
  };
  // The third zone is 9 hours ahead of UTC, so a time late in the evening rolls over to the next
  // morning and the next weekday.
  const Case cases[] = {
      {"UTC", "2024-03-05T14:07:59Z", "Tue Mar 5 14:07"},
      {"UTC", "2024-11-30T09:05:00Z", "Sat Nov 30 09:05"},
      {"Asia/Tokyo", "2024-03-05T23:30:00Z", "Wed Mar 6 08:30"},
  };
  for (const auto& c : cases) {
    // Setting TZ and calling tzset makes localtime_r in expiryDate use that zone; after the loop
    // the earlier TZ is put back, or removed if there was none.
    SCOPED_TRACE(c.rfc3339);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    auto t = base::parseRFC3339(c.rfc3339);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(expiryDate(*t), c.want);
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(ExpiryNotice, LoggedOnlyWhenItChanges) {
  LogLines log;
  // No user is stored, so every notice ends with the administrator's hint.
  auto a = New(Config{.CoordURL = "https://c", .Logf = log.logf()});
  proto::Peer self;
  self.access = "active";
  self.key_expiry = base::Time::now().add(24h * 8);
  a->expiryNotice(self);
  EXPECT_TRUE(log.lines().empty());

  self.key_expiry = base::Time::now().add(24h * 6);
  // The first call logs the notice; the next two find the same text in keyLog_ and log nothing.
  for (int i = 0; i < 3; ++i) a->expiryNotice(self);  // one line for three maps
  const std::string expires = "keys: this device's sign-in expires " + expiryDate(*self.key_expiry) +
                              ": ask an administrator to renew it (console: the device's page)";
  EXPECT_THAT(log.lines(), ElementsAre(expires));

  self.key_expiry = base::Time::now().add(24h * 30);  // renewed: nothing to say, nothing logged
  // The renewed expiry gives an empty notice, which replaces the stored text without logging a
  // line, so the 6-day notice that follows is logged again: two lines in all.
  a->expiryNotice(self);
  self.key_expiry = base::Time::now().add(24h * 6).add(5min);
  a->expiryNotice(self);  // the same text again after a gap is logged again
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(OpenURL, StartsTheOpenerWithoutAShell) {
  TempDir dir;
  const std::string out = dir.path() + "/args";
  const std::string opener = dir.path() + "/xdg-open";
  {
    // The script named xdg-open writes each argument on its own line to a temporary file and then
    // renames it, so the reader never sees a half-written file.
    std::ofstream f(opener);
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << out << ".tmp\nmv " << out
      << ".tmp " << out << "\n";
  }
  ::chmod(opener.c_str(), 0755);
  // PATH is saved, then dir is put first so that lookPath finds this script before any system
  // opener; PATH is restored at the end.
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);

  // The URL holds shell syntax, so it passes only if it goes through unchanged as one argv entry
  // that no shell reads.
  const std::string url = "https://coord.example/login?id=1&x=$(touch pwned);echo";
  EXPECT_EQ(browserCommand(url), (std::vector<std::string>{opener, url}));
  EXPECT_TRUE(browserCommand("file:///etc/passwd").empty());
  EXPECT_TRUE(browserCommand("--help").empty());
  OpenURL(url);
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream f(out);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Exactly one line, equal to the URL, shows that it arrived as a single argument, and the
  // absence of a "pwned" file shows that its shell syntax never ran.
  EXPECT_EQ(got, url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  // Without an opener on PATH nothing happens.
  ::setenv("PATH", dir.path().c_str(), 1);
  // With PATH holding only dir and the script removed, lookPath finds nothing, browserCommand is
  // empty and OpenURL returns without starting anything.
  std::filesystem::remove(opener);
  EXPECT_TRUE(browserCommand(url).empty());
  OpenURL(url);
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace merivane::agent
