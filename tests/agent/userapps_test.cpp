// The users' apps end to end: a running agent against the development
// coordination server runs a full patch run on request over its local API,
// which opens the users' pass; a tray (this test, over HTTP) gets its job,
// posts its user's updates, and the patch report sent again reaches the
// server with them.
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "coord/server.h"
#include "coord/store.h"
#include "devserver_test.h"
#include "http/client.h"
#include "wg/memory.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using agent::testing::LogLines;
using agent::testing::TempDir;
using agent::devserver::control;
using agent::devserver::eventually;
using ::testing::Contains;
using ::testing::Field;
using ::testing::Not;

// One app update pending until installed.
class AppEngine : public patch::Engine {
 public:
  // Install and Pending both take mu, so the list the agent reads and the clearing done by an
  // install never interleave.
  std::mutex mu;
  // One app update, built from four values in patch::Update's order. The test later expects it in
  // the report's Installed list with an empty user and no error.
  std::vector<patch::Update> pending{{"Notepad++ 8.6 -> 8.7", "Notepad++.Notepad++", "app", false}};

  // Reports every update it is given as installed, built with itemOf, and never fails. It then
  // empties pending, so any later Pending call finds nothing left to install.
  patch::Result Install(const base::Context&, const patch::PatchPolicy&, const std::vector<patch::Update>& us) override {
    patch::Result r;
    for (const auto& u : us) r.Installed.push_back(patch::itemOf(u));
    std::lock_guard lk(mu);
    pending.clear();
    return r;
  }
  base::Result<std::vector<patch::Update>> Pending(const base::Context&, const patch::PatchPolicy&) override {
    std::lock_guard lk(mu);
    return pending;
  }
  // Restart does nothing and RestartPending is always false, so a run never waits on a reboot.
  base::Status Restart(const base::Context&, std::chrono::seconds, const std::string&) override { return {}; }
  bool RestartPending(const base::Context&) override { return false; }
};

TEST(UserAppsEndToEnd, TrayResultsReachTheServer) {
  auto srv = agent::devserver::startServer("userapps-test-key");
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  // Patching is on with apps included and Zoom.Zoom excluded; the tray's job must hand that
  // exclusion on. The window covers every day of the week, from 02:00 for three hours.
  auto pol = control(**srv, "PUT", "/control/networks/default/policies",
                     R"({"scan":null,"backup":null,"patch":{"enabled":true,"scope":"security","apps":true,)"
                     R"("exclude_apps":["Zoom.Zoom"],"window":{"days":[0,1,2,3,4,5,6],"start":"02:00","hours":3},)"
                     R"("restart":"never"}})");
  ASSERT_EQ(pol.status, 200) << pol.body;

  TempDir dir;
  LogLines log;
  auto c = agent::devserver::agentConfig(**srv, "userapps-test-key", dir.path(), "desk", log);
  // Port 0 lets the system choose a port. The test reads the actual address back from statusAddr
  // once it is non-empty.
  c.StatusAddr = "127.0.0.1:0";
  // The agent patches through AppEngine, so no real installer runs.
  c.PatchEngine = std::make_shared<AppEngine>();
  auto a = agent::New(std::move(c));
  agent::devserver::healthyScan(*a);
  agent::devserver::Running running(*a);
  auto dump = [&] { return agent::devserver::dump(log); };
  // The api lambda builds its URLs from statusAddr, so both readiness and a bound address are
  // needed before the first call.
  ASSERT_TRUE(eventually([&] { return a->Ready().done() && !a->statusAddr().empty(); }, 30s)) << dump();

  http::Client client;
  auto api = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.url = "http://" + a->statusAddr() + target;
    req.header.set("X-Merivane", "1");
    req.body = body;
    auto r = client.send(req, base::Context::background().withTimeout(60s));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    // If the send fails, the lambda returns the pair (0, empty body), so the caller's status
    // assertion fails instead of reading an absent response.
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  std::string device = a->store().read([](const agent::nodeState& s) { return s.deviceID; });
  // Fetches this device's patch reports from the server. A non-200 answer gives an empty list,
  // which keeps eventually polling. A report that does not parse is dropped from the list.
  auto reports = [&] {
    std::vector<patch::PatchReport> out;
    auto p = control(**srv, "GET", "/control/devices/" + device + "/patch");
    if (p.status != 200) return out;
    boost::json::value all = boost::json::parse(p.body);
    for (const auto& v : all.at("reports").as_array()) {
      patch::PatchReport r;
      if (base::rec::fromValue(v, r)) out.push_back(r);
    }
    return out;
  };

  // Before any run the tray has nothing to do.
  auto before = api("GET", "/tray/user-apps?session=1&user=ann");
  ASSERT_EQ(before.first, 200);
  // With no run yet, the job parses but is not due.
  EXPECT_FALSE(base::rec::fromJSON<userapps::UserAppsJob>(before.second).value().Due);

  // The patch command's request: a full run, which opens the pass.
  auto ran = api("POST", "/patch/run", "{}");
  ASSERT_EQ(ran.first, 200) << ran.second << dump();
  // The first report proves the run finished. Only after it does the tray ask for its job, which
  // the run has now opened.
  ASSERT_TRUE(eventually([&] { return reports().size() == 1; }, 30s)) << dump();

  auto got = api("GET", "/tray/user-apps?session=1&user=ann");
  ASSERT_EQ(got.first, 200) << got.second;
  auto job = base::rec::fromJSON<userapps::UserAppsJob>(got.second);
  ASSERT_TRUE(job.has_value()) << got.second;
  EXPECT_TRUE(job->Due);
  EXPECT_FALSE(job->Period.empty());
  EXPECT_THAT(job->ExcludeApps, ::testing::ElementsAre("Zoom.Zoom"));

  // Echoes the job's period and sends three items: Slack installed, Zoom (which the policy
  // excludes), and Discord with an error and needs_user set. done:true closes ann's part of this
  // pass.
  std::string post = R"({"session":"1","user":"ann","period":")" + job->Period +
                     R"(","items":[{"title":"Slack 4.36 -> 4.38","id":"SlackTechnologies.Slack"},)"
                     R"({"title":"Zoom 6.0","id":"Zoom.Zoom"},)"
                     R"({"title":"Discord","id":"Discord.Discord","error":"close Discord first","needs_user":true}],)"
                     R"("done":true})";
  auto posted = api("POST", "/tray/user-apps", post);
  // The local API accepts the tray's results with 204 and no body.
  EXPECT_EQ(posted.first, 204) << posted.second;

  // The report sent again arrives as a second entry, and it now carries the tray's items.
  ASSERT_TRUE(eventually([&] { return reports().size() == 2; }, 30s)) << dump();
  patch::PatchReport resent = reports().back();
  using Item = patch::PatchItem;
  // PatchItem fields in order: title, ID, kind, error, user, and a flag. The engine's own update
  // has no user, while the tray's items are tagged with "ann".
  EXPECT_THAT(resent.Installed, Contains(Item{"Notepad++ 8.6 -> 8.7", "Notepad++.Notepad++", "app", "", "", false}));
  EXPECT_THAT(resent.Installed, Contains(Item{"Slack 4.36 -> 4.38", "SlackTechnologies.Slack", "app", "", "ann", false}));
  EXPECT_THAT(resent.NeedsUser, Contains(Item{"Discord", "Discord.Discord", "app", "close Discord first", "ann", false}));
  // Zoom.Zoom was posted by the tray but is left out of Installed, matching the policy's
  // exclude_apps.
  EXPECT_THAT(resent.Installed, Not(Contains(Field(&Item::ID, "Zoom.Zoom"))));

  // This user is done with this pass; another user is still due.
  auto after = base::rec::fromJSON<userapps::UserAppsJob>(api("GET", "/tray/user-apps?session=1&user=ann").second);
  EXPECT_FALSE(after.value().Due);
  // Done is tracked per session and user: bob in session 2 has not posted, so the same pass is
  // still due for him.
  auto other = base::rec::fromJSON<userapps::UserAppsJob>(api("GET", "/tray/user-apps?session=2&user=bob").second);
  EXPECT_TRUE(other.value().Due);
}

}  // namespace
}  // namespace merivane
