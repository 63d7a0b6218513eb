// The agent's backups: refused before the first map and while updates are
// being installed, and a failed backup recorded so that the schedule tries
// again an hour later.
#include <atomic>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"

namespace merivane::agent {
namespace {

using testing::FakeCoord;
using testing::jsonAnswer;
using testing::LogLines;
using testing::TempDir;
using ::testing::Contains;

// value() throws on text that does not parse, which fails the test.
base::Time at(const char* s) { return base::parseRFC3339(s).value().utc(); }

// Blocks in Install until released.
class BlockingEngine : public patch::Engine {
 public:
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  patch::Result Install(const base::Context&, const patch::PatchPolicy&, const std::vector<patch::Update>&) override {
    entered.set_value();
    released.wait();
    return {};
  }
  base::Result<std::vector<patch::Update>> Pending(const base::Context&, const patch::PatchPolicy&) override {
    return std::vector<patch::Update>{{"Cumulative (KB1)", "KB1", "os", true}};
  }
  base::Status Restart(const base::Context&, std::chrono::seconds, const std::string&) override { return {}; }
  bool RestartPending(const base::Context&) override { return false; }
};

TEST(AgentBackup, BusyAndFailureRecorded) {
  FakeCoord coord;
  // While the run asks for its key, the local API shows it as running.
  std::atomic<Agent*> agentSeen{nullptr};
  std::atomic<bool> runningSeen{false};
  // Always fails, so the backup ends in an error. While it handles the call, it records whether
  // the agent showed the backup as running.
  coord.on("GET", "/api/v1/backup/key", [&](const http::ServerRequest&) {
    if (Agent* a = agentSeen.load(); a && a->backupProgress().running) runningSeen = true;
    return jsonAnswer(500, R"({"error":"x"})");
  });
  coord.on("POST", "/api/v1/patch-report", [](const http::ServerRequest&) { return jsonAnswer(200, "{}"); });
  coord.start();
  TempDir dir;
  LogLines log;
  auto engine = std::make_shared<BlockingEngine>();
  Config c;
  c.CoordURL = coord.url();
  c.StateDir = dir.path();
  c.Hostname = "laptop";
  c.Logf = log.logf();
  c.PatchEngine = engine;
  c.IgnoreLocalServers = true;
  auto a = New(std::move(c));
  agentSeen = a.get();
  ASSERT_TRUE(a->store().loadOrCreateKey().has_value());
  auto clock = std::make_shared<ManualClock>(at("2026-12-15T10:00:00Z"));
  a->setClock(clock);

  // The network map is not set yet, so the backup is refused before any busy check.
  EXPECT_EQ(a->RunBackup(base::Context::background()).error().message(), "not connected yet");

  proto::NetMap nm;
  // The path is nonexistent, but the run fails before any files are read, because of the key
  // request.
  nm.backup.value = boost::json::parse(R"({"enabled":true,"paths":["/nonexistent"],"interval_hours":0})");
  a->setNetmapForTests(nm);

  patch::RunOptions o;
  o.Trigger = "now";
  auto run = std::async(std::launch::async, [&] { return a->RunPatch(base::Context::background(), o); });
  // Waiting for Install ensures the patch run holds its busy flag when the backup is attempted.
  engine->entered.get_future().wait();
  EXPECT_EQ(a->RunBackup(base::Context::background()).error().message(),
            "updates are being installed; the backup starts after that");
  engine->release.set_value();
  // Once run.get returns, the patch run has finished and released the flag, so the next backup
  // proceeds.
  run.get();

  auto r = a->RunBackup(base::Context::background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "backup key: HTTP 500");
  EXPECT_THAT(log.lines(), Contains("backup: failed: backup key: HTTP 500"));
  nodeState s = a->store().stateSnapshot();
  EXPECT_EQ(s.lastBackupError, "backup key: HTTP 500");
  // The expected time is 23 hours before the manual clock's reading, not the time of the failed
  // run.
  EXPECT_EQ(s.lastBackup, at("2026-12-14T11:00:00Z"));  // due again in an hour
  EXPECT_TRUE(runningSeen.load());
  // The progress view was reset after the job, even though the job failed.
  EXPECT_FALSE(a->backupProgress().running);
  auto st = a->backupStatus();
  EXPECT_EQ(st.last_backup_error, "backup key: HTTP 500");
  EXPECT_TRUE(st.backup_policy.value.is_object());
}

}  // namespace
}  // namespace merivane::agent
