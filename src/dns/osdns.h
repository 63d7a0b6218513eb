// The operating system's name settings: point the system at the name
// service for the device-names domain, its reverse zones and the split
// domains. On Windows through name resolution policy rules set with
// PowerShell; on Linux through systemd-resolved's per-link DNS server and
// routing domains (resolvectl) when it runs, otherwise the system is left
// alone. The command texts are built by pure functions and run through a
// command runner.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "dns/resolver.h"
#include "platform/command.h"
#include "proto/netaddr.h"

namespace merivane::dns {

class OSConfig {
 public:
  virtual ~OSConfig() = default;
  // Applies the settings for domain (empty: names off), the split domains
  // and the names table. The same settings twice do nothing; a failure is
  // tried again at the next call.
  virtual base::Status set(const std::string& domain, const std::vector<std::string>& split,
                           const NameTable& names) = 0;
  // Removes what set applied.
  virtual void close() = 0;
};

// The reverse zones of the IPv4 addresses in names that lie in the mesh
// prefix: two octets reversed ("64.100.in-addr.arpa"), three from a /17 on;
// sorted, without duplicates.
std::vector<std::string> reverseZones(const proto::IPPrefix& prefix, const NameTable& names);

// ---- Windows

// 'text' with single quotes doubled.
std::string psQuote(std::string_view s);
// The rule-setting script: removal of this program's rules, then (with a
// domain) the rule for the domain, zones and split domains, the adapter's
// suffix, and the cache flush.
std::string nrptScript(const std::string& domain, const std::vector<std::string>& zones,
                       const std::vector<std::string>& split, const std::string& resolver, const std::string& iface);
// The script that removes this program's rules and flushes the cache.
std::string nrptRemoveScript();
// powershell.exe with the standard switches and the script after the
// error and progress preferences.
platform::Command powershellCommand(const std::string& script);
// Runs a script; a failure reads "<error>: <trimmed output>".
base::Status powershell(platform::CommandRunner& runner, const std::string& script);

class WinDNS final : public OSConfig {
 public:
  WinDNS(std::shared_ptr<platform::CommandRunner> runner, std::string iface, proto::IPAddr resolver,
         proto::IPPrefix prefix, base::Logf logf);
  base::Status set(const std::string& domain, const std::vector<std::string>& split, const NameTable& names) override;
  void close() override;

 private:
  std::shared_ptr<platform::CommandRunner> runner_;
  std::string iface_;
  proto::IPAddr resolver_;
  proto::IPPrefix prefix_;
  std::string applied_;  // key of the last applied settings
  base::Logf logf_;
};

// ---- Linux

// resolvectl argument lists: the link's DNS server, its routing domains
// ("~" + each domain, zone and split domain), and the revert.
std::vector<platform::Command> resolvectlSet(const std::string& iface, const std::string& resolver,
                                             const std::vector<std::string>& domains);
platform::Command resolvectlRevert(const std::string& iface);

class ResolvedDNS final : public OSConfig {
 public:
  ResolvedDNS(std::shared_ptr<platform::CommandRunner> runner, std::string iface, proto::IPAddr resolver,
              proto::IPPrefix prefix, base::Logf logf);
  base::Status set(const std::string& domain, const std::vector<std::string>& split, const NameTable& names) override;
  void close() override;

 private:
  // Whether systemd-resolved answers for the link; asked once. Logs one
  // line when it does not.
  bool available();

  std::shared_ptr<platform::CommandRunner> runner_;
  std::string iface_;
  proto::IPAddr resolver_;
  proto::IPPrefix prefix_;
  std::string applied_;
  int available_ = -1;  // -1 not asked yet
  base::Logf logf_;
};

// The form for the system this program runs on.
std::unique_ptr<OSConfig> systemOSConfig(std::shared_ptr<platform::CommandRunner> runner, std::string iface,
                                         proto::IPAddr resolver, proto::IPPrefix prefix, base::Logf logf);

}  // namespace merivane::dns
