// The device agent: one Agent per worker process, made by New from a Config
// and driven by Run until its context ends or an exit is requested.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "agent/clock.h"
#include "agent/config.h"
#include "agent/requests.h"
#include "agent/state.h"
#include "agent/status.h"
#include "agent/tasks.h"
#include "backupjob/backupjob.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/record.h"
#include "patch/python.h"
#include "posture/posture.h"
#include "proto/messages.h"
#include "proto/netaddr.h"
#include "proto/update.h"
#include "userapps/userapps.h"
#include "wazuh/wazuh.h"

namespace merivane::http {
class Client;
}
namespace merivane::magicsock {
class Conn;
class TunnelStream;
}
namespace merivane::routes {
class ExitTracker;
}
namespace merivane::wg {
class Device;
class TunDevice;
}
namespace merivane::wazuh {
class Keeper;
}

namespace merivane::agent {

class packetFilter;
struct policyCheck;
class filteredTUN;
class statusServer;
struct nameService;
struct routeRun;

// Process exit codes that an update asks for.
inline constexpr int kExitInstallUpdate = 75;
inline constexpr int kExitRevertUpdate = 76;

// An exit with a reserved process code; its text is the reason.
struct ExitError {
  int Code = 0;
  std::string Reason;

  // As an error: the reason's text with the exit code as detail.
  base::Error toError() const;
  // The ExitError that err is or wraps, if any.
  static std::optional<ExitError> from(const base::Error& err);
};

// How often the device key is replaced: KeyRotateEvery, 30 days when zero,
// never (nullopt) when negative.
std::optional<std::chrono::nanoseconds> keyRotatePeriod(const Config& cfg);
// How often the key loop checks whether a new key is due: a quarter of the
// period below 4 hours, else hourly.
std::chrono::nanoseconds keyCheckInterval(std::chrono::nanoseconds every);

// What Enroll reports: the device's mesh address and its network's name.
struct Enrollment {
  std::string Address;
  std::string Network;
};

class Agent {
 public:
  explicit Agent(Config cfg);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until ctx ends or a fatal error. Returns the requested ExitError if
  // there is one, else the error that ended the run, else none. One Run per
  // Agent.
  base::Status Run(const base::Context& ctx);

  // Ends (done()) once the first network map has been applied, and stays so.
  base::Context Ready() const { return ready_; }

  // Stores an ExitError (a later request replaces it) and ends the run.
  void requestExit(int code, std::string reason);

  const Config& config() const { return cfg_; }
  // The state file and the device's identity.
  StateStore& store() { return store_; }

  // ---- Coordination client and sign-in (coord.cpp, login.cpp)

  // The base URL of the coordination server in use: the one failover chose,
  // else the stored "coord_url" of an enrolled device, else CoordURL; without
  // trailing "/".
  std::string coordBase() const;

  // One request to the coordination server: coordBase() + path, with
  // "Authorization: Bearer <token>" when token is not empty and the version
  // and platform headers always. req (a record, or nullptr for no body) is
  // sent as JSON; for a status below 300 the answer is decoded into *ans
  // when ans is given. A status of 300 or more gives httpError with the
  // answer's message. Transport failures come back as they are.
  template <class Req = std::nullptr_t, class Ans = std::nullptr_t>
  base::Status call(const base::Context& ctx, std::string_view method, std::string_view path,
                    std::string_view token, const Req& req = nullptr, Ans* ans = nullptr) {
    std::optional<std::string> body;
    if constexpr (!std::is_same_v<Req, std::nullptr_t>) body = base::rec::toJSON(req);
    if constexpr (std::is_same_v<Ans, std::nullptr_t>) {
      return callText(ctx, method, path, token, body, nullptr);
    } else {
      std::string answer;
      if (auto st = callText(ctx, method, path, token, body, ans ? &answer : nullptr); !st) return st;
      if (!ans) return {};
      return base::rec::fromJSON(answer, *ans);
    }
  }
  // call with the request body as JSON text (none when nullopt); the answer's
  // body goes to *answer when given.
  base::Status callText(const base::Context& ctx, std::string_view method, std::string_view path,
                        std::string_view token, const std::optional<std::string>& body,
                        std::string* answer);

  // After repeated failures of the current server: switches to the server
  // that follows it in the cluster list ("cluster_urls"), stores it and
  // reports true; false when there is nothing to switch to.
  bool failover();

  // Makes sure this device is enrolled: keeps a stored identity (adopting a
  // new server address outside the cluster), else registers with the auth
  // key or signs in through the browser for the organization.
  base::Status enroll(const base::Context& ctx);

  // For the enroll command: loads (or creates) the key, enrolls, and gives
  // the stored address and network.
  base::Result<Enrollment> Enroll(const base::Context& ctx);

  // The token the server rejected; sent once with the next registration.
  void setReenrollToken(std::string tok);

  // Starts a renewal of this device's sign-in, or joins the one under way:
  // the sign-in page's URL. The renewal finishes in the background.
  base::Result<std::string> StartLogin(const base::Context& ctx);
  // The sign-in page of the renewal under way; empty when none is.
  std::string LoginURL() const;

  // Logs the sign-in expiry notice for the network map's "self" when it
  // differs from the last one. Called from the poll loop only.
  void expiryNotice(const proto::Peer& self);

  // Tells the coordination server this device's endpoints (nothing for an
  // empty list). Failures are logged, not retried.
  void reportEndpoints(const base::Context& ctx, const std::vector<std::string>& endpoints);

  // What the endpoint report takes from the socket layer and the route
  // state. They report nothing until those parts exist.
  std::string homeRelay() const;
  std::string natClass() const;  // "easy", "hard" or empty
  std::vector<std::string> advertisedRoutes() const;  // as normalized at start
  bool hasIPv6Address() const;
  // As exit node: whether this machine reaches the IPv6 internet.
  bool exitCarriesIPv6() const;

  // ---- Routes and exit nodes (routing.cpp)

  // The exit node chosen through the local API, else the exit-node option;
  // empty: none.
  std::string exitChoice() const;
  // The kill switch as chosen through the local API, else the option.
  bool killSwitch() const;
  // Chooses the exit node by name (empty: none) and applies the current map
  // again; "no device %q in your network" and the like leave it unchanged.
  base::Status SetExitNode(const std::string& name);
  void SetKillSwitch(bool on);
  // The local API's exit-node call (see exitNodeRequest in routing.h).
  std::pair<int, std::string> exitNodeHandler(std::string_view header, std::string_view body);

  // ---- Run loop and network map (run.cpp)

  // The last applied network map; none before the first.
  std::optional<proto::NetMap> currentNetmap();
  // The text of the last poll error; empty after a successful poll.
  std::string controlErr() const;
  // The socket layer while Run runs (null before and after).
  std::shared_ptr<magicsock::Conn> magicConn() const;

  // ---- Relay tunnel (tunnel.cpp)

  // The socket layer's tunnel dialer: the relay's own HTTPS endpoint from
  // the map's "relay_tunnels" with its pin (unless a direct dial to it failed
  // in the last 300 s), else the coordination server's relay tunnel.
  base::Result<std::shared_ptr<magicsock::TunnelStream>> dialRelayTunnel(const base::Context& ctx,
                                                                         const std::string& relay);
  bool directTunnelFailed(const std::string& url);
  void markDirectTunnelFailed(const std::string& url);

 private:
  // ---- Routes and exit nodes (routing.cpp)
  void applyRouting(const proto::NetMap& nm, const std::optional<proto::Peer>& exitPeer);
  void applyForwarding(routeRun& rr, const proto::Peer& self);
  void applyDeviceRoutes(const proto::NetMap& nm);
  bool bindAgentSockets(routeRun& rr);
  void unbindAgentSockets(routeRun& rr);
  std::shared_ptr<routeRun> routeRunNow();

  // ---- Run loop and network map (run.cpp)
  base::Status runSteps(const base::Context& run);
  base::Status pollLoop(const base::Context& ctx);
  void apply(const base::Context& ctx, const proto::NetMap& nm);
  // Applies the wanted system name settings on each kick (names.cpp).
  void dnsLoop(const base::Context& ctx, std::shared_ptr<nameService> ns);
  // Asks the reporter to tell the server the socket's current endpoints.
  void kickEndpoints();
  void endpointReporter(const base::Context& ctx);
  void setControlErr(std::string text);

  // Stores a registration answer (and the signed-in user, when given) with
  // coord as "coord_url", fills the token slot and saves.
  void setEnrollment(const std::string& coord, const proto::RegisterResponse& reg,
                     const std::string* user);
  // The background half of StartLogin.
  void completeLogin(const base::Context& ctx, const std::string& coord,
                     const proto::LoginStartResponse& start);

  Config cfg_;
  base::Logf logf_;
  base::Context ready_;
  StateStore store_;

  std::mutex mu_;  // guards what follows
  std::optional<ExitError> exit_;
  std::optional<base::Context> exitCancel_;  // the run's context while Run runs
  bool ran_ = false;

  // Ends with the agent: background work started outside Run.
  base::Context life_;
  std::unique_ptr<http::Client> http_;  // 60-second limit per request

  mutable std::mutex coordMu_;
  std::string curCoord_;  // chosen by failover; empty until one happens

  mutable std::mutex loginMu_;
  std::string loginURL_;     // the renewal under way
  std::thread loginThread_;  // its completion

  std::string keyLog_;  // the last expiry notice (poll loop only)

  // ---- Run loop state (run.cpp). mu_ guards netmap_ and wgPeers_.
  std::optional<proto::NetMap> netmap_;
  std::map<proto::Key, std::string> wgPeers_;  // as last sent to the engine
  std::string accessLog_;   // poll loop only
  std::string networkName_;
  mutable std::mutex ctlMu_;
  std::string controlErr_;
  std::shared_ptr<magicsock::Conn> bind_;  // set before the loops start, kept until Run returns
  std::shared_ptr<wg::Device> dev_;
  std::map<std::string, std::chrono::steady_clock::time_point> tunnelFails_;  // under mu_
  std::optional<proto::IPAddr> addr6_;            // under ctlMu_
  std::shared_ptr<packetFilter> filter_;          // under mu_
  std::shared_ptr<filteredTUN> ftun_;             // under mu_
  std::string policyLog_;                         // poll loop only
  std::shared_ptr<nameService> names_;            // the name service while Run runs; under mu_
  std::shared_ptr<routeRun> routes_;              // routing while Run runs; under mu_
  std::vector<std::string> advertised_;           // normalized advertised routes; under ctlMu_
  std::mutex applyMu_;                            // one apply at a time (poll loop, exit-node changes)
  std::unique_ptr<routes::ExitTracker> exits_;
  std::map<std::string, std::string> relayRegions_;  // relay address to region, under mu_
  std::thread startupReport_;  // the start-up result's report (first map only)
  // The endpoint reporter's wake-up.
  std::mutex repMu_;
  std::condition_variable repCv_;
  bool repKick_ = false;

  mutable std::mutex reenrollMu_;
  std::string reenrollToken_;

  // ---- Local status API (status.cpp, statusapi.cpp, access.cpp)
 public:
  // The status snapshot. Takes the agent's locks one at a time and asks the
  // engine with none held.
  StatusView Status();
  // The engine's counters per peer; empty without an engine.
  std::map<proto::Key, wgPeerStats> wgStats();
  // Listens on StatusAddr with every route of the local API.
  base::Result<std::shared_ptr<statusServer>> listenStatus(const base::Context& run);
  // Serves until ctx ends, then stops the server.
  void serveStatus(const base::Context& ctx, std::shared_ptr<statusServer> srv);
  // The address the status API listens on while it serves ("127.0.0.1:41112");
  // empty otherwise.
  std::string statusAddr() const;

 private:
  void addStatusRoutes(statusServer& s, const base::Context& run);
  void addAccessRoutes(statusServer& s, const base::Context& run);
  std::string statusAddr_;  // under ctlMu_

  // ---- Key rotation (keys.cpp)
 public:
  // Replaces the device key whenever it is due, until ctx ends.
  void keyLoop(const base::Context& ctx);
  // One rotation: the pending key (made and saved first) goes to the
  // server, then to the state, and after the next map to the engine and the
  // socket layer.
  base::Status rotateKey(const base::Context& ctx);

 private:
  uint64_t netmapVersion();
  bool waitKeyCheck(const base::Context& ctx, std::chrono::nanoseconds interval);

  // ---- Updates (update.cpp)
 public:
  // Run start: when the supervisor's result of this start names a rollout,
  // marks "<rollout>|install" (and "<rollout>|revert" after a revert,
  // successful or not) as
  // handled, so the offer that led to the restart is not acted on again.
  void markStartupResult();
  // Every applied map: pins the announced release key on first sight, warns
  // when the server announces another one.
  void handleUpdateKey(const std::string& key);
  // A map that carries an offer: each rollout and action is handled once per
  // process, in the background.
  void offerUpdate(const proto::UpdateOffer& offer);
  // The map's "update" as it is carried now (nothing for null).
  void offerUpdate(const base::rec::Raw& offer);
  // After the first map and MarkHealthy: reports the outcome of the update
  // that led to this start. Blocks for the report; run it in the background.
  void reportStartupResult();
  // The built-in release key, else the pinned one.
  base::Result<std::vector<uint8_t>> trustedKey();
  // Sends an UpdateReport; failures are logged.
  void report(const std::string& rolloutID, const std::string& state, const std::string& from,
              const std::string& version, const std::string& error);
  // The exit asked for through requestExit, if any.
  std::optional<ExitError> exitRequested();
  // The version this process runs (service::kVersion unless a test says
  // otherwise).
  std::string runningVersion();
  void setRunningVersion(std::string v);

 private:
  base::Status applyOffer(const proto::UpdateOffer& offer);
  // Background offer handling, joined when the agent goes (after life_ has
  // ended, which stops a download).
  struct UpdateJobs {
    std::mutex mu;
    std::vector<std::thread> threads;
    ~UpdateJobs() {
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  };
  std::set<std::string> updating_;  // offer keys handled; under mu_
  std::string unsavedUpdateKey_;    // an unusable announced key, pinned for this process only; under mu_
  std::string runningVersion_;      // empty: service::kVersion; under mu_
  UpdateJobs updateJobs_;

  // ---- Device tasks, policies and scans (tasks.cpp, policy.cpp, scan.cpp)
 public:
  // Queues each task of a map whose ID this run has not seen yet; a full
  // queue forgets the ID again, so a later map queues it.
  void queueTasks(const std::vector<base::rec::Raw>& tasks);
  // Runs queued tasks one at a time until ctx ends.
  void taskLoop(const base::Context& ctx);
  // POSTs a task report (30-second limit); failures are logged only.
  void reportTask(const base::Context& ctx, const std::string& id, std::string_view state,
                  const std::string& detail);
  // The schedule of scans and backups and the requests of the status API.
  void policyLoop(const base::Context& ctx);
  // Where the status API hands "scan now" and "back up now".
  policyRequests& requests() { return requests_; }

  // Scans, keeps the report, stores the scan time and uploads the report.
  base::Status RunScan(const base::Context& ctx);
  // The last report of this run and its score.
  std::optional<posture::Report> lastReport() const;
  std::optional<int> securityScore() const;

  // The finding with this ID (without case) in the last report.
  std::optional<posture::Finding> lastScanFinding(std::string_view id) const;

  // Replace the scan (default: posture::Scan), the fix (default:
  // posture::RunFix) and the schedule's clock.
  void setScanFn(std::function<base::Result<posture::Report>(const base::Context&)> fn);
  void setFixFn(std::function<posture::FixResult(const base::Context&, const posture::Finding&)> fn);
  void setClock(std::shared_ptr<WallClock> c);
  std::shared_ptr<WallClock> clock() const;

 private:
  struct taskKind;
  static std::span<const taskKind> taskKinds();
  void runTask(const base::Context& ctx, const proto::DeviceTask& t);
  base::Result<taskOutcome> scanTask(const base::Context& ctx, const proto::DeviceTask& t);
  base::Status policyScan(const base::Context& ctx, const policyCheck& c);
  // The scan and the fix: the hooks when set, else the real ones.
  base::Result<posture::Report> scan(const base::Context& ctx);
  posture::FixResult fix(const base::Context& ctx, const posture::Finding& f);

  base::Result<taskOutcome> patchTaskRun(const base::Context& ctx, const proto::DeviceTask& t);
  base::Status policyPatch(const base::Context& ctx, const policyCheck& c);

  taskQueue tasks_;
  std::set<std::string> tasksSeen_;  // under mu_
  std::set<std::string> badTasks_;   // under mu_: unreadable tasks already logged
  policyRequests requests_;
  mutable std::mutex scanMu_;  // guards what follows
  std::optional<posture::Report> lastReport_;
  std::function<base::Result<posture::Report>(const base::Context&)> scanFn_;
  std::function<posture::FixResult(const base::Context&, const posture::Finding&)> fixFn_;
  std::shared_ptr<WallClock> clock_;
  patch::PipEnv pipEnv_;
  std::function<void()> siemRestart_;

  // ---- Fixes and vulnerable packages (fixes.cpp; the work is the fixes package's)
 public:
  // Queues a library in a user's own Python for the trays (a job with the
  // same path is replaced); false when the queue is full.
  bool queueUserPip(const std::string& name, const std::string& path, const std::string& fixed);
  // Queues a Python-line move for the trays (a job with the same old line is
  // replaced whole).
  void queueUserPyLine(const std::string& oldLine, const std::string& newLine, const std::string& name,
                       std::vector<std::string> doneUsers);
  std::vector<patch::PipJob> userPipJobs();
  std::vector<patch::PyLineJob> userPyLineJobs();
  // Restarts the SIEM agent so that its inventory shows what changed.
  void restartSiemAgent();
  // Test hooks: where pip looks for releases and the like; the SIEM agent's
  // restart.
  void setPipEnv(patch::PipEnv env);
  patch::PipEnv pipEnv() const;
  void setSiemRestart(std::function<void()> fn);

 private:
  class fixHost;
  base::Result<taskOutcome> fixTaskRun(const base::Context& ctx, const proto::DeviceTask& t);
  base::Result<taskOutcome> complyTaskRun(const base::Context& ctx, const proto::DeviceTask& t);
  base::Result<taskOutcome> vulnFixTaskRun(const base::Context& ctx, const proto::DeviceTask& t);

  // ---- Patching (patch.cpp)
 public:
  // One patch run with the map's policy (the default one when the map's is
  // off or invalid), its bookkeeping and, for a full run, its upload.
  base::Result<patch::PatchReport> RunPatch(const base::Context& ctx, const patch::RunOptions& opts);
  // The policy loop's minute: the boot-time retry, the schedule, then the
  // restart check.
  void patchTick(const base::Context& ctx, const proto::NetMap& nm, base::Time now);
  void restartTick(const base::Context& ctx, base::Time now);
  // A tray's report of its user's idle time.
  void SetPresence(const std::string& session, std::chrono::nanoseconds idle);
  patch::Presence mostActive(base::Time now);
  void setRestartAsk(bool ask);
  bool restartAsk();
  base::Status DeferRestart(base::Time until);
  base::Status RestartNow(const base::Context& ctx);
  // The local API's routes for patch runs, the tray's presence and restarts
  // (POST /patch/run, /tray/presence, /restart/now, /restart/defer); runs
  // asked for there stop only with run, not with the caller.
  void patchAPI(statusServer& s, const base::Context& run);
  // Whether this computer runs a server of the network (then it never
  // restarts by itself).
  bool hostsServer(const base::Context& ctx, const proto::NetMap& nm, base::Time now);
  // Sends the last report again, in the background.
  void resendPatchReport();
  // The stored records.
  patch::History patchHistory();
  patch::RestartState restartState();
  std::optional<patch::PatchReport> lastPatch();
  std::vector<std::string> bootRetryApps();

  // Test hooks: the zone of the windows, the boot time, and a network map
  // as if the poll loop had applied it.
  void setNetmapForTests(proto::NetMap nm);
  void setPatchZone(patch::Zone z);
  void setBootTime(std::function<base::Result<base::Time>()> f);

 private:
  struct patchRun;
  std::shared_ptr<patch::Engine> patchEngine();
  patch::Zone patchZone();
  base::Result<base::Time> bootTime();
  void noteBootRetryLocked(nodeState& s, const patch::PatchReport& rep);
  void bootRetryDoneLocked(nodeState& s, const std::vector<std::string>& ids, const patch::PatchReport& rep);
  void bootRetry(const base::Context& ctx, base::Time now);
  // Sends the last report as it stands when its turn comes; uploads never
  // overlap (patchSendMu_), so the newest state is the last one sent.
  void sendPatchReport(const base::Context& ctx);

  std::mutex patchSendMu_;      // one report upload at a time
  mutable std::mutex patchMu_;  // guards what follows (the in-memory patch state)
  bool patchBusy_ = false;
  bool backupBusy_ = false;
  bool restartAsk_ = false;
  base::Time restartChecked_;
  base::Time serverChecked_;
  bool isServer_ = false;
  bool serverLogged_ = false;
  bool bootRetried_ = false;
  bool bootRetrying_ = false;
  std::map<std::string, patch::Presence> presence_;
  std::shared_ptr<patch::Engine> engine_;
  patch::Zone zone_;
  std::function<base::Result<base::Time>()> bootTime_;
  UpdateJobs patchJobs_;  // report re-sends and the boot retry

  // ---- The users' trays (userapps.cpp; the rules are the userapps package's)
 public:
  // What a tray is told: whether its user's apps are due in this pass, the
  // pass, the apps to leave alone, and the Python work queued for trays.
  userapps::UserAppsJob userAppsJob(const std::string& session, const std::string& user, base::Time now);
  // Merges a tray's outcome into the last patch report and saves; refused
  // unless the (session, user) is due in that very pass. The caller re-sends
  // the report.
  base::Status mergeUserApps(base::Time now, const std::string& session, const std::string& user,
                             const std::string& period, const std::vector<patch::PatchItem>& items,
                             const std::string& errorText, bool done);
  // A tray's outcome for a queued pip job or Python-line move; saved.
  base::Status userPipDone(const std::string& user, const std::string& name, const std::string& path,
                           const std::string& error, bool needsUser);
  base::Status userPyLineDone(const std::string& user, const std::string& oldLine, const std::string& newLine,
                              const std::string& summary, bool removed, bool failed);
  // The Python-line moves this user's tray has still to do.
  std::vector<patch::PyLineJob> pyLineFor(const std::string& user);
  // The pass as stored.
  userapps::userAppsState userAppsPass();
  // GET /tray/user-apps, POST /tray/user-apps, /tray/user-pip and
  // /tray/user-pyline, all behind the X-Merivane header.
  void userAppsAPI(statusServer& s, const base::Context& run);

 private:
  // Opens the users' pass after a full run that was not interrupted.
  void markUserAppsDueLocked(nodeState& s, base::Time now, const patch::PatchPolicy& policy,
                             const patch::RunOptions& opts);
  bool dueLocked(const nodeState& s, const patch::PatchPolicy* mapPolicy, const std::string& session,
                 const std::string& user, base::Time now);
  std::vector<std::string> userAppsExcludeLocked(const nodeState& s, const patch::PatchPolicy* mapPolicy);
  // The map's patch policy; none before the first map.
  std::optional<patch::PatchPolicy> mapPatchPolicy();
  // After a tray upgraded a library: the SIEM agent reads the software
  // again, at most every 10 minutes.
  void siemRestartAfterPip();

  base::Time pipWazuhRestart_;  // under patchMu_

  // ---- Backups (backup.cpp; the work is the backupjob package's)
 public:
  // One backup under the map's policy (also when the policy is off: a
  // request or a task asks for it); refused while one runs or updates are
  // being installed. The outcome goes into the state file.
  base::Result<backup::Result> RunBackup(const base::Context& ctx);
  // The backup part of the status view.
  backupjob::StatusPart backupStatus();
  // How far the backup under way is.
  backupjob::ProgressView backupProgress() const;

 private:
  backupjob::Device backupDevice();
  base::Result<taskOutcome> backupTask(const base::Context& ctx, const proto::DeviceTask& t);
  base::Result<taskOutcome> restoreTaskRun(const base::Context& ctx, const proto::DeviceTask& t);
  base::Status policyBackup(const base::Context& ctx, const policyCheck& c);
  void addBackupRoutes(statusServer& s, const base::Context& run);

  mutable std::mutex progressMu_;  // guards backupProgress_ only
  backupjob::ProgressView backupProgress_;

  // ---- SIEM agent (wazuh.cpp; the work is the wazuh package's)
 public:
  // The policy loop's minute for the SIEM agent: install, listener,
  // enrollment, configuration, watching, or turning it off.
  void wazuhTick(const base::Context& ctx, const proto::NetMap& nm, base::Time now);
  // Restarts the SIEM agent if it is installed, so that it reads the
  // installed software again; failures are logged.
  void restartWazuhAgent();
  // Closes the local listener to the SIEM manager (the end of a run).
  void closeWazuh();
  // The listener's port; 0 while none is open.
  uint16_t wazuhPort();
  // Test hook: the package to install instead of the table's.
  void setWazuhPackage(std::function<std::optional<wazuh::Package>()> f);

 private:
  wazuh::Keeper& wazuhKeeper();
  base::Status policyWazuh(const base::Context& ctx, const policyCheck& c);

  std::mutex wazuhMu_;  // guards what follows; taken alone
  std::unique_ptr<wazuh::Keeper> wazuh_;
  std::function<std::optional<wazuh::Package>()> wazuhPackage_;
};

// An agent with the defaults filled in: the standard logger, the OS host name
// for an empty Hostname, "Merivane" for an empty TUNName.
std::unique_ptr<Agent> New(Config cfg);

}  // namespace merivane::agent
