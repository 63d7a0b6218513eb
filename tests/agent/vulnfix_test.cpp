// Vulnerable-package tasks end to end: the development coordination server
// queues a "vulnfix" task with three packages for a running agent on Linux;
// the program is upgraded by the apt engine from a local repository, the
// Python library with pip in a virtual environment, and the third has no
// update. A "fix" task for a check this device doesn't have fails.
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
#include "patch/pyvenv_test.h"
#include "wg/memory.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using agent::testing::LogLines;
using agent::testing::TempDir;

using agent::devserver::control;
using agent::devserver::eventually;
using agent::devserver::TasksView;

TEST(VulnFixTask, EndToEnd) {
  // The local apt repository needs root, dpkg-deb and apt-get; without them the whole test is
  // skipped.
  if (!patch::testing::LocalAptRepo::usable()) GTEST_SKIP() << "needs root, dpkg-deb and apt-get";
  patch::testing::TinyVenv venv;
  if (!venv.skip.empty()) GTEST_SKIP() << venv.skip;
  patch::testing::LocalAptRepo repo;
  // The repository package starts at 1.0, so the later check for 2.0 proves that apt upgraded it.
  ASSERT_EQ(repo.installed(), "1.0");

  auto srv = agent::devserver::startServer("vulnfix-test-key");
  ASSERT_TRUE(srv.has_value()) << srv.error().message();

  TempDir dir;
  LogLines log;
  auto c = agent::devserver::agentConfig(**srv, "vulnfix-test-key", dir.path(), "vulnerable", log);
  // The engine is the real aptEngine pointed at the local repository's options. Its other AptEnv
  // values are nullptr, true and a callback that always returns false.
  c.PatchEngine = std::make_shared<patch::aptEngine>(patch::AptEnv{nullptr, repo.options(), true, [] { return false; }});
  auto a = agent::New(std::move(c));
  agent::devserver::healthyScan(*a);
  patch::PipEnv pe;
  pe.index = venv.index();
  // pip installs from the venv's own index, which offers merivane-tiny 2.0.
  a->setPipEnv(pe);
  std::atomic<int> siemRestarts{0};
  // Counts the agent's SIEM restart calls. Exactly one is expected after the task.
  a->setSiemRestart([&] { siemRestarts++; });
  agent::devserver::Running running(*a);
  auto dump = [&] { return agent::devserver::dump(log); };
  ASSERT_TRUE(eventually([&] { return a->Ready().done(); }, 30s)) << dump();

  std::string device = a->store().read([](const agent::nodeState& s) { return s.deviceID; });
  // Three packages: the repository's apt package (1.0 to 2.0), a pypi package located by its
  // metadata path with a CVE list, and a name with no installed version and only a condition.
  boost::json::object task{{"id", "vulnfix-1"}, {"kind", "vulnfix"}};
  task["packages"] = boost::json::array{
      boost::json::object{{"name", repo.package()}, {"version", "1.0"}, {"fixed", "2.0"}, {"severity", "high"}},
      boost::json::object{{"name", "merivane-tiny"}, {"version", "1.0"}, {"fixed", "2.0"}, {"type", "pypi"},
                          {"path", venv.metadata("1.0")}, {"cves", boost::json::array{"CVE-2026-0001"}}},
      boost::json::object{{"name", "Nothing Installed Here"}, {"fixed", "1.2"}, {"condition", "Package less than 1.2"}},
  };
  auto q = control(**srv, "POST", "/control/devices/" + device + "/tasks", boost::json::serialize(task));
  ASSERT_EQ(q.status, 200) << q.body;
  // A fix task naming a check that this device does not have.
  q = control(**srv, "POST", "/control/devices/" + device + "/tasks",
              R"({"id":"fix-1","kind":"fix","filter":"no-such-check"})");
  ASSERT_EQ(q.status, 200) << q.body;

  TasksView tv;
  ASSERT_TRUE(eventually(
      [&] {
        auto t = control(**srv, "GET", "/control/devices/" + device + "/tasks");
        tv = base::rec::fromJSON<TasksView>(t.body).value_or(TasksView{});
        // Waits for at least four task reports, allowing up to 240 seconds for the real apt and
        // pip work.
        return tv.reports.size() >= 4;
      },
      240s))
      << dump();
  // Only reports 0, 1 and 3 are checked; report 3 belongs to fix-1.
  ASSERT_EQ(tv.reports.size(), 4u);
  EXPECT_EQ(tv.reports[0].task_id, "vulnfix-1");
  EXPECT_EQ(tv.reports[0].state, "running");
  EXPECT_EQ(tv.reports[1].task_id, "vulnfix-1");
  EXPECT_EQ(tv.reports[1].state, "done") << tv.reports[1].detail;
  // The done detail counts 2 of 3. It names merivane-tiny before the apt package, then explains
  // the package without an update, with its fixed version 1.2.
  EXPECT_EQ(tv.reports[1].detail,
            "2 of 3 vulnerable package(s) updated: merivane-tiny, " + repo.package() +
                "; no update available yet: Nothing Installed Here (fixed in 1.2, which its update source doesn't "
                "offer yet: update it from inside the app or its website)");
  EXPECT_EQ(tv.reports[3].task_id, "fix-1");
  EXPECT_EQ(tv.reports[3].state, "failed");
  EXPECT_EQ(tv.reports[3].detail, "this device has no check \"no-such-check\"");

  EXPECT_EQ(repo.installed(), "2.0");
  EXPECT_TRUE(venv.has("2.0"));
  EXPECT_FALSE(venv.has("1.0"));
  // One restart for the whole task, even though two packages were upgraded.
  EXPECT_EQ(siemRestarts.load(), 1);
  auto lines = log.lines();
  EXPECT_THAT(lines, ::testing::Contains("tasks: vulnfix requested by an administrator (vulnfix-1)"));
  EXPECT_THAT(lines, ::testing::Contains("vulnfix: upgrading the Python package merivane-tiny 2.0 (" +
                                         venv.metadata("1.0") + ")"));
  // Prints the agent log even when the test passes.
  std::cout << "agent log:\n" << dump();
}

}  // namespace
}  // namespace merivane
