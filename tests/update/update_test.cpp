// Updates end to end: the development coordination server in this process,
// a supervisor process running a copy of the test worker as E, and releases
// that are copies of the worker with another version or behaviour.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "coord/testutil.h"
#include "release/release.h"

// Declared for posix_spawn, which hands this process's environment to the supervisor; SetUp unsets
// the MERIVANE_ variables first, so the child inherits none of them.
extern char** environ;

namespace merivane {
namespace {

namespace fs = std::filesystem;
using coord::testing::Reply;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which
// deviceID relies on while state.json does not exist yet.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
// Truncates and replaces the file's contents.
void writeAll(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Makes a fresh libsodium signing key pair and keeps only the private half; the public half is
// derived again with release::publicOf. Each call gives a different key, so a second call yields a
// key the server does not trust.
release::PrivateKey newKey() {
  EXPECT_GE(sodium_init(), 0);
  release::PrivateKey priv{};
  std::array<uint8_t, 32> pub{};
  crypto_sign_keypair(pub.data(), priv.data());
  return priv;
}

// One entry of the /control/updates/reports list: the reporting device and its report, named for
// base::rec decoding.
struct ReportRec {
  std::string device;
  proto::UpdateReport report;
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("device", &ReportRec::device), field("report", &ReportRec::report));
  }
};

// Runs the development coordination server in this process, puts a copy of the test worker at
// dir_/bin/merivane and installs key_'s public half as the trusted update key before each test.
class UpdateFlow : public coord::testing::CoordFixture {
 protected:
  void SetUp() override {
    CoordFixture::SetUp();
    ::unsetenv("MERIVANE_WORKER");
    ::unsetenv("MERIVANE_UPDATE_RESULT");
    ::unsetenv("MERIVANE_HEALTH_FILE");
    ::unsetenv("MERIVANE_STOP_PIPE");
    // Options are set before start(), so the server runs with them.
    opts.authKey = "tk-update-test";
    opts.pollHold = std::chrono::seconds(1);
    start();
    // The directory carries this process's PID and is emptied first, so leftovers from an earlier
    // run cannot affect the checks.
    dir_ = fs::temp_directory_path() / ("update_flow_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    exe_ = dir_ / "bin" / "merivane";
    state_ = dir_ / "state";
    // Kept so that tests can check the executable is back to exactly these bytes after a revert or
    // rollback.
    original_ = readAll(UPDATE_WORKER);
    writeAll(exe_, original_);
    // Gives the owner execute permission so that posix_spawn can run the copy.
    fs::permissions(exe_, fs::perms::owner_all);
    Reply r = ctl("POST", "/control/updates/key",
                  "{\"key\":\"" + release::EncodePublic(release::publicOf(key_)) + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void TearDown() override {
    stopSupervisor();
    CoordFixture::TearDown();
    fs::remove_all(dir_);
  }

  // The trailer goes after the executable's bytes; the worker looks for the last "\nUPDATEWORKER "
  // near the end of its own file. build("version=1.0.18 mode=healthy") gives a copy that runs as
  // 1.0.18 and marks itself healthy.
  static std::string build(const std::string& trailer) {
    return readAll(UPDATE_WORKER) + "\nUPDATEWORKER " + trailer + "\n";
  }

  // Signs bin as version and uploads it; gives the release ID.
  std::string upload(const std::string& bin, const std::string& version, const release::PrivateKey& key) {
    release::Manifest m;
    m.component = "merivane";
    m.version = version;
    m.os = "linux";
    m.arch = "amd64";
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
    // return void.
    auto built = release::BuildPackage(key, bin, m);
    EXPECT_TRUE(built.has_value());
    // Only the package's path is sent; the server reads the file from disk.
    fs::path pkg = dir_ / ("rel-" + version + ".mvrel");
    writeAll(pkg, built->package);
    Reply r = ctl("POST", "/control/updates/releases", "{\"file\":\"" + pkg.string() + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    struct V {
      std::string id;
      static constexpr auto fields() { return std::make_tuple(base::rec::field("id", &V::id)); }
    };
    return r.as<V>().id;
  }

  // The copy runs as "up". Its 3s health time-out is the one named in the "not healthy within 3s"
  // rollback reason.
  void startSupervisor() {
    std::vector<std::string> args = {exe_.string(), "up", "--coord", base, "--authkey", "tk-update-test",
                                     "--state", state_.string(), "--health-timeout", "3s"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, exe_.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
  // pid_ is reset, so TearDown and the loop in UnhealthyVersionsRollBack can both call this
  // without stopping a process twice.
  void stopSupervisor() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The device ID, once the worker has enrolled.
  std::string deviceID() {
    // Polls for up to 600 × 50ms = 30s. It searches the text rather than parsing JSON: the
    // 14-character `"device_id": "` is skipped and the ID runs to the next quote, so `"device_id":
    // "d1"` gives d1.
    for (int i = 0; i < 600; i++) {
      std::string st = readAll(state_ / "state.json");
      auto pos = st.find("\"device_id\": \"");
      if (pos != std::string::npos) {
        pos += 14;
        std::string id = st.substr(pos, st.find('"', pos) - pos);
        if (!id.empty()) return id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  void offer(const std::string& device, const std::string& rollout, const std::string& action,
             const std::string& release, const std::string& version = "") {
    Reply r = ctl("POST", "/control/updates/offers",
                  "{\"device\":\"" + device + "\",\"rollout_id\":\"" + rollout + "\",\"action\":\"" + action +
                      "\",\"release_id\":\"" + release + "\",\"version\":\"" + version + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Fetches the reports of every device and keeps those of one rollout in server order; the tests
  // rely on that order ("installing" before "succeeded").
  std::vector<proto::UpdateReport> reports(const std::string& rollout) {
    Reply r = ctl("GET", "/control/updates/reports");
    std::vector<proto::UpdateReport> out;
    for (const auto& x : r.as<std::vector<ReportRec>>()) {
      if (x.report.rollout_id == rollout) out.push_back(x.report);
    }
    return out;
  }
  // Waits (bounded) for a report of the rollout in state.
  std::vector<proto::UpdateReport> waitFor(const std::string& rollout, const std::string& state) {
    // Returns as soon as any report has the state. After 30s it returns whatever exists, so a
    // failed assertion shows what did arrive.
    for (int i = 0; i < 600; i++) {
      auto got = reports(rollout);
      for (const auto& g : got) {
        if (g.state == state) return got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return reports(rollout);
  }

  fs::path dir_, exe_, state_;
  std::string original_;
  // Initialised when the fixture is constructed, before SetUp publishes its public half.
  release::PrivateKey key_ = newKey();
  pid_t pid_ = -1;
};

// The untouched copy has no trailer, so it runs as the program's own version, which these
// expectations take to be 1.0.17.
TEST_F(UpdateFlow, InstallThenOrderedRevert) {
  std::string v18 = build("version=1.0.18 mode=healthy");
  std::string rel = upload(v18, "1.0.18", key_);
  startSupervisor();
  std::string dev = deviceID();
  ASSERT_FALSE(dev.empty());
  offer(dev, "r1", "install", rel);
  auto got = waitFor("r1", "succeeded");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (proto::UpdateReport{"r1", "installing", "1.0.17", "1.0.18", ""}));
  EXPECT_EQ(got[1], (proto::UpdateReport{"r1", "succeeded", "1.0.17", "1.0.18", ""}));
  // After success the new binary is in place and the old one is kept as .prev; no rollback copy or
  // update state remains.
  EXPECT_EQ(readAll(exe_), v18);
  EXPECT_EQ(readAll(exe_.string() + ".prev"), original_);
  EXPECT_FALSE(fs::exists(exe_.string() + ".rollback"));
  EXPECT_FALSE(fs::exists(state_ / "update.json"));
  EXPECT_FALSE(fs::exists(state_ / "updates"));

  // A revert names the version to leave and no release. It produces a single report and uses up
  // the .prev copy.
  offer(dev, "r2", "revert", "", "1.0.18");
  got = waitFor("r2", "reverted");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (proto::UpdateReport{"r2", "reverted", "1.0.17", "1.0.18", ""}));
  EXPECT_EQ(readAll(exe_), original_);
  EXPECT_FALSE(fs::exists(exe_.string() + ".prev"));
}

TEST_F(UpdateFlow, UnhealthyVersionsRollBack) {
  struct Case {
    std::string mode;
    std::string reason;
  };
  const Case cases[] = {
      {"nohealth", "new version not healthy within 3s"},
      {"exit=3", "new version exited with code 3 before becoming healthy"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case starts from a clean state directory and the original executable, so the worker
    // enrolls again as 1.0.17.
    fs::remove_all(state_);
    writeAll(exe_, original_);
    std::string bin = build("version=1.0.18 mode=" + c.mode);
    std::string rel = upload(bin, "1.0.18", key_);
    startSupervisor();
    std::string dev = deviceID();
    ASSERT_FALSE(dev.empty());
    // Gives distinct rollout IDs rb1 and rb2, so reports of the earlier case do not match.
    std::string rollout = "rb" + std::to_string(++n);
    offer(dev, rollout, "install", rel);
    auto got = waitFor(rollout, "rolled_back");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].state, "installing");
    EXPECT_EQ(got[1], (proto::UpdateReport{rollout, "rolled_back", "1.0.17", "1.0.18", c.reason}));
    EXPECT_EQ(readAll(exe_), original_);
    EXPECT_FALSE(fs::exists(exe_.string() + ".rollback"));
    EXPECT_FALSE(fs::exists(state_ / "update.json"));
    stopSupervisor();
  }
}

TEST_F(UpdateFlow, ReleaseOfAnotherKeyIsRefused) {
  std::string bin = build("version=1.0.18 mode=healthy");
  // Signed with a new key the server does not trust, so the worker refuses it before installing:
  // one "failed" report and no "installing" report.
  std::string rel = upload(bin, "1.0.18", newKey());
  startSupervisor();
  std::string dev = deviceID();
  ASSERT_FALSE(dev.empty());
  offer(dev, "r1", "install", rel);
  auto got = waitFor("r1", "failed");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (proto::UpdateReport{"r1", "failed", "1.0.17", "1.0.18",
                                         "release signature is not valid for the trusted key"}));
  EXPECT_EQ(readAll(exe_), original_);
  EXPECT_FALSE(fs::exists(state_ / "update.json"));
  EXPECT_FALSE(fs::exists(state_ / "updates"));
}

}  // namespace
}  // namespace merivane
