// The operating system's side of the routes: netsh on Windows, ip on Linux,
// both run through the command runner; and the machine's local networks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/command.h"
#include "routes/routes.h"

namespace merivane::routes {

// Routes through netsh: metric 5 on the adapter, IPv6 blackholes on the
// loopback interface. A failure reads "netsh ARGS: ERR: OUTPUT".
class NetshRoutes final : public OSRoutes {
 public:
  NetshRoutes(std::shared_ptr<platform::CommandRunner> run, std::string adapter)
      : run_(std::move(run)), adapter_(std::move(adapter)) {}
  base::Status addRoute(const IPPrefix& p) override { return netsh(netshRouteArgs(true, p, adapter_)); }
  base::Status delRoute(const IPPrefix& p) override { return netsh(netshRouteArgs(false, p, adapter_)); }
  base::Status addBlackhole(const IPPrefix& p) override { return netsh(netshBlackholeArgs(true, p)); }
  base::Status delBlackhole(const IPPrefix& p) override { return netsh(netshBlackholeArgs(false, p)); }
  base::Status netsh(const std::vector<std::string>& args);

 private:
  std::shared_ptr<platform::CommandRunner> run_;
  std::string adapter_;
};

// The protocol number that marks the routes this agent adds on Linux, so
// that the next start can remove what a killed run left behind.
inline constexpr int kRouteProto = 109;

// The ip arguments of a Linux route into the adapter (metric 5) and of a
// blackhole, both marked with kRouteProto.
std::vector<std::string> ipRouteArgs(bool add, const IPPrefix& p, const std::string& dev);
std::vector<std::string> ipBlackholeArgs(bool add, const IPPrefix& p);

// Routes through ip (iproute2). A failure reads "ip ARGS: ERR: OUTPUT".
class IPRoutes final : public OSRoutes {
 public:
  IPRoutes(std::shared_ptr<platform::CommandRunner> run, std::string dev) : run_(std::move(run)), dev_(std::move(dev)) {}
  base::Status addRoute(const IPPrefix& p) override { return ip(ipRouteArgs(true, p, dev_)); }
  base::Status delRoute(const IPPrefix& p) override { return ip(ipRouteArgs(false, p, dev_)); }
  base::Status addBlackhole(const IPPrefix& p) override { return ip(ipBlackholeArgs(true, p)); }
  base::Status delBlackhole(const IPPrefix& p) override { return ip(ipBlackholeArgs(false, p)); }
  // Removes routes and blackholes marked as this agent's (a run that was
  // killed leaves its blackholes behind).
  void clearStale();
  base::Status ip(const std::vector<std::string>& args);

 private:
  std::shared_ptr<platform::CommandRunner> run_;
  std::string dev_;
};

// The system's routes for adapter: netsh on Windows, ip elsewhere. Stale
// routes of an earlier run are cleared first.
std::shared_ptr<OSRoutes> systemRoutes(std::shared_ptr<platform::CommandRunner> run, const std::string& adapter);

// The networks of every interface other than adapter that is up and not
// loopback: each address's prefix masked to its network, link-local left out.
std::vector<IPPrefix> localNets(const std::string& adapter);

}  // namespace merivane::routes
