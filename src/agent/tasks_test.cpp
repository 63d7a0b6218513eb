// Device tasks against a scripted coordination server: each ID queued once,
// the full-queue rule, dispatch by kind with the unknown-kind failure, the
// reports and their log lines, and a refused report that does not stop the
// runner.
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "proto/tasks.h"

namespace merivane::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoord;
using testing::jsonAnswer;
using testing::LogLines;
using testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Polls cond every 10 ms until it holds, or returns false once limit (20 s by default) has passed,
// so the ASSERT can print what was seen.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

base::rec::Raw task(std::string json) { return base::rec::Raw{boost::json::parse(json)}; }

posture::Report report(int score) {
  posture::Report r;
  r.Hostname = "laptop";
  r.OS = "linux";
  r.Score = score;
  return r;
}

struct Harness {
  FakeCoord coord;
  TempDir dir;
  LogLines log;
  std::unique_ptr<Agent> agent;
  // A cancellable context. The destructor cancels it so that pop returns none, taskLoop ends and
  // the runner thread can be joined.
  base::Context ctx = base::Context::background().withCancel();
  std::thread runner;
  // Status the fake server answers task reports with: 200 with "{}", anything else with an error
  // body. RefusedReportsAndFailedScans sets 404.
  int reportStatus = 200;

  Harness() {
    coord.on("POST", "/api/v1/tasks/", [this](const http::ServerRequest&) {
      return jsonAnswer(reportStatus, reportStatus == 200 ? "{}" : R"({"error":"no such task"})");
    });
    coord.on("POST", "/api/v1/posture", [](const http::ServerRequest&) { return jsonAnswer(200, "{}"); });
    coord.start();
    Config c;
    c.CoordURL = coord.url();
    c.StateDir = dir.path();
    c.Hostname = "laptop";
    c.Logf = log.logf();
    agent = New(std::move(c));
  }
  void startRunner() {
    // Started separately so a test can queue tasks before the loop runs (DispatchAndReports) or
    // after it is already waiting (FullQueue).
    runner = std::thread([this] { agent->taskLoop(ctx); });
  }
  ~Harness() {
    ctx.cancel();
    if (runner.joinable()) runner.join();
  }
  // "id state detail" for every report so far.
  std::vector<std::string> reports() {
    // Turns each report the server saw into "id state detail", the ID taken from the path after
    // the prefix and the detail left out when empty, e.g. "t1 running".
    std::vector<std::string> out;
    for (const auto& s : coord.seen("/api/v1/tasks/")) {
      auto r = base::rec::fromJSON<proto::TaskReport>(s.body);
      out.push_back(s.path.substr(std::string("/api/v1/tasks/").size()) + " " + r->state +
                    (r->detail.empty() ? "" : " " + r->detail));
    }
    return out;
  }
};

TEST(Tasks, DispatchAndReports) {
  Harness h;
  h.agent->setScanFn([](const base::Context&) -> base::Result<posture::Report> { return report(85); });
  // Six records: t1 twice (the second skipped by ID), t2 of an unknown kind, t3 a patch that
  // fails, and two unreadable ones (no ID, numeric ID). That gives three tasks and six reports.
  std::vector<base::rec::Raw> tasks{
      task(R"({"id":"t1","kind":"scan"})"),   task(R"({"id":"t1","kind":"scan"})"),
      task(R"({"id":"t2","kind":"reboot"})"), task(R"({"id":"t3","kind":"patch"})"),
      task(R"({"kind":"scan"})"),             task(R"({"id":7,"kind":"scan"})"),
  };
  h.agent->queueTasks(tasks);
  h.startRunner();
  ASSERT_TRUE(eventually([&] { return h.reports().size() >= 6; })) << ::testing::PrintToString(h.reports());
  EXPECT_THAT(h.reports(),
              ElementsAre("t1 running", "t1 done security score 85/100", "t2 running",
                          "t2 failed this version of Merivane (1.0.17) doesn't know the task \"reboot\"", "t3 running",
                          "t3 failed not connected yet"));
  // Later maps that still list the tasks do not run them again.
  h.agent->queueTasks(tasks);
  // Waits briefly so that any rerun would have reported; the count stays at 6 because every ID was
  // seen already.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.reports().size(), 6u);
  // One posture upload, from the one scan that ran.
  EXPECT_EQ(h.coord.seen("/api/v1/posture").size(), 1u);
  EXPECT_EQ(h.agent->securityScore(), 85);

  auto lines = h.log.lines();
  EXPECT_THAT(lines, Contains("tasks: scan requested by an administrator (t1)"));
  EXPECT_THAT(lines, Contains("tasks: scan done: security score 85/100"));
  EXPECT_THAT(lines, Contains("tasks: reboot failed: this version of Merivane (1.0.17) doesn't know the task \"reboot\""));
  EXPECT_THAT(lines, Contains("scan: security score 85/100 (0 critical, 0 high, 0 medium); run `merivane scan` for fixes"));
  // Unreadable tasks are logged once, however often they are offered.
  int unreadable = 0;
  for (const auto& l : lines) unreadable += l.starts_with("tasks: ignoring a task that can't be read");
  // Two unreadable records, offered twice each, give exactly two log lines.
  EXPECT_EQ(unreadable, 2);
  // The scan time is kept in the state.
  EXPECT_FALSE(h.agent->store().read([](const nodeState& s) { return s.lastScan; }).isZero());
}

TEST(Tasks, FullQueue) {
  Harness h;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> scans{0};
  // The first scan blocks until release, keeping the runner busy. Then n1..n16 fill the 16 slots
  // and n17 is refused.
  h.agent->setScanFn([&](const base::Context&) -> base::Result<posture::Report> {
    if (scans++ == 0) {
      entered.set_value();
      released.wait();
    }
    return report(70);
  });
  h.startRunner();
  h.agent->queueTasks({task(R"({"id":"busy","kind":"scan"})")});
  entered.get_future().wait();

  std::vector<base::rec::Raw> many;
  for (int i = 1; i <= 17; i++) many.push_back(task(R"({"id":"n)" + std::to_string(i) + R"(","kind":"scan"})"));
  h.agent->queueTasks(many);
  EXPECT_THAT(h.log.lines(), Contains("tasks: queue full; scan n17 will run when it is offered again"));
  // The second offering skips n1..n16 as seen. n17 was forgotten, is tried again and is still
  // refused, so its line appears twice.
  h.agent->queueTasks(many);  // still full: n17 waits for a later map again
  int full = 0;
  for (const auto& l : h.log.lines()) full += l == "tasks: queue full; scan n17 will run when it is offered again";
  EXPECT_EQ(full, 2);

  release.set_value();
  // 34 reports = busy (running, done) plus two each for n1..n16.
  ASSERT_TRUE(eventually([&] { return h.reports().size() >= 34; }));
  h.agent->queueTasks(many);  // n17 now fits; the others were seen already
  // 36 = the 34 above plus n17 running and done, which fit once the queue drained.
  ASSERT_TRUE(eventually([&] { return h.reports().size() >= 36; }));
  std::this_thread::sleep_for(100ms);
  auto r = h.reports();
  EXPECT_EQ(r.size(), 36u);
  EXPECT_EQ(r.back(), "n17 done security score 70/100");
}

TEST(Tasks, RefusedReportsAndFailedScans) {
  Harness h;
  h.reportStatus = 404;
  std::atomic<int> n{0};
  h.agent->setScanFn([&](const base::Context&) -> base::Result<posture::Report> {
    // The first scan fails with a wrapped error and the second succeeds, so both outcomes are
    // reported while every report is refused.
    if (n++ == 0) return base::fail(base::Error::wrap("run collector", base::Error("signal: killed")));
    return report(55);
  });
  h.startRunner();
  h.agent->queueTasks({task(R"({"id":"a","kind":"scan"})"), task(R"({"id":"b","kind":"scan"})")});
  ASSERT_TRUE(eventually([&] { return h.reports().size() >= 4; }));
  auto lines = h.log.lines();
  EXPECT_THAT(lines, Contains("scan: run collector: signal: killed"));
  EXPECT_THAT(lines, Contains("tasks: scan failed: run collector: signal: killed"));
  EXPECT_THAT(lines, Contains(HasSubstr("tasks: report a: HTTP 404")));
  EXPECT_THAT(lines, Contains("tasks: scan done: security score 55/100"));
  // Each report was sent once: none is retried.
  EXPECT_THAT(h.reports(), ElementsAre("a running", "a failed run collector: signal: killed", "b running",
                                       "b done security score 55/100"));
}

}  // namespace
}  // namespace merivane::agent
