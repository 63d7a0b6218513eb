// The policy loop on a manual clock: nothing before the agent is ready, the
// first check 30 seconds after, scans due every 6 hours and backups every 24
// by default, requests between checks, "busy" while the loop cannot take
// them, and no wake-ups while idle.
#include "agent/policy.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace merivane::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class PolicyLoop : public ::testing::Test {
 protected:
  base::Time t0 = base::parseRFC3339("2024-03-01T08:00:00Z").value();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(t0);
  policyRequests rq;
  base::Context ready = base::Context::background().withCancel();
  base::Context ctx = base::Context::background().withCancel();
  std::mutex mu;
  proto::NetMap map;
  base::Time lastScan, lastBackup;
  std::vector<std::string> runs;  // "scan@+30s"
  std::function<base::Status(const base::Context&)> scanWork;  // extra work of a scan
  std::thread loop;

  void setPolicies(std::string scan, std::string backup) {
    std::lock_guard lk(mu);
    map.scan.value = boost::json::parse(scan);
    map.backup.value = boost::json::parse(backup);
  }

  void start(bool withBackup = true) {
    policyLoopParts p;
    p.ready = ready;
    p.netmap = [this] {
      std::lock_guard lk(mu);
      return std::optional(map);
    };
    p.lastTimes = [this](base::Time& s, base::Time& b) {
      std::lock_guard lk(mu);
      s = lastScan;
      b = lastBackup;
    };
    p.clock = clock;
    p.requests = &rq;
    auto record = [this](std::string what, base::Time& last, const policyCheck& c) {
      std::lock_guard lk(mu);
      runs.push_back(what + "@+" + base::formatDuration(c.now.sub(t0)));
      last = c.now;
    };
    p.entries.push_back(policyEntry{"scan", requestKind::scan, scanDue,
                                    [this, record](const base::Context& c, const policyCheck& pc) -> base::Status {
                                      if (scanWork) {
                                        if (auto st = scanWork(c); !st) return st;
                                      }
                                      record("scan", lastScan, pc);
                                      return {};
                                    }});
    policyEntry backup{"backup", requestKind::backup, backupDue, nullptr};
    if (withBackup) {
      backup.run = [this, record](const base::Context&, const policyCheck& pc) -> base::Status {
        record("backup", lastBackup, pc);
        return {};
      };
    }
    p.entries.push_back(std::move(backup));
    p.entries.push_back(policyEntry{"tick", std::nullopt, nullptr,
                                    [this](const base::Context&, const policyCheck&) -> base::Status {
                                      std::lock_guard lk(mu);
                                      ticks++;
                                      return {};
                                    }});
    loop = std::thread([this, p] { runPolicyLoop(ctx, p); });
  }

  // Moves the clock to a check (or past one) and waits until the loop has
  // done it and waits again.
  void step(std::chrono::nanoseconds d) {
    uint64_t n = clock->waitsBegun();
    clock->advance(d);
    ASSERT_TRUE(clock->waitForWaitsBegun(n, 10s)) << "the loop did not come back";
  }

  void becomeReady() {
    ready.cancel();
    ASSERT_TRUE(clock->waitForWaiters(1, 10s));
  }

  std::vector<std::string> ran() {
    std::lock_guard lk(mu);
    return runs;
  }

  void TearDown() override {
    ctx.cancel();
    if (loop.joinable()) loop.join();
  }

  int ticks = 0;
};

TEST_F(PolicyLoop, DefaultIntervals) {
  setPolicies(R"({"enabled":true,"interval_hours":0})", R"({"enabled":true,"interval_hours":-3})");
  start();
  // Before the agent is ready nothing happens, however long it takes.
  clock->advance(10min);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ran().empty());

  becomeReady();
  clock->advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ran().empty());
  step(1s);  // never scanned nor backed up: both due at the first check
  EXPECT_THAT(ran(), ElementsAre("scan@+10m30s", "backup@+10m30s"));

  step(30s);             // the first tick
  step(6h - 60s);        // 6 h after ready: 6 h minus 30 s since the scan
  EXPECT_EQ(ran().size(), 2u);
  step(60s);             // now 6 h and 30 s since the scan
  step(24h - 6h - 60s);  // a day after ready
  EXPECT_THAT(ran(), ElementsAre("scan@+10m30s", "backup@+10m30s", "scan@+6h11m0s", "scan@+24h10m0s"));
  step(60s);
  EXPECT_THAT(ran(), ElementsAre("scan@+10m30s", "backup@+10m30s", "scan@+6h11m0s", "scan@+24h10m0s",
                                 "backup@+24h11m0s"));
  std::lock_guard lk(mu);
  EXPECT_GE(ticks, 6);  // the ticks of later policies run at every check
}

TEST_F(PolicyLoop, IntervalsFromThePolicy) {
  setPolicies(R"({"enabled":true,"interval_hours":1})", R"({"enabled":true,"interval_hours":2})");
  {
    std::lock_guard lk(mu);
    lastScan = t0.add(-50min);
    lastBackup = t0;
  }
  start();
  becomeReady();
  step(30s);
  EXPECT_TRUE(ran().empty());
  step(30s);
  step(10min);  // an hour since the scan
  EXPECT_THAT(ran(), ElementsAre("scan@+11m0s"));
  step(2h - 11min);
  EXPECT_THAT(ran(), ElementsAre("scan@+11m0s", "scan@+2h0m0s", "backup@+2h0m0s"));
}

TEST_F(PolicyLoop, DisabledPoliciesStillTakeRequests) {
  setPolicies(R"({"enabled":false,"interval_hours":1})", "null");
  start(/*withBackup=*/false);
  // Not taking requests before the agent is ready.
  EXPECT_EQ(rq.offer(requestKind::scan, 200ms), nullptr);

  becomeReady();
  step(30s);
  step(48h);
  EXPECT_TRUE(ran().empty());

  auto req = rq.offer(requestKind::scan);
  ASSERT_NE(req, nullptr);
  EXPECT_TRUE(req->wait().has_value());
  EXPECT_THAT(ran(), ElementsAre("scan@+48h0m30s"));

  // A kind whose work this build lacks answers with an error.
  auto b = rq.offer(requestKind::backup);
  ASSERT_NE(b, nullptr);
  auto st = b->wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "this version of Merivane (1.0.17) can't run a backup yet");
}

TEST_F(PolicyLoop, BusyWhileWorking) {
  setPolicies(R"({"enabled":false})", "null");
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  scanWork = [&](const base::Context&) -> base::Status {
    entered.set_value();
    releaseF.wait();
    return base::fail("collector broke");
  };
  start();
  becomeReady();

  std::future<base::Status> first = std::async(std::launch::async, [&] {
    auto r = rq.offer(requestKind::scan);
    return r ? r->wait() : base::Status(base::fail("busy"));
  });
  entered.get_future().wait();
  // The loop runs one thing at a time: a second request is not taken.
  EXPECT_EQ(rq.offer(requestKind::backup, 200ms), nullptr);
  release.set_value();
  auto st = first.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "collector broke");

  // Idle, the loop sleeps until its next check: no wake-ups in between.
  ASSERT_TRUE(clock->waitForWaiters(1, 10s));
  uint64_t n = clock->waitsBegun();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clock->waitsBegun(), n);

  // It ends with its context.
  ctx.cancel();
  loop.join();
}

}  // namespace
}  // namespace merivane::agent
