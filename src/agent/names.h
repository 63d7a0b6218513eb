// The agent's side of the mesh name service: the resolver as the filtered
// tunnel device sees it, the wanted system settings handed from the poll
// loop to the settings loop, and that loop's notices.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/tunwrap.h"
#include "dns/osdns.h"
#include "dns/resolver.h"

namespace merivane::agent {

struct nameService {
  std::shared_ptr<dns::Resolver> resolver;
  std::unique_ptr<dns::OSConfig> os;  // TUN mode only; set and closed under dnsMu
  bool tunMode = false;               // os was made; fixed before the first map
  std::mutex dnsMu;

  // The settings the last changed map asks for; under the agent's mu_.
  struct Want {
    std::string domain;
    std::vector<std::string> split;
    std::shared_ptr<const dns::Tables> tables;
  } want;

  // dnsKick: one slot, so that a burst of maps gives one pending kick.
  void kick();
  // Waits for a kick; false when ctx ended first.
  bool waitKick(const base::Context& ctx);

 private:
  std::mutex kickMu_;
  std::condition_variable kickCv_;
  bool kicked_ = false;
};

// The resolver behind the filtered tunnel device's interface.
std::shared_ptr<meshResolver> tunResolver(std::shared_ptr<dns::Resolver> r);

// The upstream servers of the configuration: every entry that parses as
// an IP address once spaces are trimmed and is not the name-service
// address, in its normal text form.
std::vector<std::string> upstreamServers(const std::vector<std::string>& configured, const proto::IPAddr& resolver);

// The line the settings loop logs once settings for domain were applied
// after prev (none when there is nothing to say): names switched off, or
// reachable under a new domain with the smallest name as example.
std::optional<std::string> namesNotice(const std::string& prev, const std::string& domain,
                                       const dns::NameTable& names, const proto::IPAddr& resolver);

}  // namespace merivane::agent
