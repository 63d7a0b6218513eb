// Patching in the agent on a manual clock: the schedule's minute, the
// bookkeeping of full and interrupted runs, report uploads, restarts by the
// rules, postponements, and the boot-time retry of apps that were in use.
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "agent/status.h"
#include "agent/statusapi.h"
#include "http/client.h"
#include "platform/netif.h"

namespace merivane::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoord;
using testing::jsonAnswer;
using testing::LogLines;
using testing::TempDir;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;

// Polls cond every 10 ms until it holds, returning false once the limit has passed without it; the
// tests use it for work the agent finishes on another thread, such as the boot retry, re-sent
// reports and SIEM restarts.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Parses an RFC 3339 text to a UTC time; the text must parse, since the result is unwrapped with
// value().
base::Time at(const char* s) { return base::parseRFC3339(s).value().utc(); }

// Fake patch engine that records every call under mu, so tests can read what the agent asked for
// and script what each call returns.
class Engine : public patch::Engine {
 public:
  std::mutex mu;
  // One pending OS update; the default Install clears this list, so a later run finds nothing
  // unless a test refills it.
  std::vector<patch::Update> pending{{"Cumulative (KB1)", "KB1", "os", true}};
  // When set, this hook's result replaces the default Install entirely, and pending is then left
  // as it was.
  std::function<patch::Result(const base::Context&, const std::vector<patch::Update>&)> install;
  // Reported as RestartPending in the default Install result; restartKeys is what the later
  // RestartPending query answers.
  bool restartNeeded = false;
  bool restartKeys = false;
  // Counts Pending calls, which tells a tick that looked for updates from a quiet one.
  int lists = 0;
  // The update IDs of each Install call, in call order; restarts holds the delay of each Restart
  // call.
  std::vector<std::vector<std::string>> installs;
  std::vector<std::chrono::seconds> restarts;

  patch::Result Install(const base::Context& ctx, const patch::PatchPolicy&, const std::vector<patch::Update>& us) override {
    // The hook is copied under the lock and called after it is released, so a hook that blocks (as
    // in OneRunAtATime) does not hold mu while the test reads these fields.
    std::function<patch::Result(const base::Context&, const std::vector<patch::Update>&)> f;
    {
      std::lock_guard lk(mu);
      std::vector<std::string> ids;
      for (const auto& u : us) ids.push_back(u.ID);
      installs.push_back(ids);
      f = install;
    }
    if (f) return f(ctx, us);
    patch::Result r;
    for (const auto& u : us) r.Installed.push_back(patch::itemOf(u));
    r.RestartPending = restartNeeded;
    // A second, separate lock: the first guard's scope has ended, and pending is only cleared when
    // no hook ran.
    std::lock_guard lk(mu);
    pending.clear();
    return r;
  }
  base::Result<std::vector<patch::Update>> Pending(const base::Context&, const patch::PatchPolicy&) override {
    std::lock_guard lk(mu);
    lists++;
    return pending;
  }
  base::Status Restart(const base::Context&, std::chrono::seconds d, const std::string&) override {
    std::lock_guard lk(mu);
    restarts.push_back(d);
    return {};
  }
  bool RestartPending(const base::Context&) override {
    std::lock_guard lk(mu);
    return restartKeys;
  }
};

// A policy for the security scope with apps, a window on days 2 and 4 starting at 02:00 that the
// tray test shows ending at 05:00, and automatic restarts.
proto::NetMap mapWith(bool enabled) {
  proto::NetMap nm;
  nm.patch.enabled = enabled;
  nm.patch.scope = "security";
  nm.patch.apps = true;
  nm.patch.window = proto::PatchWindow{{2, 4}, "02:00", 3};  // Tuesday and Thursday
  nm.patch.restart = "auto";
  return nm;
}

// A fake coordination server that accepts patch reports and posture, plus an agent with its state
// in a temporary directory, the fake engine, a manual clock and a scripted boot time.
struct Harness {
  FakeCoord coord;
  TempDir dir;
  LogLines log;
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  // The clock starts one minute before the Tuesday window opens, so a test reaches the window with
  // a single one-minute advance.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at("2026-12-15T01:59:00Z"));
  std::unique_ptr<Agent> agent;
  // What the agent's boot-time hook returns; tests reassign it to stand for the computer having
  // started again.
  base::Result<base::Time> boot = at("2026-12-01T00:00:00Z");

  // Ignoring local servers by default keeps the fake coordination server on loopback from making
  // the agent count as a server host; passing false shows that case.
  explicit Harness(bool ignoreLocalServers = true) {
    coord.on("POST", "/api/v1/patch-report", [](const http::ServerRequest&) { return jsonAnswer(200, "{}"); });
    coord.on("POST", "/api/v1/posture", [](const http::ServerRequest&) { return jsonAnswer(200, "{}"); });
    coord.start();
    Config c;
    c.CoordURL = coord.url();
    c.StateDir = dir.path();
    c.Hostname = "laptop";
    c.Logf = log.logf();
    c.PatchEngine = engine;
    c.IgnoreLocalServers = ignoreLocalServers;
    // The agent is built before the clock, zone, boot time and scan hooks are installed, so every
    // ticking call must come after these setters.
    agent = New(std::move(c));
    // Loads the key from the state directory or creates one; the boot-retry test builds a second
    // agent on the same directory.
    EXPECT_TRUE(agent->store().loadOrCreateKey().has_value());
    agent->setClock(clock);
    // A UTC zone makes the window times match the UTC times given to the manual clock.
    agent->setPatchZone(patch::utcZone());
    agent->setBootTime([this] { return boot; });
    // The posture scan returns an empty report, so no real scanning runs during a patch tick.
    agent->setScanFn([](const base::Context&) -> base::Result<posture::Report> { return posture::Report{}; });
    agent->setNetmapForTests(mapWith(true));
  }
  base::Time now() { return clock->now(); }
  // Hands the current manual time to the agent explicitly; ctx lets a test cancel a run while it
  // is in progress.
  void tick(const proto::NetMap& nm, const base::Context& ctx = base::Context::background()) {
    agent->patchTick(ctx, nm, now());
  }
  // Reads the whole state.json; a missing file yields an empty string because the failed stream
  // gives an empty range.
  std::string stateFile() {
    std::ifstream in(std::filesystem::path(dir.path()) / "state.json");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Decodes each body posted to the report route in arrival order; every body must decode.
  std::vector<patch::PatchReport> reports() {
    std::vector<patch::PatchReport> out;
    for (const auto& s : coord.seen("/api/v1/patch-report")) out.push_back(base::rec::fromJSON<patch::PatchReport>(s.body).value());
    return out;
  }
};

TEST(AgentPatch, WindowRunOncePerWindowAndQuietMinutes) {
  Harness h;
  proto::NetMap nm = mapWith(true);
  // At 01:59 the window is still closed, so only the time the policy was first seen enabled is
  // recorded.
  h.tick(nm);  // 01:59: not yet; the policy is seen enabled from now
  EXPECT_EQ(h.engine->lists, 0);
  EXPECT_EQ(h.agent->patchHistory().Since, h.now());

  // A quiet minute starts nothing and writes nothing.
  std::string before = h.stateFile();
  h.clock->advance(30s);
  h.tick(nm);
  EXPECT_EQ(h.stateFile(), before);
  EXPECT_EQ(h.engine->lists, 0);

  // At 02:00 the Tuesday window has opened, so exactly one run lists and installs KB1.
  h.clock->advance(30s);  // 02:00
  h.tick(nm);
  EXPECT_THAT(h.engine->installs, ElementsAre(ElementsAre("KB1")));
  auto reps = h.reports();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].Trigger, "window");
  EXPECT_EQ(reps[0].Installed.size(), 1u);
  patch::History hist = h.agent->patchHistory();
  EXPECT_EQ(hist.LastRun, at("2026-12-15T02:00:00Z"));
  EXPECT_EQ(hist.LastSuccess, at("2026-12-15T02:00:00Z"));
  ASSERT_TRUE(h.agent->lastPatch().has_value());
  EXPECT_EQ(h.agent->lastPatch()->Trigger, "window");
  EXPECT_THAT(h.log.lines(), Contains("patch: 1 installed, 0 failed, 0 need the user, 0 remaining, restart needed: false"));

  // Not again in the same window, nor outside one; again on Thursday.
  for (std::chrono::minutes step : {1min, std::chrono::minutes(2h), std::chrono::minutes(24h)}) {
    h.clock->advance(step);
    h.tick(nm);
  }
  EXPECT_EQ(h.engine->installs.size(), 1u);
  // The default Install emptied pending, so a fresh update gives Thursday's run something to
  // install.
  h.engine->pending = {{"Cumulative (KB2)", "KB2", "os", true}};
  // Advancing by the difference to an absolute time makes the clock land exactly on that time.
  h.clock->advance(at("2026-12-17T02:30:00Z").sub(h.now()));
  h.tick(nm);
  EXPECT_EQ(h.engine->installs.size(), 2u);

  // Turned off: Since is cleared, nothing runs in a window.
  proto::NetMap off = mapWith(false);
  // The next Tuesday at 02:30 lies inside a window, but the policy is now off.
  h.clock->advance(at("2026-12-22T02:30:00Z").sub(h.now()));
  h.tick(off);
  EXPECT_TRUE(h.agent->patchHistory().Since.isZero());
  EXPECT_EQ(h.engine->installs.size(), 2u);
}

TEST(AgentPatch, InterruptedRunIsDueAgainAndOverdue) {
  Harness h;
  proto::NetMap nm = mapWith(true);
  // The first tick records Since; the hook below cancels the very context that the next tick
  // passes in, so the run ends interrupted.
  h.tick(nm);  // Since = 01:59 Tuesday
  base::Context ctx = base::Context::background().withCancel();
  h.engine->install = [&](const base::Context&, const std::vector<patch::Update>&) {
    ctx.cancel();
    return patch::Result{};
  };
  h.clock->advance(1min);
  h.tick(nm, ctx);
  ASSERT_TRUE(h.agent->lastPatch().has_value());
  EXPECT_TRUE(h.agent->lastPatch()->Interrupted);
  // An interrupted run puts LastRun back to zero, so the same window counts as due again; the tick
  // at 02:06 runs a second install.
  EXPECT_TRUE(h.agent->patchHistory().LastRun.isZero());  // restored: due again
  h.engine->install = nullptr;
  h.clock->advance(5min);
  h.tick(nm);
  EXPECT_EQ(h.engine->installs.size(), 2u);
  EXPECT_EQ(h.reports().back().Trigger, "window");

  // Off during every window for more than a week: overdue, then not again
  // for a day.
  h.engine->pending = {{"Cumulative (KB3)", "KB3", "os", true}};
  // Every install now fails, so no run succeeds and the overdue check keeps applying across the
  // later ticks.
  h.engine->install = [](const base::Context&, const std::vector<patch::Update>& us) {
    patch::Result r;
    r.Failed.push_back(patch::itemOf(us[0], "install failed 0x80240022"));
    return r;
  };
  // Eight days on, with no ticks in between, the Thursday and Tuesday windows have gone by without
  // a run, so the run happens outside any window and is marked overdue.
  h.clock->advance(at("2026-12-23T12:00:00Z").sub(h.now()));  // Wednesday, 8 days on
  h.tick(nm);
  EXPECT_EQ(h.reports().back().Trigger, "overdue");
  EXPECT_EQ(h.agent->patchHistory().LastOverdue, h.now());
  size_t runs = h.engine->installs.size();
  // 23 hours after the overdue run nothing starts; 25 hours after it one more run does, so overdue
  // runs are spaced more than 23 and at most 25 hours apart.
  h.clock->advance(23h);
  h.tick(nm);
  EXPECT_EQ(h.engine->installs.size(), runs);
  h.clock->advance(2h);
  h.tick(nm);
  EXPECT_EQ(h.engine->installs.size(), runs + 1);
}

TEST(AgentPatch, RestartRules) {
  Harness h;
  h.engine->restartNeeded = true;
  proto::NetMap nm = mapWith(true);
  h.clock->advance(1min);  // 02:00 Tuesday
  // Zero idle time on the console session means someone is working, so the agent asks instead of
  // restarting.
  h.agent->SetPresence("console", 0s);  // someone is working
  h.tick(nm);
  patch::RestartState rs = h.agent->restartState();
  EXPECT_TRUE(rs.Pending);
  EXPECT_EQ(rs.Since, h.now());
  EXPECT_TRUE(h.agent->restartAsk());
  EXPECT_EQ(h.agent->restartState().FirstAsked, h.now());
  EXPECT_TRUE(h.engine->restarts.empty());
  EXPECT_THAT(h.log.lines(), Contains("patch: asking the signed-in user when to restart to finish updates"));

  // Postponing: 23 hours after the first ask is fine, 25 is not.
  EXPECT_EQ(h.agent->DeferRestart(h.now().add(25h)).error().message(),
            "the restart can be postponed for at most 24 hours (until Wed 2:00 AM)");
  ASSERT_TRUE(h.agent->DeferRestart(h.now().add(23h)).has_value());
  EXPECT_FALSE(h.agent->restartAsk());
  EXPECT_EQ(h.agent->lastPatch()->RestartAt, h.now().add(23h));
  // Eleven minutes later the deferral time, 23 hours out, has not come, so no restart is made.
  h.clock->advance(11min);
  h.tick(nm);
  EXPECT_TRUE(h.engine->restarts.empty());
  // 23 h 11 min after the ask the deferral has passed, so the agent restarts with a 10-minute
  // delay and clears DeferredUntil.
  h.clock->advance(23h);
  h.tick(nm);
  EXPECT_THAT(h.engine->restarts, ElementsAre(10min));
  rs = h.agent->restartState();
  EXPECT_TRUE(rs.DeferredUntil.isZero());
  EXPECT_EQ(rs.LastAutoRestart, h.now());
  EXPECT_THAT(h.log.lines(), Contains("patch: restarting in 10m0s to finish installing updates"));

  // The computer came back and Windows no longer asks: all clear.
  h.boot = h.now().add(5min);
  h.engine->restartKeys = false;
  h.clock->advance(15min);
  h.tick(nm);
  EXPECT_FALSE(h.agent->restartState().Pending);
  EXPECT_FALSE(h.agent->lastPatch()->RestartPending);
}

TEST(AgentPatch, IdleUserAndNeverRestartingServers) {
  {
    Harness h;
    h.engine->restartNeeded = true;
    h.clock->advance(1min);
    // A user idle for 20 minutes gets an automatic restart with a 5-minute delay rather than a
    // question.
    h.agent->SetPresence("console", 20min);
    h.tick(mapWith(true));
    EXPECT_THAT(h.engine->restarts, ElementsAre(5min));
  }
  {
    // Marked no_restart in the map.
    Harness h;
    h.engine->restartNeeded = true;
    proto::NetMap nm = mapWith(true);
    // no_restart on this computer's own entry in the map suppresses the automatic restart.
    nm.self.no_restart = true;
    h.agent->setNetmapForTests(nm);
    h.clock->advance(1min);
    h.tick(nm);
    EXPECT_TRUE(h.engine->restarts.empty());
  }
  {
    // The coordination server runs on this computer (loopback).
    Harness h(false);
    h.engine->restartNeeded = true;
    h.clock->advance(1min);
    h.tick(mapWith(true));
    EXPECT_TRUE(h.engine->restarts.empty());
    EXPECT_THAT(h.log.lines(),
                Contains("patch: this computer runs an Merivane server, so it never restarts by itself to finish updates"));
    EXPECT_EQ(h.agent->RestartNow(base::Context::background()).error().message(),
              "this computer is set to never restart by itself for updates; restart it the usual way when it suits you");
  }
  // A fresh agent with no pending restart refuses RestartNow with a different text.
  Harness h;
  EXPECT_EQ(h.agent->RestartNow(base::Context::background()).error().message(), "no restart is needed");
}

// Which addresses of the map count as "a server of the network runs here".
// The agent's coordination server is someone else's address (nothing is
// sent to it); only the relays of the map differ from case to case.
TEST(AgentPatch, ServerDetectionByAddressAndName) {
  char host[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even if it is
  // cut short.
  gethostname(host, sizeof host - 1);
  // Whether this computer's own name resolves decides the expected answer for the last case, since
  // only a resolving name is counted.
  bool hostResolves = platform::lookupHost(host, 2s).has_value();
  struct Case {
    std::string relay;
    bool server;
  } cases[] = {
      {"192.0.2.7:3478", false},     // someone else's address
      {"[::1]:3478", true},          // loopback, IPv6
      {"127.0.0.2:3478", true},      // loopback, any of 127/8
      {"LocalHost:3478", true},      // the name, any letter case
      {std::string(host) + ":3478", hostResolves},  // this computer's own name, resolved
  };
  // Each case gets its own agent and state directory so nothing carries over between relay
  // addresses.
  for (const auto& c : cases) {
    TempDir dir;
    Config cfg;
    cfg.CoordURL = "https://192.0.2.1";
    cfg.StateDir = dir.path();
    cfg.Logf = base::Logf::discard();
    auto a = New(std::move(cfg));
    proto::NetMap nm = mapWith(true);
    nm.relays = {c.relay};
    EXPECT_EQ(a->hostsServer(base::Context::background(), nm, at("2026-12-15T02:00:00Z")), c.server) << c.relay;
  }
  // The lookup itself: a name from the hosts file, and a wait that ends.
  auto lo = platform::lookupHost("localhost", 2s);
  ASSERT_TRUE(lo.has_value()) << lo.error().message();
  EXPECT_THAT(*lo, Contains(AnyOf("127.0.0.1", "::1")));
}

TEST(AgentPatch, BootRetryOfAppsInUse) {
  Harness h;
  const char* kInUse = "OBS's files are in use: close the apps using the OBS virtual camera";
  h.engine->pending = {{"OBS Studio 30 -> 31", "OBSProject.OBSStudio", "app", false}};
  // The hook reports the app as needing the user because its files are in use, which puts its ID
  // on the boot-retry list.
  h.engine->install = [&](const base::Context&, const std::vector<patch::Update>& us) {
    patch::Result r;
    auto it = patch::itemOf(us[0], kInUse);
    it.NeedsUser = true;
    r.NeedsUser.push_back(it);
    return r;
  };
  patch::RunOptions o;
  o.Trigger = "now";
  ASSERT_TRUE(h.agent->RunPatch(base::Context::background(), o).has_value());
  EXPECT_THAT(h.agent->bootRetryApps(), ElementsAre("OBSProject.OBSStudio"));

  // A new agent on the same state, 5 minutes after the computer started.
  h.engine->install = nullptr;
  // A second agent on the first agent's state directory and engine, with the second harness's
  // clock and coordination server, stands for the agent starting again.
  Harness after;
  after.engine = h.engine;
  Config c = after.agent->config();
  c.StateDir = h.dir.path();
  c.PatchEngine = h.engine;
  after.agent = New(c);
  ASSERT_TRUE(after.agent->store().loadOrCreateKey().has_value());
  after.agent->setClock(after.clock);
  after.agent->setPatchZone(patch::utcZone());
  // A boot five minutes before now makes this the first tick just after the computer started,
  // which starts the retry of the listed apps.
  after.boot = after.now().add(-5min);
  after.agent->setBootTime([&] { return after.boot; });
  after.agent->setScanFn([](const base::Context&) -> base::Result<posture::Report> { return posture::Report{}; });
  after.agent->setNetmapForTests(mapWith(true));
  after.tick(mapWith(true));
  // The retry runs in the background, so the test waits for the list to empty before checking what
  // was installed.
  ASSERT_TRUE(eventually([&] { return after.agent->bootRetryApps().empty(); }));
  EXPECT_THAT(h.engine->installs.back(), ElementsAre("OBSProject.OBSStudio"));
  size_t n = h.engine->installs.size();
  after.clock->advance(1min);
  after.tick(mapWith(true));
  // A short sleep gives any stray second retry time to start before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.engine->installs.size(), n);  // once
  EXPECT_THAT(after.log.lines(),
              Contains("patch: the computer just started: installing 1 app update(s) that were blocked by files in use"));
}

TEST(AgentPatch, OneRunAtATime) {
  Harness h;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // The hook signals that the run has begun, then blocks until released, keeping the first run in
  // progress.
  h.engine->install = [&](const base::Context&, const std::vector<patch::Update>&) {
    entered.set_value();
    released.wait();
    return patch::Result{};
  };
  patch::RunOptions o;
  o.Trigger = "now";
  auto first = std::async(std::launch::async, [&] { return h.agent->RunPatch(base::Context::background(), o); });
  entered.get_future().wait();
  // While the first run holds the engine, a second RunPatch is refused at once instead of waiting.
  EXPECT_EQ(h.agent->RunPatch(base::Context::background(), o).error().message(), "a patch run is already running");
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
}

// The routes of the local API for the patch command and the tray, through
// real HTTP on loopback.
TEST(AgentPatch, LocalRoutes) {
  Harness h;
  h.engine->restartNeeded = true;
  h.engine->pending = {{"Cumulative (KB1)", "KB1", "os", true}, {"Defender (KB2)", "KB2", "os", true}};
  base::Context run = base::Context::background().withCancel();
  statusServer s("127.0.0.1:0", base::Logf::discard());
  h.agent->patchAPI(s, run);
  ASSERT_TRUE(s.listen().has_value());
  http::Client client;
  // Posts with or without the agent's marker header; a transport failure yields status 0 and an
  // empty body, so the comparisons fail instead of dereferencing an empty result.
  auto post = [&](const std::string& path, const std::string& body, bool header = true) {
    http::Request req;
    req.method = "POST";
    req.url = "http://" + s.addr() + path;
    if (header) req.header.set("X-Merivane", "1");
    req.body = body;
    auto r = client.send(req, base::Context::background());
    EXPECT_TRUE(r.has_value());
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  auto rfc = [](base::Time t) { return base::formatRFC3339(t); };

  // Every route refuses a request without the marker header with 403 before looking at the body.
  for (const char* path : {"/patch/run", "/tray/presence", "/restart/now", "/restart/defer"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(post(path, "{}", false), std::make_pair(403, std::string("forbidden\n")));
  }
  const std::string presenceUsage = "send {\"idle_seconds\": n}\n";
  const std::string deferUsage = "send {\"until\": \"2026-10-18T02:00:00-04:00\"}\n";
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string answer;
  };
  const Case refused[] = {
      {"/patch/run", "[1]", 400, "bad request\n"},
      {"/patch/run", R"({"only":3})", 400, "bad request\n"},
      {"/tray/presence", "", 400, presenceUsage},
      {"/tray/presence", R"({"session":"s"})", 400, presenceUsage},
      {"/tray/presence", R"({"idle_seconds":-1})", 400, presenceUsage},
      {"/tray/presence", R"({"idle_seconds":"5"})", 400, presenceUsage},
      {"/tray/presence", R"({"idle_seconds":1.5})", 400, presenceUsage},
      {"/restart/defer", "{}", 400, deferUsage},
      {"/restart/defer", R"({"until":"tomorrow"})", 400, deferUsage},
      {"/restart/defer", R"({"until":")" + rfc(h.now().add(1h)) + "\"}", 400, "no restart is needed\n"},
      {"/restart/now", "", 409, "no restart is needed\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    EXPECT_EQ(post(c.path, c.body), std::make_pair(c.status, c.answer));
  }
  // No refused request may have started a run.
  EXPECT_TRUE(h.engine->installs.empty());

  // A run on request, limited to one update: its report comes back.
  auto ran = post("/patch/run", R"({"only":"defender"})");
  ASSERT_EQ(ran.first, 200) << ran.second;
  auto rep = base::rec::fromJSON<patch::PatchReport>(ran.second);
  ASSERT_TRUE(rep.has_value()) << rep.error().message();
  EXPECT_EQ(rep->Trigger, "now");
  ASSERT_EQ(rep->Installed.size(), 1u);
  EXPECT_EQ(rep->Installed[0].Title, "Defender (KB2)");
  EXPECT_TRUE(rep->RestartPending);
  EXPECT_THAT(h.engine->installs, ElementsAre(std::vector<std::string>{"KB2"}));

  // The status shows the pending restart and the limit for putting it off.
  StatusView v = h.agent->Status();
  EXPECT_TRUE(v.restart_pending);
  EXPECT_FALSE(v.restart_ask);
  // With a restart pending and no ask yet, the limit is 24 hours from now.
  EXPECT_EQ(v.restart_limit, h.now().add(24h));
  EXPECT_FALSE(v.restart_at.has_value());
  EXPECT_FALSE(v.patch.value.is_null());

  // The tray's presence.
  EXPECT_EQ(post("/tray/presence", R"({"idle_seconds":30,"session":"console"})").first, 204);
  EXPECT_EQ(h.agent->mostActive(h.now()).Idle, 30s);

  // Postponed within the day only.
  EXPECT_EQ(post("/restart/defer", R"({"until":")" + rfc(h.now().add(25h)) + "\"}"),
            std::make_pair(400, std::string("the restart can be postponed for at most 24 hours (until Wed 1:59 AM)\n")));
  EXPECT_EQ(post("/restart/defer", R"({"until":")" + rfc(h.now().add(2h)) + "\"}").first, 204);
  EXPECT_EQ(h.agent->Status().restart_at, h.now().add(2h));

  // And restarted at once.
  EXPECT_EQ(post("/restart/now", "").first, 204);
  EXPECT_THAT(h.engine->restarts, ElementsAre(10s));
  s.stop();
}

}  // namespace
}  // namespace merivane::agent

namespace merivane::agent {
namespace {

// The users' trays through real HTTP on loopback: the pass a scheduled run
// opens, the job, the outcomes posted back into the report that is sent
// again, and the refusals with their texts.
TEST(AgentPatch, TrayUserAppsRoutes) {
  Harness h;
  std::atomic<int> siemRestarts{0};
  // Counts the agent's SIEM restart calls, which the pip and Python-line outcomes trigger.
  h.agent->setSiemRestart([&] { siemRestarts++; });
  base::Context run = base::Context::background().withCancel();
  statusServer s("127.0.0.1:0", base::Logf::discard());
  h.agent->userAppsAPI(s, run);
  ASSERT_TRUE(s.listen().has_value());
  http::Client client;
  // Sends any method with or without the marker header; as above, a transport failure yields
  // status 0 and an empty body.
  auto send = [&](const std::string& method, const std::string& target, const std::string& body,
                  bool header = true) {
    http::Request req;
    req.method = method;
    req.url = "http://" + s.addr() + target;
    if (header) req.header.set("X-Merivane", "1");
    req.body = body;
    auto r = client.send(req, base::Context::background());
    EXPECT_TRUE(r.has_value());
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  // Reads the tray's job for a session and user; a body that does not decode gives an empty job.
  auto job = [&](const std::string& query) {
    auto [status, body] = send("GET", "/tray/user-apps?" + query, "");
    EXPECT_EQ(status, 200) << body;
    return base::rec::fromJSON<userapps::UserAppsJob>(body).value_or(userapps::UserAppsJob{});
  };
  auto answer = [](int status, std::string_view text) { return std::make_pair(status, std::string(text) + "\n"); };

  EXPECT_EQ(send("GET", "/tray/user-apps?session=1&user=ann", "", false), answer(403, "forbidden"));
  for (const char* path : {"/tray/user-apps", "/tray/user-pip", "/tray/user-pyline"}) {
    EXPECT_EQ(send("POST", path, "{}", false), answer(403, "forbidden")) << path;
  }
  // Before any scheduled run no pass is open, so the job is not due.
  EXPECT_FALSE(job("session=1&user=ann").Due);

  struct Case {
    const char* path;
    std::string body;
    std::pair<int, std::string> want;
  };
  const Case refused[] = {
      {"/tray/user-apps", "{}", answer(400, userapps::kAppsUsage)},
      {"/tray/user-apps", R"({"session":"1"})", answer(400, userapps::kAppsUsage)},
      {"/tray/user-apps", "[]", answer(400, userapps::kAppsUsage)},
      {"/tray/user-apps", R"({"session":"1","user":"ann","error":")" + std::string(300 << 10, 'x') + "\"}",
       answer(400, userapps::kAppsUsage)},
      {"/tray/user-apps", R"({"session":"1","user":"ann","period":"x","items":[{"title":"Git","id":"Git.Git"}]})",
       answer(409, userapps::kNotDueError)},
      {"/tray/user-pip", R"({"user":"ann","name":"pillow"})", answer(400, userapps::kPipUsage)},
      {"/tray/user-pip", R"({"user":"ann","name":"pillow","path":"/x/METADATA"})",
       answer(409, userapps::kPipNotWaiting)},
      {"/tray/user-pyline", R"({"user":"ann","new":"3.13"})", answer(400, userapps::kPyLineUsage)},
      {"/tray/user-pyline", R"({"user":"ann","old":"3.12","new":"3.13","summary":"s"})",
       answer(409, userapps::kPyLineNotWaiting)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 80));
    EXPECT_EQ(send("POST", c.path, c.body), c.want);
  }

  // A run limited with Only opens no pass; the scheduled run at 02:00 opens
  // one until its window ends at 05:00.
  patch::RunOptions only;
  only.Trigger = "now";
  only.Only = "nothing matches";
  ASSERT_TRUE(h.agent->RunPatch(base::Context::background(), only).has_value());
  EXPECT_TRUE(h.agent->userAppsPass().DueUntil.isZero());
  h.clock->advance(1min);
  h.tick(mapWith(true));
  ASSERT_EQ(h.reports().size(), 2u);
  EXPECT_EQ(h.agent->userAppsPass().DueUntil, at("2026-12-15T05:00:00Z"));

  h.agent->queueUserPip("pillow", "/home/ann/.py/site-packages/pillow-9.0.dist-info/METADATA", "10.3");
  h.agent->queueUserPip("numpy", "/home/ann/.py/site-packages/numpy-1.0.dist-info/METADATA", "");
  // Queued jobs reach the tray through the job: both pip entries, including the one with an empty
  // version, and the Python-line move.
  h.agent->queueUserPyLine("3.11", "3.12", "Python 3.11.4", {});
  userapps::UserAppsJob j = job("session=1&user=ann");
  EXPECT_TRUE(j.Due);
  EXPECT_EQ(j.Period, userapps::period(h.agent->userAppsPass()));
  EXPECT_EQ(j.IdleMinutes, 15);
  EXPECT_EQ(j.Pip.size(), 2u);
  EXPECT_THAT(j.PyLine, ElementsAre(patch::PyLineJob{"3.11", "3.12", "Python 3.11.4", {}}));

  // The tray's items go into the last report, which is sent again.
  std::string post = R"({"session":"1","user":"ann","period":")" + j.Period +
                     R"(","items":[{"title":"Slack 4.38","id":"SlackTechnologies.Slack"}],"done":true})";
  EXPECT_EQ(send("POST", "/tray/user-apps", post), std::make_pair(204, std::string()));
  ASSERT_TRUE(eventually([&] { return h.reports().size() == 3; })) << h.reports().size();
  EXPECT_THAT(h.reports().back().Installed,
              Contains(patch::PatchItem{"Slack 4.38", "SlackTechnologies.Slack", "app", "", "ann", false}));
  // The user name is matched regardless of letter case, so ANN is the same user and is done for
  // this pass; posting again is refused.
  EXPECT_FALSE(job("session=1&user=ANN").Due);  // done for this pass
  EXPECT_EQ(send("POST", "/tray/user-apps", post), answer(409, userapps::kNotDueError));

  // Pip jobs: out of the queue into the report; one SIEM restart for two
  // upgrades within 10 minutes.
  for (const char* lib : {"pillow-9.0", "numpy-1.0"}) {
    // Cuts each folder name at its first dash, so pillow-9.0 gives pillow and numpy-1.0 gives
    // numpy.
    std::string name = std::string(lib).substr(0, std::string(lib).find('-'));
    std::string body = R"({"user":"ann","name":")" + name + R"(","path":"/home/ann/.py/site-packages/)" + lib +
                       R"(.dist-info/METADATA"})";
    EXPECT_EQ(send("POST", "/tray/user-pip", body).first, 204) << body;
  }
  EXPECT_TRUE(h.agent->userPipJobs().empty());
  // Two upgrades in quick succession lead to a single SIEM restart.
  ASSERT_TRUE(eventually([&] { return siemRestarts.load() == 1; }));
  EXPECT_THAT(h.log.lines(), Contains("vulnfix: ann's tray upgraded the Python library pillow"));
  ASSERT_TRUE(eventually([&] {
    auto reps = h.reports();
    return reps.size() >= 5 && reps.back().Installed.size() == 4;
  }));
  EXPECT_EQ(h.reports().back().Installed.back().Title, "Python library numpy");

  // The Python-line move: once per user.
  std::string moved = R"({"user":"ann","old":"3.11","new":"3.12","summary":"Python 3.11 removed","removed":true})";
  EXPECT_EQ(send("POST", "/tray/user-pyline", moved).first, 204);
  EXPECT_EQ(send("POST", "/tray/user-pyline", moved), answer(409, userapps::kPyLineAlreadyDone));
  // Ann matches ann regardless of case, so she has no move left, while bob still has the queued
  // one.
  EXPECT_THAT(h.agent->pyLineFor("Ann"), ::testing::IsEmpty());
  EXPECT_EQ(h.agent->pyLineFor("bob").size(), 1u);
  EXPECT_THAT(h.log.lines(), Contains("vulnfix: ann's tray: Python 3.11 removed"));
  ASSERT_TRUE(eventually([&] { return siemRestarts.load() == 2; }));

  // All of it survives a restart of the agent: the state file holds it.
  std::string st = h.stateFile();
  EXPECT_THAT(st, ::testing::HasSubstr(R"("due_until": "2026-12-15T05:00:00Z")"));
  EXPECT_THAT(st, ::testing::HasSubstr(R"("1/ann": )"));
  EXPECT_THAT(st, ::testing::HasSubstr(R"("done_users": [)"));
  s.stop();
}

}  // namespace
}  // namespace merivane::agent
