// A scan task end to end: the development coordination server queues a
// "scan" for a running agent, the agent reports it running, scans this
// machine with the real collector, uploads the report and reports the task
// done with the score; the server has both.
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "coord/server.h"
#include "coord/store.h"
#include "devserver_test.h"
#include "wg/memory.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using agent::testing::LogLines;
using agent::testing::TempDir;

using agent::devserver::control;
using agent::devserver::eventually;
using agent::devserver::TasksView;

TEST(ScanTask, EndToEnd) {
  auto srv = agent::devserver::startServer("tasks-test-key");
  ASSERT_TRUE(srv.has_value()) << srv.error().message();

  TempDir dir;
  LogLines log;
  auto c = agent::devserver::agentConfig(**srv, "tasks-test-key", dir.path(), "scanned", log);
  auto a = agent::New(std::move(c));
  agent::devserver::Running running(*a);
  auto dump = [&] { return agent::devserver::dump(log); };
  ASSERT_TRUE(eventually([&] { return a->Ready().done(); }, 30s)) << dump();

  std::string device = a->store().read([](const agent::nodeState& s) { return s.deviceID; });
  auto q = control(**srv, "POST", "/control/devices/" + device + "/tasks", R"({"id":"scan-1","kind":"scan"})");
  ASSERT_EQ(q.status, 200) << q.body;

  TasksView tv;
  ASSERT_TRUE(eventually(
      [&] {
        auto t = control(**srv, "GET", "/control/devices/" + device + "/tasks");
        tv = base::rec::fromJSON<TasksView>(t.body).value_or(TasksView{});
        return tv.reports.size() >= 2;
      },
      120s))
      << dump();
  ASSERT_EQ(tv.reports.size(), 2u);
  EXPECT_EQ(tv.reports[0].task_id, "scan-1");
  EXPECT_EQ(tv.reports[0].state, "running");
  EXPECT_EQ(tv.reports[1].state, "done") << tv.reports[1].detail;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(tv.reports[1].detail, m, std::regex("security score ([0-9]+)/100")))
      << tv.reports[1].detail;
  int score = std::stoi(m[1]);
  EXPECT_EQ(a->securityScore(), score);

  // The report itself is on the server, with the same score.
  auto p = control(**srv, "GET", "/control/devices/" + device + "/posture");
  ASSERT_EQ(p.status, 200) << p.body;
  auto pv = boost::json::parse(p.body);
  const auto& rep = pv.at("report").as_object();
  EXPECT_EQ(rep.at("score").as_int64(), score);
  EXPECT_EQ(rep.at("os").as_string(), "linux");
  EXPECT_FALSE(rep.at("findings").as_array().empty());

  auto lines = log.lines();
  EXPECT_THAT(lines, ::testing::Contains("tasks: scan requested by an administrator (scan-1)"));
  EXPECT_THAT(lines, ::testing::Contains("tasks: scan done: security score " + std::to_string(score) + "/100"));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("scan: security score " + std::to_string(score) + "/100 (")));
  std::cout << "agent log:\n" << dump();
}

}  // namespace
}  // namespace merivane
