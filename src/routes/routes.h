// Subnet routes, exit nodes and the kill switch: which networks this device
// offers (checked at start), which exit node it uses, which routes the
// operating system must send into the tunnel adapter, and the loop that
// keeps the installed routes and blackholes in step with what is wanted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "proto/messages.h"
#include "proto/netaddr.h"

namespace merivane::routes {

using proto::IPAddr;
using proto::IPPrefix;

// The internet in halves: routes more specific than a default route, so
// that the system's own default route stays untouched.
std::vector<IPPrefix> internetHalves4();  // 0.0.0.0/1, 128.0.0.0/1
std::vector<IPPrefix> internetHalves6();  // ::/1, 8000::/1

// Checks the networks given to --advertise-routes (each text may hold
// several, comma-separated) against the mesh's own prefixes: the sorted,
// de-duplicated texts, or the message for the first bad one.
base::Result<std::vector<std::string>> normalizeRoutes(const std::vector<std::string>& texts, const IPPrefix& mesh4,
                                                       const std::optional<IPPrefix>& mesh6);

// The prefixes' texts sorted and joined by ",".
std::string netsKey(const std::vector<IPPrefix>& nets);
// Valid prefixes masked to their network, without duplicates, sorted by text.
std::vector<IPPrefix> sortPrefixes(const std::vector<IPPrefix>& nets);

// Whether choice (a name, DNS name or mesh address) names p; domain is the
// map's DNS domain (may be empty).
bool matchPeer(std::string_view choice, std::string_view domain, const proto::Peer& p);

// The map's DNS domain, empty when it has none.
std::string mapDomain(const proto::NetMap& nm);

// Remembers when each exit node was last seen online, so that one that
// goes offline stays usable for a while.
class ExitTracker {
 public:
  static constexpr std::chrono::seconds kGrace{180};
  using Clock = std::chrono::steady_clock;

  // The usable exit node of the map for choice: the first exit node that
  // matches; offline, only within the grace time since it was last online.
  std::optional<proto::Peer> exitPeer(const proto::NetMap& nm, std::string_view choice,
                                      Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> online_;  // device ID to last seen online
};

// What a map and the user's choices ask of the operating system's routes.
struct Wanted {
  std::set<IPPrefix> want;          // subnet routes into the adapter
  std::vector<IPPrefix> onLocal;    // peer routes not routed: this computer is on them
  bool exitChosen = false;          // an exit node is chosen
  std::string exitChoice;           // its name as chosen
  bool kill = false;                // chosen, and the kill switch is on
  bool haveExitPeer = false;        // the chosen exit node is usable
  bool exit6 = false;               // it carries IPv6 and this device has IPv6
  std::string exitHost;             // its host name
  bool blockingNow() const { return !haveExitPeer && kill; }
  bool wantExit() const { return haveExitPeer || blockingNow(); }
};

// The wanted state for map nm: peer routes (valid, not /0, IPv6 only when
// has6 and outside mesh6) minus those on local networks, and the exit part.
Wanted plan(const proto::NetMap& nm, const std::vector<IPPrefix>& localNets, bool has6,
            const std::optional<IPPrefix>& mesh6, const std::string& exitChoice, bool killSwitch,
            const std::optional<proto::Peer>& exitPeer);

// The routing summary logged when it changes (without "routes: ").
std::string summary(const Wanted& w);

// The routes a host application's own device should carry: the mesh
// prefixes, peer routes and, with an exit choice, the default routes.
std::vector<IPPrefix> deviceRoutes(const proto::NetMap& nm, const IPPrefix& mesh4,
                                   const std::optional<IPPrefix>& mesh6, bool has6, bool exitChosen);

// The operating system's routes into the adapter, and blackholes.
class OSRoutes {
 public:
  virtual ~OSRoutes() = default;
  virtual base::Status addRoute(const IPPrefix& p) = 0;
  virtual base::Status delRoute(const IPPrefix& p) = 0;
  virtual base::Status addBlackhole(const IPPrefix& p) = 0;
  virtual base::Status delBlackhole(const IPPrefix& p) = 0;
};

// Binding the agent's own sockets to the physical interface while the
// internet goes into the tunnel.
struct SocketBinding {
  std::function<bool()> bind;    // true when bound
  std::function<void()> unbind;
};

// The route state of one run in adapter mode.
class State {
 public:
  static constexpr std::chrono::seconds kRound{20};
  static constexpr std::chrono::seconds kBindRetry{2};

  State(base::Logf logf, std::shared_ptr<OSRoutes> os, SocketBinding binding);

  // At start, with an exit node chosen and the kill switch on: block the
  // internet until the exit node is confirmed.
  void startBlocking(const std::string& exitChoice);
  // Takes the wanted state of a map, logs the summary when it changed and
  // wakes the loop.
  void apply(const Wanted& w);
  // One reconciling round (the loop's body).
  void round();
  // Rounds every 20 s and on each wake-up until ctx ends; then clear().
  void loop(const base::Context& ctx);
  // Removes every route and blackhole added and unbinds the sockets.
  void clear();
  // clear(), and no round adds anything afterwards (the end of the run).
  void close();
  void kick();

  // The wanted subnet routes (for the sockets' skip test).
  std::set<IPPrefix> want() const;
  bool blocking() const;
  std::set<IPPrefix> installed() const;
  std::set<IPPrefix> blackholes() const;

 private:
  base::Logf logf_;
  std::shared_ptr<OSRoutes> os_;
  SocketBinding binding_;

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool kicked_ = false;
  std::optional<std::chrono::steady_clock::time_point> retryAt_;
  std::set<IPPrefix> want_;
  bool wantExit_ = false;
  bool haveExitPeer_ = false;
  bool exit6_ = false;
  bool kill_ = false;
  bool blocking_ = false;
  std::set<IPPrefix> have_;
  std::set<IPPrefix> haveBlack_;
  bool bound_ = false;
  std::string logged_;
  // Logs a failed route command once per cause: again only when its text
  // changes; a success forgets it. Under roundMu_.
  void failed(const std::string& what, const base::Error& e);
  void succeeded(const std::string& what);
  std::map<std::string, std::string> lastErr_;
  std::mutex roundMu_;  // one round at a time
  bool closed_ = false;  // under roundMu_
};

// The netsh argument lists of the Windows routes (metric 5 on the adapter;
// blackholes on interface 1, the loopback interface).
std::vector<std::string> netshRouteArgs(bool add, const IPPrefix& p, const std::string& adapter);
std::vector<std::string> netshBlackholeArgs(bool add, const IPPrefix& p);

}  // namespace merivane::routes
