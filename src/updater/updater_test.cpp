/*
 * Tests for the update supervisor and for the worker-side file helpers. SuperviseTest builds a
 * temporary folder for each test, holding a copy of the test worker as the executable and a state
 * folder. It runs Supervise on a background thread with short timings and drives it the way a
 * worker would: it stages files, drops an exit-code file that makes the running worker exit with
 * 75 or 76, and changes the worker's behaviour by appending a trailer to its binary. Assertions
 * read starts.log, where each worker start appends "version|result", along with the collected log
 * lines and the files beside the executable. The Files tests call Stage, ReadPending,
 * ClearPending, MarkHealthy, StartupResult, resultLine and IsWorker directly.
 */
#include "updater/updater.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "release/release.h"

namespace merivane::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Binary mode keeps the worker's bytes exact, so executables can be compared whole; a missing file
// gives an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Truncates first, so a shorter binary written over a longer one leaves no old tail behind.
void writeAll(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Collects supervisor log lines behind a mutex, because Supervise logs from its async thread while
// the test reads.
class Lines {
 public:
  base::Logf logf() {
    // The callback captures this, so a Lines must outlive every Supervise run given this Logf.
    return base::Logf([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  // Returns a copy taken under the lock, so callers can iterate without holding it.
  std::vector<std::string> get() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Matches whole lines only, not substrings.
  bool has(const std::string& s) {
    for (const auto& l : get()) {
      if (l == s) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A temporary folder with E (a copy of the test worker) and a state folder.
class SuperviseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name in the folder name keep concurrent runs and different tests apart.
    dir_ = fs::temp_directory_path() / ("updater_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same pid and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    exe_ = dir_ / "bin" / "worker";
    state_ = dir_ / "state";
    // original_ is kept so later checks can confirm that rollbacks and reverts restored these
    // exact bytes.
    original_ = readAll(TESTWORKER);
    writeAll(exe_, original_);
    // Owner read, write and execute, so the supervisor can start the copy.
    fs::permissions(exe_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // testworker looks for the last "\nTESTWORKER " within 200 bytes of its end, so
  // build("version=2.0.0 mode=healthy") gives a worker that reports 2.0.0 and marks itself
  // healthy.
  static std::string build(const std::string& trailer) { return readAll(TESTWORKER) + "\nTESTWORKER " + trailer + "\n"; }
  void useBinary(const std::string& data) { writeAll(exe_, data); }

  Options options() {
    Options o;
    o.exe = exe_.string();
    // The worker takes argv[1] as its state folder, where it appends to starts.log and looks for
    // exit-code.
    o.args = {state_.string()};
    o.stateDir = state_.string();
    // One second matches the "not healthy within 1s" reasons expected in FailedUpdatesRollBack.
    o.healthTimeout = std::chrono::seconds(1);
    o.logf = log_.logf();
    o.tick = std::chrono::milliseconds(20);
    // The back-off delays logged in CrashLoopGivesUp (20 to 160ms) and in
    // LongRunsAndHealthyWorkersNeverGiveUp (10ms) are multiples of this unit.
    o.backoffUnit = std::chrono::milliseconds(10);
    o.stopWait = std::chrono::seconds(5);
    return o;
  }

  void start(Options o) {
    // A fresh cancelable context for each run, so FailedUpdatesRollBack can call start again after
    // finish.
    ctx_ = base::Context::background().withCancel();
    // The lambda copies o; result_ carries Supervise's return code back to finish.
    result_ = std::async(std::launch::async, [this, o] { return Supervise(ctx_, o); });
  }
  int finish() {
    // Cancelling makes Supervise stop the worker and return; get blocks until it does and gives
    // its code, which is 0 when ctx ends.
    ctx_.cancel();
    return result_.get();
  }

  // One line per worker start; before the first start the file is missing and the vector is empty.
  std::vector<std::string> starts() {
    std::vector<std::string> out;
    std::ifstream f(state_ / "starts.log");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // Waits (bounded) until the worker has been started n times.
  bool waitStarts(size_t n) {
    // Gives up after about 10 seconds, so an ASSERT fails instead of the test hanging.
    for (int i = 0; i < 1000; i++) {
      if (starts().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool waitLog(const std::string& line) {
    for (int i = 0; i < 1000; i++) {
      if (log_.has(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void exitWorker(int code) {
    // The worker polls every 20ms and reads exit-code with >>. Writing a temporary file and
    // renaming it means the worker sees either no file or the complete number, never a partial
    // one.
    writeAll(state_ / "exit-code.tmp", std::to_string(code));
    fs::rename(state_ / "exit-code.tmp", state_ / "exit-code");
  }
  // Stages bin as the worker would, with its signed size and hash, and asks
  // for the install.
  void stageAndInstall(const std::string& bin, const std::string& version) {
    // Fields in order: component, rollout_id, version, from_version, staged (left empty for Stage
    // to fill), revert, sha256 and size. from_version 1.0.0 is the default worker's version.
    Pending p{"merivane", "r1", version, "1.0.0", "", false, release::SHA256Hex(bin), static_cast<int64_t>(bin.size())};
    auto st = Stage(state_.string(), bin, p);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // 75 is kExitInstall.
    exitWorker(75);
  }

  fs::path dir_, exe_, state_;
  std::string original_;
  Lines log_;
  base::Context ctx_ = base::Context::background();
  std::future<int> result_;
};

TEST_F(SuperviseTest, InstallCommitAndRevert) {
  start(options());
  ASSERT_TRUE(waitStarts(1));
  // The first start has no supervisor result, so nothing follows the "|".
  EXPECT_EQ(starts()[0], "1.0.0|");
  std::string v2 = build("version=2.0.0 mode=healthy");
  stageAndInstall(v2, "2.0.0");
  ASSERT_TRUE(waitLog("supervisor: updated to 2.0.0; new version is healthy"));
  EXPECT_TRUE(log_.has("supervisor: installed 2.0.0 (was 1.0.0); starting it"));
  EXPECT_EQ(readAll(exe_), v2);
  EXPECT_EQ(readAll(exe_.string() + ".prev"), original_);
  EXPECT_FALSE(fs::exists(exe_.string() + ".rollback"));
  EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
  // The pending files stay for the new worker, which reports and clears them.
  EXPECT_TRUE(fs::exists(state_ / "update.json"));
  // Stands in for the new worker, which would report and clear the pending files.
  ClearPending(state_.string());

  // An ordered revert puts E + ".prev" back.
  ASSERT_TRUE(RequestRevert(state_.string(), Pending{"merivane", "r2", "2.0.0", "2.0.0", "", false, "", 0}).has_value());
  // 76 is kExitRevert. The third start is the restored original, carrying a reverted result.
  exitWorker(76);
  ASSERT_TRUE(waitStarts(3));
  EXPECT_EQ(starts()[2], "1.0.0|reverted|r2|2.0.0|");
  EXPECT_EQ(readAll(exe_), original_);
  EXPECT_FALSE(fs::exists(exe_.string() + ".prev"));
  EXPECT_FALSE(fs::exists(state_ / "update.json"));

  // A second revert has nothing to go back to.
  ASSERT_TRUE(RequestRevert(state_.string(), Pending{"merivane", "r3", "1.0.0", "1.0.0", "", false, "", 0}).has_value());
  exitWorker(76);
  ASSERT_TRUE(waitStarts(4));
  // The first revert consumed ".prev", so this one fails and the worker keeps running 1.0.0.
  EXPECT_EQ(starts()[3], "1.0.0|revert_failed|r3|1.0.0|no previous version available");
  EXPECT_EQ(finish(), 0);
  // No leftovers beside the executable.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "bin")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"worker"});
}

TEST_F(SuperviseTest, FailedUpdatesRollBack) {
  struct Case {
    std::string trailer;
    std::string reason;
  };
  // The first case never marks itself healthy, the second exits with 3 at once, and the third is
  // healthy but reports a version other than 2.0.0.
  const Case cases[] = {
      {"version=2.0.0 mode=nohealth", "new version not healthy within 1s"},
      {"version=2.0.0 mode=exit=3", "new version exited with code 3 before becoming healthy"},
      // Healthy, but as another version: probation goes on until the timer.
      {"version=9.9.9 mode=healthy", "new version not healthy within 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trailer);
    // Each case starts over, because the previous one left starts.log behind and the rolled-back
    // executable in place.
    fs::remove_all(state_);
    writeAll(exe_, original_);
    start(options());
    ASSERT_TRUE(waitStarts(1));
    stageAndInstall(build(c.trailer), "2.0.0");
    // Starts: the original, the new version, then the restored original carrying the rolled_back
    // result.
    ASSERT_TRUE(waitStarts(3));
    EXPECT_EQ(starts()[2], "1.0.0|rolled_back|r1|2.0.0|" + c.reason);
    EXPECT_TRUE(waitLog("supervisor: update to 2.0.0 failed (" + c.reason + "); restoring previous version"));
    EXPECT_EQ(readAll(exe_), original_);
    EXPECT_FALSE(fs::exists(exe_.string() + ".rollback"));
    EXPECT_FALSE(fs::exists(exe_.string() + ".prev"));
    EXPECT_FALSE(fs::exists(state_ / "update.json"));
    EXPECT_FALSE(fs::exists(state_ / "updates"));
    EXPECT_EQ(finish(), 0);
  }
}

// The worker stages what it downloaded and checked; the supervisor installs
// only a file that still has the size and hash that were signed, whatever
// else "update.json" or the staged file became in between.
TEST_F(SuperviseTest, InstallsOnlyTheSignedBinary) {
  const std::string v2 = build("version=2.0.0 mode=healthy");
  const std::string other = build("version=6.6.6 mode=healthy");
  // Equal sizes mean only the hash check can tell the replaced file from v2.
  ASSERT_EQ(other.size(), v2.size());
  const std::string wrongHash = "install: staged file: binary hash does not match the signed manifest";
  struct Case {
    std::string name;
    std::function<void(Pending&)> tamper;
    std::string reason;
  };
  const Case cases[] = {
      {"staged file replaced", [&](Pending& p) { writeAll(p.staged, other); }, wrongHash},
      {"staged file grown", [&](Pending& p) { writeAll(p.staged, v2 + "x"); },
       "install: staged file: size " + std::to_string(v2.size() + 1) + " does not match manifest (" +
           std::to_string(v2.size()) + ")"},
      {"record names another file",
       [&](Pending& p) {
         writeAll(dir_ / "elsewhere", other);
         p.staged = (dir_ / "elsewhere").string();
       },
       wrongHash},
      {"record without hash",
       [&](Pending& p) {
         p.sha256.clear();
         p.size = 0;
       },
       "install: staged file: no signed size and hash in update.json"},
  };
  start(options());
  ASSERT_TRUE(waitStarts(1));
  size_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Stage(state_.string(), v2,
                   Pending{"merivane", "r1", "2.0.0", "1.0.0", "", false, release::SHA256Hex(v2),
                           static_cast<int64_t>(v2.size())});
    ASSERT_TRUE(p.has_value());
    c.tamper(*p);
    // Stage already wrote the untouched record, so the tampered one is written over it in the same
    // indented JSON.
    writeAll(state_ / "update.json", base::rec::toJSONIndent(*p));
    exitWorker(75);
    // Each refused install restarts the old worker once, so start number n carries that case's
    // failed result.
    ASSERT_TRUE(waitStarts(++n));
    EXPECT_EQ(starts()[n - 1], "1.0.0|failed|r1|2.0.0|" + c.reason);
    EXPECT_EQ(readAll(exe_), original_);
    EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
    EXPECT_FALSE(fs::exists(state_ / "update.json"));
  }
  EXPECT_EQ(finish(), 0);
}

// A new version that reports healthy between two looks, the last of which
// falls on the deadline, has made it: with a tick longer than the whole
// probation, the only look after it became healthy is the one at the
// deadline.
TEST_F(SuperviseTest, HealthAtTheDeadlineCounts) {
  Options o = options();
  // A tick far longer than the 2s probation means the supervisor's only look after the late worker
  // turns healthy at 100ms is the one at the deadline.
  o.tick = std::chrono::seconds(30);
  o.healthTimeout = std::chrono::seconds(2);
  start(o);
  ASSERT_TRUE(waitStarts(1));
  stageAndInstall(build("version=2.0.0 mode=late"), "2.0.0");
  ASSERT_TRUE(waitLog("supervisor: updated to 2.0.0; new version is healthy"));
  EXPECT_FALSE(log_.has("supervisor: new version did not report healthy within 2s"));
  // Two starts only: the supervisor did not restart the worker for a rollback.
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_EQ(finish(), 0);
}

TEST_F(SuperviseTest, InstallWithoutStagedFileRestarts) {
  start(options());
  ASSERT_TRUE(waitStarts(1));
  // Asks for an install with nothing staged; the worker is simply restarted, with an empty result.
  exitWorker(75);
  ASSERT_TRUE(waitStarts(2));
  EXPECT_EQ(starts()[1], "1.0.0|");
  EXPECT_EQ(readAll(exe_), original_);
  bool logged = false;
  // Only the prefix is checked; the text after it comes from the failed read.
  for (const auto& l : log_.get()) logged |= l.starts_with("supervisor: update requested but nothing staged: ");
  EXPECT_TRUE(logged);

  // A staged file that cannot be read fails the install, reported to the
  // next worker.
  ASSERT_TRUE(
      Stage(state_.string(), "x", Pending{"merivane", "r9", "3.0.0", "1.0.0", "", false, release::SHA256Hex("x"), 1})
          .has_value());
  // update.json stays but the staged binary is gone, so the install fails while reading it.
  fs::remove_all(state_ / "updates");
  exitWorker(75);
  ASSERT_TRUE(waitStarts(3));
  EXPECT_THAT(starts()[2], ::testing::StartsWith("1.0.0|failed|r9|3.0.0|install: "));
  EXPECT_EQ(readAll(exe_), original_);
  EXPECT_FALSE(fs::exists(state_ / "update.json"));
  EXPECT_EQ(finish(), 0);
}

TEST_F(SuperviseTest, CrashLoopGivesUp) {
  // Every start exits with 4 at once.
  useBinary(build("version=1.0.0 mode=exit=4"));
  Options o = options();
  o.stableAfter = std::chrono::seconds(30);
  // Runs on this thread with an uncancelled context; Supervise returns only by giving up, and it
  // returns the worker's last exit code.
  EXPECT_EQ(Supervise(base::Context::background(), o), 4);
  // Five starts and four doubling delays before it gives up.
  EXPECT_EQ(starts().size(), 5u);
  auto lines = log_.get();
  std::vector<std::string> want = {
      "supervisor: worker exited with code 4; restarting in 20ms",
      "supervisor: worker exited with code 4; restarting in 40ms",
      "supervisor: worker exited with code 4; restarting in 80ms",
      "supervisor: worker exited with code 4; restarting in 160ms",
      "supervisor: worker keeps failing (exit 4); giving up",
  };
  EXPECT_EQ(lines, want);
}

TEST_F(SuperviseTest, LongRunsAndHealthyWorkersNeverGiveUp) {
  // Runs longer than stableAfter reset the count: the delay stays one unit.
  useBinary(build("version=1.0.0 mode=exit=4"));
  Options o = options();
  // With stableAfter at zero, every run counts as long, so the delay never grows and Supervise
  // never gives up; only finish ends it.
  o.stableAfter = std::chrono::nanoseconds(0);
  start(o);
  ASSERT_TRUE(waitStarts(8));
  EXPECT_EQ(finish(), 0);
  for (const auto& l : log_.get()) EXPECT_EQ(l, "supervisor: worker exited with code 4; restarting in 10ms");

  // A worker that became healthy and then crashes is restarted after one
  // unit, again and again.
  fs::remove_all(state_);
  // flap marks itself healthy, then exits with 4 after 100ms, which is well short of the default
  // stableAfter of 30s.
  useBinary(build("version=1.0.0 mode=flap"));
  Lines flapLog;
  o = options();
  o.logf = flapLog.logf();
  ctx_ = base::Context::background().withCancel();
  // The same as start(), but o carries flapLog's logf, so the check below sees only this run's
  // lines.
  result_ = std::async(std::launch::async, [this, o] { return Supervise(ctx_, o); });
  ASSERT_TRUE(waitStarts(7));
  EXPECT_EQ(finish(), 0);
  for (const auto& l : flapLog.get()) EXPECT_EQ(l, "supervisor: worker exited with code 4; restarting in 10ms");
}

TEST_F(SuperviseTest, StopsWorkerThroughItsInput) {
  start(options());
  ASSERT_TRUE(waitStarts(1));
  EXPECT_EQ(finish(), 0);  // the worker exits 0 when its input closes
  // It was stopped, not killed after the wait: well within the stop time.
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(SuperviseTest, CleansLeftoversAtStart) {
  // Files with these suffixes beside the executable are removed when Supervise starts; ".prev" is
  // kept, since a revert needs it.
  for (std::string s : {".old-1", ".prev.old-2", ".bad-3"}) writeAll(exe_.string() + s, "x");
  writeAll(exe_.string() + ".prev", "keep");
  start(options());
  ASSERT_TRUE(waitStarts(1));
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(fs::exists(exe_.string() + ".old-1"));
  EXPECT_FALSE(fs::exists(exe_.string() + ".prev.old-2"));
  EXPECT_FALSE(fs::exists(exe_.string() + ".bad-3"));
  EXPECT_TRUE(fs::exists(exe_.string() + ".prev"));
  // The state folder is created with owner-only access.
  EXPECT_EQ(fs::status(state_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Files, PendingStageAndHealth) {
  fs::path dir = fs::temp_directory_path() / ("updater_files_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto p = Stage(dir.string(), "BIN",
                 Pending{"merivane", "r1", "1.2.3+build/x y", "1.0.17", "", false, release::SHA256Hex("BIN"), 3});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->staged, (dir / "updates" / "merivane-1.2.3_build_x_y.exe").string());
  EXPECT_EQ(readAll(p->staged), "BIN");
  EXPECT_EQ(fs::status(p->staged).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "updates").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(dir / "update.json").permissions() & fs::perms::all, fs::perms(0600));
  // revert is false and marked kOmit, so it is left out of the record; staged, sha256 and size
  // appear because they are set.
  EXPECT_EQ(readAll(dir / "update.json"),
            "{\n  \"component\": \"merivane\",\n  \"rollout_id\": \"r1\",\n  \"version\": \"1.2.3+build/x y\",\n"
            "  \"from_version\": \"1.0.17\",\n  \"staged\": \"" +
                p->staged + "\",\n  \"sha256\": \"" + release::SHA256Hex("BIN") + "\",\n  \"size\": 3\n}");
  auto back = ReadPending(dir.string());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *p);
  ClearPending(dir.string());
  EXPECT_FALSE(fs::exists(dir / "update.json"));
  EXPECT_FALSE(fs::exists(dir / "updates"));
  // With update.json removed, ReadPending gives an error.
  EXPECT_FALSE(ReadPending(dir.string()).has_value());

  ::setenv("MERIVANE_HEALTH_FILE", (dir / "health.json").c_str(), 1);
  // Writes only because MERIVANE_HEALTH_FILE is set; it is unset right after, so later calls write
  // nothing.
  MarkHealthy("1.0.17");
  ::unsetenv("MERIVANE_HEALTH_FILE");
  auto h = base::rec::fromJSON<Health>(readAll(dir / "health.json"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->version, "1.0.17");
  EXPECT_EQ(h->pid, ::getpid());
  // The health record is compact JSON, unlike the indented update.json.
  EXPECT_THAT(readAll(dir / "health.json"), ::testing::StartsWith("{\"pid\":"));
  fs::remove_all(dir);
}

TEST(Files, ResultLineAndWorker) {
  struct Case {
    const char* line;
    std::optional<Result> want;
  };
  // An empty line gives nullopt, missing trailing fields are empty, and splitting stops at four
  // fields, so a "|" inside the reason is kept.
  const Case cases[] = {
      {"", std::nullopt},
      {"rolled_back|r1|1.0.18|new version exited with code 3 before becoming healthy",
       Result{"rolled_back", "r1", "1.0.18", "new version exited with code 3 before becoming healthy"}},
      {"reverted|r2|1.0.18|", Result{"reverted", "r2", "1.0.18", ""}},
      {"failed|r3", Result{"failed", "r3", "", ""}},
      {"failed|r4|1.0|install: a|b", Result{"failed", "r4", "1.0", "install: a|b"}},
  };
  for (const auto& c : cases) {
    ::setenv("MERIVANE_UPDATE_RESULT", c.line, 1);
    EXPECT_EQ(StartupResult(), c.want) << c.line;
  }
  ::unsetenv("MERIVANE_UPDATE_RESULT");
  // An unset variable also gives nullopt.
  EXPECT_EQ(StartupResult(), std::nullopt);
  EXPECT_EQ(resultLine({"reverted", "r2", "1.0.18", ""}), "reverted|r2|1.0.18|");

  // Only exactly "1" counts; "true" and an empty value do not.
  for (auto [val, want] : {std::pair{"1", true}, {"true", false}, {"", false}}) {
    ::setenv("MERIVANE_WORKER", val, 1);
    EXPECT_EQ(IsWorker(), want) << val;
  }
  ::unsetenv("MERIVANE_WORKER");
  EXPECT_FALSE(IsWorker());
}

}  // namespace
}  // namespace merivane::updater
