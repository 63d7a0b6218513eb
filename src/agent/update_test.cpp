/*
 * Tests the agent's update handling end to end against a fake coordination server that serves one
 * release binary, checks the bearer token and the escaped release path, and records update
 * reports. Each test builds agents on a shared temporary state directory with token tok-1, pins
 * the test key in SetUp and signs release packages with libsodium keys. Offers run on background
 * threads, so the tests poll for reports and exit requests. Environment variables decide whether
 * the agent counts as the supervisor's worker and which startup result it sees.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "release/release.h"
#include "updater/updater.h"

namespace merivane::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeCoord;
using testing::LogLines;
using testing::TempDir;

// Generates an Ed25519 key pair with libsodium and keeps only the private key; tests derive the
// public half with release::publicOf.
release::PrivateKey newKey() {
  EXPECT_GE(sodium_init(), 0);
  release::PrivateKey priv{};
  std::array<uint8_t, 32> pub{};
  crypto_sign_keypair(pub.data(), priv.data());
  return priv;
}

// Reads a whole file as bytes; a missing file gives an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// An agent of an enrolled device against a fake server that serves one
// release binary and records update reports.
class UpdateTest : public ::testing::Test {
 protected:
  // Marks the process as the supervisor's worker and clears any startup result a previous test
  // left, so each agent starts with no supervisor result.
  void SetUp() override {
    ::setenv("MERIVANE_WORKER", "1", 1);
    ::unsetenv("MERIVANE_UPDATE_RESULT");
    coord_.on("POST", "/api/v1/updates/report", [](const http::ServerRequest&) {
      return testing::jsonAnswer(200, "{}");
    });
    // Registered on the releases prefix; any path other than the escaped path of rel/1, or any
    // other token, gets 403, so a wrong URL shows up as a download error.
    coord_.on("GET", "/api/v1/updates/releases/", [this](const http::ServerRequest& r) {
      // The test changes serve_ and serveStatus_ between cases while the server answers, hence the
      // lock.
      std::lock_guard lk(mu_);
      if (r.header.get("Authorization") != "Bearer tok-1" || r.path != "/api/v1/updates/releases/rel%2F1/binary") {
        return testing::jsonAnswer(403, "{\"error\":\"no\"}");
      }
      if (serveStatus_ != 200) return testing::jsonAnswer(serveStatus_, "{\"error\":\"gone\"}");
      http::Response out = http::Response::text(200, serve_);
      return out;
    });
    coord_.start();
    agent_ = makeAgent();
    // Pins key_ up front, so every test starts with the agent trusting it.
    agent_->handleUpdateKey(release::EncodePublic(release::publicOf(key_)));
  }
  void TearDown() override {
    agent_.reset();
    ::unsetenv("MERIVANE_WORKER");
  }

  // Every agent shares dir_, and with it the state file and pending record; its running version is
  // the built-in one, which the reports below expect to be 1.0.17.
  std::unique_ptr<Agent> makeAgent() {
    Config c;
    c.CoordURL = coord_.url();
    c.StateDir = dir_.path();
    c.Logf = log_.logf();
    auto a = std::make_unique<Agent>(c);
    a->store().setToken("tok-1");
    return a;
  }

  // An offer of binary as version v, signed by key with the manifest
  // changed by edit.
  proto::UpdateOffer offer(const std::string& rollout, const std::string& bin, const release::PrivateKey& key,
                           std::function<void(release::Manifest&)> edit = {}) {
    // The manifest defaults to version 1.0.18 for linux/amd64; edit runs before signing, so the
    // signature covers the change, while the offer keeps version 1.0.18 and release rel/1 whatever
    // edit did.
    release::Manifest m;
    m.component = "merivane";
    m.version = "1.0.18";
    m.os = "linux";
    m.arch = "amd64";
    if (edit) edit(m);
    auto built = release::BuildPackage(key, bin, m);
    EXPECT_TRUE(built.has_value());
    // Reading the package back yields the signed manifest, signature and key ID that the offer
    // carries.
    auto pkg = release::ReadPackage(built->package);
    proto::UpdateOffer o;
    o.rollout_id = rollout;
    o.action = "install";
    o.component = "merivane";
    o.version = "1.0.18";
    o.release_id = "rel/1";
    o.manifest = pkg->sig.manifest;
    o.signature = pkg->sig.signature;
    o.key_id = pkg->sig.key_id;
    return o;
  }

  // The update reports sent so far.
  std::vector<proto::UpdateReport> reports() {
    std::vector<proto::UpdateReport> out;
    for (const auto& s : coord_.seen("/api/v1/updates/report")) {
      out.push_back(*base::rec::fromJSON<proto::UpdateReport>(s.body));
    }
    return out;
  }
  std::vector<proto::UpdateReport> waitReports(size_t n) {
    // Polls every 10 ms for up to 1000 rounds, about 10 s, and returns whatever arrived, so a
    // missing report fails the size check instead of hanging.
    for (int i = 0; i < 1000 && reports().size() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return reports();
  }
  void serve(std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    serve_ = std::move(body);
    serveStatus_ = status;
  }

  TempDir dir_;
  FakeCoord coord_;
  LogLines log_;
  release::PrivateKey key_ = newKey();
  std::unique_ptr<Agent> agent_;
  std::mutex mu_;
  std::string serve_;
  int serveStatus_ = 200;
};

TEST_F(UpdateTest, RefusedOffersStageNothing) {
  const std::string bin(5000, 'b');
  auto other = newKey();
  struct Case {
    std::string name;
    proto::UpdateOffer o;
    std::string served;
    int status;
    std::string want;
  };
  auto offered = [&](proto::UpdateOffer o, std::string v) {
    o.version = std::move(v);
    return o;
  };
  // Each case has its own rollout ID so the dedup set does not swallow it; oversize bodies of any
  // length report the limit 5001, while the short body reports its real size.
  const Case cases[] = {
      {"other key", offer("r1", bin, other), bin, 200, "release signature is not valid for the trusted key"},
      {"other component", offer("r2", bin, key_, [](auto& m) { m.component = "merivane-relay"; }), bin, 200,
       "release is for merivane-relay, not the agent"},
      {"other platform", offer("r3", bin, key_, [](auto& m) { m.os = "windows"; }), bin, 200,
       "release is for windows/amd64, this device is linux/amd64"},
      {"offered version differs", offered(offer("r4", bin, key_), "1.0.19"), bin, 200,
       "signed version 1.0.18 differs from offered 1.0.19"},
      {"older", offered(offer("r5", bin, key_, [](auto& m) { m.version = "1.0.16"; }), "1.0.16"), bin, 200,
       "refusing to downgrade from 1.0.17 to 1.0.16 (not signed as a downgrade)"},
      {"same version", offered(offer("r6", bin, key_, [](auto& m) { m.version = "1.0.17"; }), "1.0.17"), bin, 200,
       "refusing to downgrade from 1.0.17 to 1.0.17 (not signed as a downgrade)"},
      {"download cut short", offer("r7", bin, key_), bin.substr(0, 2500), 200, "size 2500 does not match manifest (5000)"},
      {"one byte more", offer("r8", bin, key_), bin + "x", 200, "size 5001 does not match manifest (5000)"},
      {"much more", offer("r9", bin, key_), bin + bin, 200, "size 5001 does not match manifest (5000)"},
      {"other bytes", offer("r10", bin, key_), std::string(5000, 'c'), 200,
       "binary hash does not match the signed manifest"},
      {"not served", offer("r11", bin, key_), bin, 404, "download: HTTP 404"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.served, c.status);
    agent_->offerUpdate(c.o);
    // Waits for the n-th report: each refusal yields exactly one failed report from 1.0.17 that
    // names the offered version.
    auto got = waitReports(++n);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got.back(), (proto::UpdateReport{c.o.rollout_id, "failed", "1.0.17", c.o.version, c.want}));
    EXPECT_FALSE(agent_->exitRequested().has_value());
    // A refused offer leaves neither a pending record nor a staging directory.
    EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "update.json"));
    EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "updates"));
  }
  // The same rollout and action again is ignored.
  agent_->offerUpdate(cases[0].o);
  // There is no report to wait for, so the test sleeps and then checks that the count did not
  // grow.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(reports().size(), n);
}

TEST_F(UpdateTest, InstallStagesReportsAndExits) {
  const std::string bin(3000, 'n');
  serve(bin);
  agent_->offerUpdate(offer("r1", bin, key_));
  auto got = waitReports(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (proto::UpdateReport{"r1", "installing", "1.0.17", "1.0.18", ""}));
  // The exit is requested only after the installing report is sent, so it can lag behind; poll for
  // it.
  for (int i = 0; i < 100 && !agent_->exitRequested(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto exit = agent_->exitRequested();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Code, 75);
  EXPECT_EQ(exit->Reason, "installing update 1.0.18");
  auto p = updater::ReadPending(dir_.path());
  ASSERT_TRUE(p.has_value());
  // With the size and hash as signed, for the supervisor to check.
  EXPECT_EQ(*p, (updater::Pending{"merivane", "r1", "1.0.18", "1.0.17", dir_.path() + "/updates/merivane-1.0.18.exe",
                                  false, release::SHA256Hex(bin), 3000}));
  EXPECT_EQ(readAll(p->staged), bin);

  // A downgrade signed as one is taken.
  auto a2 = makeAgent();
  a2->setRunningVersion("1.0.19");
  a2->handleUpdateKey(release::EncodePublic(release::publicOf(key_)));
  a2->offerUpdate(offer("r2", bin, key_, [](auto& m) { m.allow_downgrade = true; }));
  got = waitReports(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (proto::UpdateReport{"r2", "installing", "1.0.19", "1.0.18", ""}));
}

TEST_F(UpdateTest, RevertAndWithoutSupervisor) {
  proto::UpdateOffer rev;
  rev.rollout_id = "r5";
  rev.action = "revert";
  rev.version = "1.0.17";
  // A successful revert sends no report: it only writes a revert record, with the running 1.0.17
  // as both version and source, and requests exit 76.
  agent_->offerUpdate(rev);
  for (int i = 0; i < 100 && !agent_->exitRequested(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(agent_->exitRequested().has_value());
  EXPECT_EQ(agent_->exitRequested()->Code, 76);
  EXPECT_EQ(agent_->exitRequested()->Reason, "reverting update");
  auto p = updater::ReadPending(dir_.path());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (updater::Pending{"merivane", "r5", "1.0.17", "1.0.17", "", true, "", 0}));
  EXPECT_TRUE(reports().empty());

  ::unsetenv("MERIVANE_WORKER");
  // A fresh agent has an empty dedup set, so rollout r5 is tried again and now fails with the
  // no-supervisor message.
  auto a2 = makeAgent();
  a2->offerUpdate(rev);
  auto got = waitReports(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error,
            "this agent runs without the update supervisor (--no-supervisor); restart it normally to receive updates");
  EXPECT_FALSE(a2->exitRequested().has_value());
}

TEST_F(UpdateTest, KeyPinning) {
  std::string a = release::EncodePublic(release::publicOf(key_));
  std::string b = release::EncodePublic(release::publicOf(newKey()));
  auto pinned = [&] { return agent_->store().stateSnapshot().updateKey; };
  EXPECT_EQ(pinned(), a);
  auto k = agent_->trustedKey();
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(release::EncodePublic(*k), a);
  auto lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "updates: pinned release signing key " + release::KeyID(release::publicOf(key_)));
  // Saved in the state file.
  EXPECT_NE(readAll(fs::path(dir_.path()) / "state.json").find("\"update_key\": \"" + a + "\""), std::string::npos);

  // The server cannot replace it; each announcement of another key warns.
  size_t before = log_.lines().size();
  // The two announcements of b warn twice, while a and the empty string add nothing, so the log
  // grows by exactly two lines.
  agent_->handleUpdateKey(b);
  agent_->handleUpdateKey(b);
  agent_->handleUpdateKey(a);
  agent_->handleUpdateKey("");
  EXPECT_EQ(pinned(), a);
  lines = log_.lines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines.back(),
            "updates: WARNING: the server announces a different release signing key than the one this device trusts; "
            "updates signed with it will be refused");

  // No key at all; an unusable key pinned for this process only.
  TempDir d2;
  Config c;
  c.CoordURL = coord_.url();
  c.StateDir = d2.path();
  c.Logf = base::Logf::discard();
  // A fresh state directory has nothing pinned, so trustedKey fails until a key is announced.
  Agent fresh(c);
  auto none = fresh.trustedKey();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no release signing key pinned on this device");
  // An unparseable key is held in memory only: trustedKey now fails with the parse error and the
  // stored state stays empty.
  fresh.handleUpdateKey("not a key");
  auto bad = fresh.trustedKey();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid release public key (want base64 Ed25519)");
  EXPECT_EQ(fresh.store().stateSnapshot().updateKey, "");
}

TEST_F(UpdateTest, StartupResults) {
  // The supervisor's result is reported, and its rollout is not tried again.
  ::setenv("MERIVANE_UPDATE_RESULT", "rolled_back|r1|1.0.18|new version not healthy within 2m0s", 1);
  // markStartupResult runs before the offer, so r1|install is already taken; the report carries
  // the supervisor's state, version and reason, with the running version as the source.
  auto a = makeAgent();
  a->markStartupResult();
  a->reportStartupResult();
  const std::string bin(100, 'x');
  serve(bin);
  // Ignored because r1 was the supervisor's rollout; after 200 ms only the startup report exists.
  a->offerUpdate(offer("r1", bin, key_));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (proto::UpdateReport{"r1", "rolled_back", "1.0.17", "1.0.18", "new version not healthy within 2m0s"}));
  ::unsetenv("MERIVANE_UPDATE_RESULT");

  // The new version finds the pending record of its own install.
  ASSERT_TRUE(updater::Stage(dir_.path(), "b", updater::Pending{"merivane", "r2", "1.0.18", "1.0.17", "", false, "", 0}));
  auto b = makeAgent();
  b->setRunningVersion("1.0.18");
  // Running 1.0.18 matches the record, so succeeded is reported from 1.0.17 and the record and
  // staged files are removed.
  b->reportStartupResult();
  got = reports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (proto::UpdateReport{"r2", "succeeded", "1.0.17", "1.0.18", ""}));
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "update.json"));
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "updates"));

  // A failed revert is not ordered again by the same offer.
  ::setenv("MERIVANE_UPDATE_RESULT", "revert_failed|r4|1.0.18|no previous version available", 1);
  auto d = makeAgent();
  // revert_failed marks both r4|install and r4|revert, so the revert offer below does nothing: no
  // exit and no pending record.
  d->markStartupResult();
  ::unsetenv("MERIVANE_UPDATE_RESULT");
  proto::UpdateOffer rev;
  rev.rollout_id = "r4";
  rev.action = "revert";
  rev.version = "1.0.18";
  d->offerUpdate(rev);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(d->exitRequested().has_value());
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "update.json"));

  // A pending record of another version is cleared without a report.
  ASSERT_TRUE(updater::Stage(dir_.path(), "b", updater::Pending{"merivane", "r3", "1.0.19", "1.0.17", "", false, "", 0}));
  auto c = makeAgent();
  c->reportStartupResult();
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "update.json"));
}

}  // namespace
}  // namespace merivane::agent
