// A patch task end to end: the development coordination server queues a
// "patch" for a running agent on Linux, the apt engine upgrades a package of
// our own from a local repository, and the server receives the task's
// reports and the patch report.
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "coord/server.h"
#include "coord/store.h"
#include "devserver_test.h"
#include "patch/apt.h"
#include "patch/aptrepo_test.h"
#include "wg/memory.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using agent::testing::LogLines;
using agent::testing::TempDir;

using agent::devserver::control;
using agent::devserver::eventually;
using agent::devserver::TasksView;

TEST(PatchTask, EndToEndWithApt) {
  if (!patch::testing::LocalAptRepo::usable()) GTEST_SKIP() << "needs root, dpkg-deb and apt-get";
  patch::testing::LocalAptRepo repo;
  ASSERT_EQ(repo.installed(), "1.0");

  auto srv = agent::devserver::startServer("patch-test-key");
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  // Security updates only, every day: the package's suite is a security one.
  auto pol = control(**srv, "PUT", "/control/networks/default/policies",
                     R"({"scan":null,"backup":null,"patch":{"enabled":true,"scope":"security","apps":false,)"
                     R"("window":{"days":[0,1,2,3,4,5,6],"start":"02:00","hours":3},"restart":"never"}})");
  ASSERT_EQ(pol.status, 200) << pol.body;

  TempDir dir;
  LogLines log;
  auto c = agent::devserver::agentConfig(**srv, "patch-test-key", dir.path(), "patched", log);
  c.PatchEngine = std::make_shared<patch::aptEngine>(patch::AptEnv{nullptr, repo.options(), true, [] { return false; }});
  auto a = agent::New(std::move(c));
  agent::devserver::healthyScan(*a);
  agent::devserver::Running running(*a);
  auto dump = [&] { return agent::devserver::dump(log); };
  ASSERT_TRUE(eventually([&] { return a->Ready().done(); }, 30s)) << dump();

  std::string device = a->store().read([](const agent::nodeState& s) { return s.deviceID; });
  auto q = control(**srv, "POST", "/control/devices/" + device + "/tasks", R"({"id":"patch-1","kind":"patch"})");
  ASSERT_EQ(q.status, 200) << q.body;

  TasksView tv;
  ASSERT_TRUE(eventually(
      [&] {
        auto t = control(**srv, "GET", "/control/devices/" + device + "/tasks");
        tv = base::rec::fromJSON<TasksView>(t.body).value_or(TasksView{});
        return tv.reports.size() >= 2;
      },
      180s))
      << dump();
  ASSERT_EQ(tv.reports.size(), 2u);
  EXPECT_EQ(tv.reports[0].state, "running");
  EXPECT_EQ(tv.reports[1].state, "done") << tv.reports[1].detail;
  EXPECT_EQ(tv.reports[1].detail, "1 update(s) installed");
  EXPECT_EQ(repo.installed(), "2.0");

  // The report on the server names the package.
  auto p = control(**srv, "GET", "/control/devices/" + device + "/patch");
  ASSERT_EQ(p.status, 200) << p.body;
  auto reps = boost::json::parse(p.body).at("reports").as_array();
  ASSERT_EQ(reps.size(), 1u);
  patch::PatchReport got;
  ASSERT_TRUE(base::rec::fromValue(reps[0], got).has_value());
  EXPECT_EQ(got.Trigger, "now");
  ASSERT_EQ(got.Installed.size(), 1u);
  EXPECT_EQ(got.Installed[0].ID, repo.package());
  EXPECT_EQ(got.Installed[0].Title, repo.package() + " 1.0 -> 2.0");
  EXPECT_EQ(got.Remaining, 0);
  EXPECT_FALSE(got.RestartPending);
  // And the agent keeps it as its last run.
  ASSERT_TRUE(a->lastPatch().has_value());
  EXPECT_EQ(a->lastPatch()->Installed.size(), 1u);

  auto lines = log.lines();
  EXPECT_THAT(lines, ::testing::Contains("tasks: patch requested by an administrator (patch-1)"));
  EXPECT_THAT(lines, ::testing::Contains("patch: installing 1 update(s)"));
  EXPECT_THAT(lines, ::testing::Contains("tasks: patch done: 1 update(s) installed"));
  std::cout << "agent log:\n" << dump();
}

}  // namespace
}  // namespace merivane
