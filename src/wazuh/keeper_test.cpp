/*
 * These tests drive a `Keeper` through a `Harness` that keeps the stored fields in memory and
 * records a copy after every save. The harness's enrollment hands out increasing three-digit IDs,
 * and `FakeInstaller` records downloads, installs, configuration writes and service calls. The
 * first test walks one device through install, quiet minutes, disconnection and re-enrollment,
 * turning off, turning on again and restarts. The second checks that each failure sets its status,
 * error and retry time, then succeeds once the cause is removed. The third checks that a free
 * stored port is reused without enrolling and that a taken one leads to a new port and enrollment.
 */
#include "wazuh/keeper.h"

#include <filesystem>
#include <mutex>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "wazuh/fakeinstaller_test.h"

namespace merivane::wazuh {
namespace {

using namespace std::chrono_literals;
using testing::FakeInstaller;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kAbcSum = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256("abc")

// A keeper over stored fields in memory that records every save, an
// enrollment endpoint that hands out "001", "002", ... (or fails), and a
// log that keeps its lines.
struct Harness {
  std::mutex mu;
  Fields stored;
  std::vector<Fields> saves;
  std::vector<std::string> logs;
  int enrolls = 0;
  std::optional<std::string> enrollErr;
  std::string key;  // empty: a good key for the agent ID
  // The default package carries `kAbcSum`, which matches the "abc" content set in the constructor,
  // so verification passes unless a case changes one of them.
  std::optional<Package> pkg = Package{"https://packages.example/a.msi", kAbcSum, "msi"};
  bool noPackage = false;
  std::shared_ptr<FakeInstaller> inst = std::make_shared<FakeInstaller>();
  std::unique_ptr<Keeper> keeper;
  base::Time t0 = base::Time::fromUnix(1700000000);

  Harness() {
    inst->packageContent = "abc";
    KeeperParts p;
    p.installer = inst;
    p.package = [this]() -> std::optional<Package> {
      if (noPackage) return std::nullopt;
      return pkg;
    };
    p.read = [this] {
      std::lock_guard lk(mu);
      return stored;
    };
    p.update = [this](const std::function<void(Fields&)>& fn) {
      std::lock_guard lk(mu);
      fn(stored);
      // Every update stores a full copy, so `saveCount` shows whether a tick wrote anything.
      saves.push_back(stored);
    };
    p.enroll = [this](const base::Context&) -> base::Result<Enrollment> {
      std::lock_guard lk(mu);
      ++enrolls;
      if (enrollErr) return base::fail(*enrollErr);
      // The counter is formatted with zero padding, so the first call gives "001" and the second
      // "002".
      std::string id = fmt::format("{:03d}", enrolls);
      // With `key` empty, the key is Base64 of the four-field line "<id> laptop any 5ecret". A
      // test case sets `key` to make it malformed.
      return Enrollment{id, key.empty() ? base::base64Encode(id + " laptop any 5ecret") : key};
    };
    p.dial = [](const base::Context&) -> base::Result<std::unique_ptr<http::Stream>> {
      // No connection is ever carried in these tests; the listener only has to bind.
      return base::fail("no tunnel in this test");
    };
    p.log = base::Logf([this](std::string_view l) {
      std::lock_guard lk(mu);
      logs.emplace_back(l);
    });
    keeper = std::make_unique<Keeper>(std::move(p));
  }
  void tick(bool enabled, base::Time now) { keeper->tick(base::Context::background(), enabled, now); }
  Fields fields() {
    std::lock_guard lk(mu);
    return stored;
  }
  size_t saveCount() {
    std::lock_guard lk(mu);
    return saves.size();
  }
  std::vector<std::string> statuses() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& s : saves) {
      // Consecutive equal statuses collapse into one. For example, saves of "installing" (status),
      // "installing" (port) and "running" give {"installing", "running"}.
      if (out.empty() || out.back() != s.status) out.push_back(s.status);
    }
    return out;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lk(mu);
    return logs;
  }
  int enrollCount() {
    std::lock_guard lk(mu);
    return enrolls;
  }
};

TEST(Keeper, InstallConfigureRunReenrollAndTurnOff) {
  Harness h;
  const base::Time t0 = h.t0;
  h.tick(true, t0);

  // Installed from the verified download, which is gone again; the listener
  // is open and stored; enrolled and pointed at the listener.
  Fields f = h.fields();
  // The port save inside `listen` keeps status "installing", so only two distinct statuses appear.
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"installing", "running"}));
  EXPECT_EQ(h.inst->installs, 1);
  EXPECT_FALSE(std::filesystem::exists(h.inst->lastDownload));
  uint16_t port = h.keeper->listenerPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(f.port, port);
  EXPECT_EQ(f.id, "001");
  EXPECT_EQ(f.configured, fmt::format("001:{}", port));
  EXPECT_EQ(f.error, "");
  EXPECT_TRUE(f.nextTry.isZero());
  EXPECT_EQ(statusLine(f), "running (Wazuh agent 001)");
  EXPECT_THAT(h.inst->writtenConf, HasSubstr(fmt::format("<address>127.0.0.1</address>\n      <port>{}</port>", port)));
  EXPECT_THAT(h.inst->writtenConf, HasSubstr("<enabled>no</enabled>"));
  EXPECT_EQ(h.inst->writtenKeyLine, "001 laptop any 5ecret\n");
  EXPECT_EQ(h.inst->restarts, 1);
  EXPECT_THAT(h.logLines(), Contains("wazuh: installing the Wazuh agent 4.14.9-1"));
  EXPECT_THAT(h.logLines(), Contains(fmt::format("wazuh: the Wazuh agent (001) reports through Merivane on 127.0.0.1:{}", port)));
  // The secret of the key line is never logged.
  for (const auto& l : h.logLines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("5ecret")));

  // Connected: quiet minutes write nothing.
  h.inst->locked([&] { h.inst->agentState = "connected"; });
  size_t saves = h.saveCount();
  h.tick(true, t0.add(1min));
  h.tick(true, t0.add(2min));
  // Connected and configured: `stuck` clears nothing and `tick` sets nothing, so the save count
  // stays put.
  EXPECT_EQ(h.saveCount(), saves);
  EXPECT_EQ(h.enrollCount(), 1);

  // Disconnected: noted once; 59 minutes later still nothing.
  const base::Time t1 = t0.add(10min);
  h.inst->locked([&] { h.inst->agentState = "disconnected"; });
  h.tick(true, t1);
  EXPECT_EQ(h.fields().disconnectedSince, t1);
  // At t1+59min, 59 minutes have passed, which is below `kStuckAfter`, so `stuck` returns false.
  h.tick(true, t1.add(59min));
  EXPECT_EQ(h.enrollCount(), 1);

  // After an hour: enrolled again, configured with the new ID.
  h.tick(true, t1.add(60min));
  EXPECT_EQ(h.enrollCount(), 2);
  EXPECT_THAT(h.logLines(),
              Contains("wazuh: the Wazuh agent has been disconnected for over an hour; enrolling it again"));
  f = h.fields();
  EXPECT_EQ(f.id, "002");
  EXPECT_EQ(f.configured, fmt::format("002:{}", port));
  EXPECT_EQ(f.reenrolledAt, t1.add(60min));
  EXPECT_EQ(h.inst->writtenKeyLine, "002 laptop any 5ecret\n");

  // Still disconnected: not again within 6 hours, then once more.
  h.tick(true, t1.add(60min + 6h - 1min));
  EXPECT_EQ(h.enrollCount(), 2);
  h.tick(true, t1.add(60min + 6h));
  EXPECT_EQ(h.enrollCount(), 3);

  // Connected again: the mark goes.
  h.inst->locked([&] { h.inst->agentState = "connected"; });
  // A connected state clears `disconnectedSince` inside `stuck`.
  h.tick(true, t1.add(7h + 5min));
  EXPECT_TRUE(h.fields().disconnectedSince.isZero());
  EXPECT_EQ(h.fields().status, "running");

  // Turned off: stopped, listener closed, configuration forgotten; a second
  // off tick does nothing.
  h.tick(false, t1.add(8h));
  f = h.fields();
  EXPECT_EQ(f.status, "off");
  EXPECT_EQ(f.configured, "");
  EXPECT_EQ(h.inst->stops, 1);
  EXPECT_EQ(h.keeper->listenerPort(), 0);
  EXPECT_THAT(h.logLines(), Contains("wazuh: turned off for this organization; the Wazuh agent is stopped"));
  saves = h.saveCount();
  // Status is already "off", so `tick` returns before stopping or saving.
  h.tick(false, t1.add(8h + 1min));
  EXPECT_EQ(h.saveCount(), saves);
  EXPECT_EQ(h.inst->stops, 1);
  EXPECT_EQ(statusLine(h.fields()), "off");

  // On again: listens on the stored port first, configures again (no
  // second install).
  h.tick(true, t1.add(9h));
  EXPECT_EQ(h.keeper->listenerPort(), port);
  EXPECT_EQ(h.enrollCount(), 4);
  EXPECT_EQ(h.fields().status, "running");
  EXPECT_EQ(h.inst->installs, 1);

  // Software changed: the agent restarts; a failure is only logged.
  int restarts = h.inst->restarts;
  h.keeper->restartAgent();
  EXPECT_EQ(h.inst->restarts, restarts + 1);
  // The error is set under the installer's lock, which its `Restart` also takes.
  h.inst->locked([&] { h.inst->restartErr = base::Error("net.exe: the service did not start"); });
  h.keeper->restartAgent();
  EXPECT_THAT(h.logLines(),
              Contains("wazuh: restarting the Wazuh agent after patching: net.exe: the service did not start"));
}

// For each case, one cause of failure is set up and the first tick is checked. A tick one minute
// before the retry must do nothing, and a tick at the retry, with every cause removed, must reach
// "running".
TEST(Keeper, FailuresWaitForTheirNextTry) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::string status;
    std::string error;  // the start of it
    std::chrono::nanoseconds retry;
    std::string log;  // the start of a logged line; empty: none expected
  };
  const Case cases[] = {
      {"wrong checksum", [](Harness& h) { h.pkg->SHA256 = std::string(64, '0'); }, "install failed",
       "the Wazuh agent download doesn't match its checksum (got ba7816bf8f01…), so it was not installed", 24h,
       "wazuh: install failed: the Wazuh agent download doesn't match its checksum"},
      {"download fails", [](Harness& h) { h.inst->downloadErr = base::Error("download: 404 Not Found"); },
       "install failed", "download: 404 Not Found", 24h,
       "wazuh: install failed: download: 404 Not Found (trying again in a day)"},
      {"installer fails", [](Harness& h) { h.inst->installErr = base::Error("msiexec.exe: exit status 1603"); },
       "install failed", "msiexec.exe: exit status 1603", 24h, "wazuh: install failed: msiexec.exe"},
      {"no package", [](Harness& h) { h.noPackage = true; }, "install failed",
       "there is no Wazuh agent package for this system", 24h, ""},
      {"enrollment refused", [](Harness& h) { h.enrollErr = "HTTP 404: Wazuh is not turned on"; }, "waiting",
       "enrollment: HTTP 404: Wazuh is not turned on", 10min,
       "wazuh: enrollment: HTTP 404: Wazuh is not turned on (trying again in 10 minutes)"},
      {"no client section",
       [](Harness& h) { h.inst->conf = "<ossec_config>\n  <!-- <client> -->\n</ossec_config>\n"; }, "waiting",
       "this isn't a Wazuh agent configuration (no <client> section)", 10min,
       "wazuh: setting up the Wazuh agent: this isn't a Wazuh agent configuration"},
      {"key line of three fields", [](Harness& h) { h.key = base::base64Encode("001 laptop 5ecret"); }, "waiting",
       "the Wazuh agent key doesn't have the form <id> <name> <ip> <secret>", 10min,
       "wazuh: setting up the Wazuh agent: the Wazuh agent key doesn't have the form"},
      {"key not base64", [](Harness& h) { h.key = "%%%"; }, "waiting", "the Wazuh agent key isn't valid base64", 10min,
       "wazuh: setting up the Wazuh agent: the Wazuh agent key isn't valid base64"},
      {"service does not start",
       [](Harness& h) { h.inst->restartErr = base::Error("net.exe: The service could not be started."); },
       "waiting", "net.exe: The service could not be started.", 10min, "wazuh: setting up the Wazuh agent: net.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    h.tick(true, h.t0);
    Fields f = h.fields();
    EXPECT_EQ(f.status, c.status);
    EXPECT_THAT(f.error, StartsWith(c.error));
    EXPECT_EQ(f.nextTry, h.t0.add(c.retry));
    // Every failure leaves an error, so `statusLine` always takes its "status: error" form here.
    EXPECT_EQ(statusLine(f), c.status + ": " + f.error);
    if (!c.log.empty()) {
      EXPECT_THAT(h.logLines(), Contains(StartsWith(c.log)));
    }
    EXPECT_TRUE(f.configured.empty());
    // A failed install leaves no download behind and nothing installed.
    if (!h.inst->lastDownload.empty()) {
      EXPECT_FALSE(std::filesystem::exists(h.inst->lastDownload));
    }
    if (c.status == "install failed") {
      EXPECT_FALSE(h.inst->installed);
      // A failed install returns before `listen`, so no port is bound.
      EXPECT_EQ(h.keeper->listenerPort(), 0);
    }

    // Nothing happens before the next try; at it, the step runs again and
    // succeeds once the cause is gone.
    int downloads = h.inst->downloads, enrolls = h.enrollCount();
    size_t saves = h.saveCount();
    // Still before `nextTry`: no download, enrollment or save may happen.
    h.tick(true, h.t0.add(c.retry - 1min));
    EXPECT_EQ(h.inst->downloads, downloads);
    EXPECT_EQ(h.enrollCount(), enrolls);
    EXPECT_EQ(h.saveCount(), saves);

    // Each case set only one cause; resetting all of them is enough for every case.
    h.pkg->SHA256 = kAbcSum;
    h.noPackage = false;
    h.inst->downloadErr.reset();
    h.inst->installErr.reset();
    h.inst->restartErr.reset();
    h.inst->conf = std::string(testing::kSampleConf);
    h.key.clear();
    h.enrollErr.reset();
    h.tick(true, h.t0.add(c.retry));
    f = h.fields();
    EXPECT_EQ(f.status, "running");
    EXPECT_EQ(f.error, "");
    EXPECT_TRUE(f.nextTry.isZero());
    EXPECT_FALSE(f.configured.empty());
  }
}

TEST(Keeper, StoredPortFirstElseTheRangeAndConfiguredAgain) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  // A port that is free now: the keeper takes it again and the stored
  // configuration still holds.
  uint16_t freePort;
  {
    // Binding port 0 on a short-lived acceptor yields a port that is free once the acceptor
    // closes.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    freePort = a.local_endpoint().port();
  }
  {
    Harness h;
    h.inst->installed = true;
    // The fields are, in order: id, port, configured, status, error, `nextTry`,
    // `disconnectedSince` and `reenrolledAt`.
    h.stored = Fields{"007", freePort, fmt::format("007:{}", freePort), "running", "", {}, {}, {}};
    h.tick(true, h.t0);
    EXPECT_EQ(h.keeper->listenerPort(), freePort);
    // The configuration "007:<port>" still matches the reopened port, so no enrollment happens.
    EXPECT_EQ(h.enrollCount(), 0);
    EXPECT_EQ(h.fields().configured, fmt::format("007:{}", freePort));
  }
  // A stored port someone else holds: the first free one from 1514 on, and
  // the agent is pointed at it again.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t takenPort = taken.local_endpoint().port();
  Harness h;
  h.inst->installed = true;
  h.stored = Fields{"007", takenPort, fmt::format("007:{}", takenPort), "running", "", {}, {}, {}};
  h.tick(true, h.t0);
  uint16_t port = h.keeper->listenerPort();
  EXPECT_GE(port, kFirstPort);
  EXPECT_LE(port, kLastPort);
  EXPECT_EQ(h.fields().port, port);
  // The new port no longer matches "007:<takenPort>", so the agent is enrolled and gets "001".
  EXPECT_EQ(h.enrollCount(), 1);
  EXPECT_EQ(h.fields().configured, fmt::format("001:{}", port));
  EXPECT_THAT(h.inst->writtenConf, HasSubstr(fmt::format("<port>{}</port>", port)));
}

}  // namespace
}  // namespace merivane::wazuh
