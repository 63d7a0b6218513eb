/*
 * Turns the wanted name settings into system commands, run through a command runner. set folds the
 * domain, the reverse zones derived from the names table and the split domains into one key. It
 * runs commands only when that key differs from the last one applied, and stores the key only
 * after they succeed, so a failure is retried at the next call. Windows replaces the 'Merivane'
 * rules with one PowerShell script; Linux sets or reverts the link with resolvectl. close undoes
 * the last successful set.
 */
#include "dns/osdns.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/text.h"

namespace merivane::dns {
namespace {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The key of a set of settings: domain, zones and split domains.
std::string settingsKey(const std::string& domain, const std::vector<std::string>& zones,
                        const std::vector<std::string>& split) {
  // Fields are joined by single spaces, so names off gives "  ". That differs from the empty key
  // of a fresh or closed object, so a first names-off set still runs, while close trims it to see
  // that nothing is left to remove.
  return domain + " " + join(zones, " ") + " " + join(split, " ");
}

base::Error commandError(const platform::CommandResult& r) {
  // Reads "<runner error or 'failed'>: <output without surrounding space>", e.g. "exit status 1:
  // access denied" in the tests.
  return base::Error(fmt::format("{}: {}", r.err ? r.err->message() : "failed", base::trimSpace(r.output)));
}

}  // namespace

std::vector<std::string> reverseZones(const proto::IPPrefix& prefix, const NameTable& names) {
  std::vector<std::string> zones;
  for (const auto& [name, ip] : names) {
    // Only IPv4 addresses inside the mesh prefix give a zone; IPv6 addresses and records outside
    // are skipped.
    if (!ip.is4() || !prefix.contains(ip)) continue;
    auto b = ip.as4();
    zones.push_back(prefix.bits() >= 17 ? fmt::format("{}.{}.{}.in-addr.arpa", b[2], b[1], b[0])
                                        : fmt::format("{}.{}.in-addr.arpa", b[1], b[0]));
  }
  // Sorting and deduplicating make the zones, and so the settings key, the same whatever the order
  // of names and however many share a zone.
  std::sort(zones.begin(), zones.end());
  zones.erase(std::unique(zones.begin(), zones.end()), zones.end());
  return zones;
}

// ---- Windows

std::string psQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    // Inside a single-quoted PowerShell string a quote is written twice: Mesh 'A' becomes 'Mesh
    // ''A'''.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string nrptRemoveScript() {
  return "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Merivane' } | ForEach-Object { "
         "Remove-DnsClientNrptRule -Name $_.Name -Force }\nClear-DnsClientCache";
}

std::string nrptScript(const std::string& domain, const std::vector<std::string>& zones,
                       const std::vector<std::string>& split, const std::string& resolver, const std::string& iface) {
  std::vector<std::string> lines;
  // Removing every rule tagged 'Merivane' first makes each run replace the earlier rule instead of
  // adding one beside it; with no domain only the removal and flush remain.
  lines.push_back(
      "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Merivane' } | ForEach-Object { "
      "Remove-DnsClientNrptRule -Name $_.Name -Force }");
  if (!domain.empty()) {
    std::vector<std::string> spaces;
    // One rule covers the domain, then the zones, then the split domains, each with a leading dot.
    spaces.push_back(psQuote("." + domain));
    for (const auto& z : zones) spaces.push_back(psQuote("." + z));
    for (const auto& s : split) spaces.push_back(psQuote("." + s));
    lines.push_back(fmt::format("Add-DnsClientNrptRule -Namespace {} -NameServers {} -Comment 'Merivane' | Out-Null",
                                join(spaces, ","), psQuote(resolver)));
    lines.push_back(fmt::format(
        "Set-DnsClient -InterfaceAlias {} -ConnectionSpecificSuffix {} -RegisterThisConnectionsAddress $false",
        psQuote(iface), psQuote(domain)));
  }
  lines.push_back("Clear-DnsClientCache");
  return join(lines, "\n");
}

platform::Command powershellCommand(const std::string& script) {
  platform::Command c;
  c.program = "powershell.exe";
  c.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
            "$ErrorActionPreference='Stop'; $ProgressPreference='SilentlyContinue'\n" + script};
  return c;
}

base::Status powershell(platform::CommandRunner& runner, const std::string& script) {
  auto r = runner.run(powershellCommand(script));
  if (!r.ok()) return base::fail(commandError(r));
  return {};
}

WinDNS::WinDNS(std::shared_ptr<platform::CommandRunner> runner, std::string iface, proto::IPAddr resolver,
               proto::IPPrefix prefix, base::Logf logf)
    : runner_(std::move(runner)),
      iface_(std::move(iface)),
      resolver_(resolver),
      prefix_(prefix),
      logf_(std::move(logf)) {}

base::Status WinDNS::set(const std::string& domain, const std::vector<std::string>& split, const NameTable& names) {
  std::vector<std::string> zones;
  if (!domain.empty()) zones = reverseZones(prefix_, names);
  std::string key = settingsKey(domain, zones, split);
  if (key == applied_) return {};
  if (auto st = powershell(*runner_, nrptScript(domain, zones, split, resolver_.string(), iface_)); !st) return st;
  // A failed script returns before this line, leaving the old key, so the same settings run again
  // next time.
  applied_ = key;
  return {};
}

void WinDNS::close() {
  // Nothing to remove when nothing was applied or the last settings were names off, whose key is
  // only spaces.
  if (base::trimSpace(applied_).empty()) {
    applied_.clear();
    return;
  }
  if (auto st = powershell(*runner_, nrptRemoveScript()); !st) {
    logf_("names: could not remove the name rule: {}", st.error());
  }
  // Cleared even after a failed removal, which is only logged, so a second close runs nothing.
  applied_.clear();
}

// ---- Linux

std::vector<platform::Command> resolvectlSet(const std::string& iface, const std::string& resolver,
                                             const std::vector<std::string>& domains) {
  platform::Command dns{"resolvectl", {"dns", iface, resolver}};
  platform::Command dom{"resolvectl", {"domain", iface}};
  // The "~" prefix makes each a routing-only domain of the link.
  for (const auto& d : domains) dom.args.push_back("~" + d);
  return {dns, dom};
}

platform::Command resolvectlRevert(const std::string& iface) { return {"resolvectl", {"revert", iface}}; }

ResolvedDNS::ResolvedDNS(std::shared_ptr<platform::CommandRunner> runner, std::string iface, proto::IPAddr resolver,
                         proto::IPPrefix prefix, base::Logf logf)
    : runner_(std::move(runner)),
      iface_(std::move(iface)),
      resolver_(resolver),
      prefix_(prefix),
      logf_(std::move(logf)) {}

bool ResolvedDNS::available() {
  // -1 until asked, then 1 or 0, so the probe runs and the log line is written at most once per
  // object.
  if (available_ >= 0) return available_ == 1;
  auto r = runner_->run({"resolvectl", {"status", iface_}});
  available_ = r.ok() ? 1 : 0;
  if (!available_) {
    logf_("names: systemd-resolved is not running here, so this computer's name settings are left alone "
          "(ask {} for device names)",
          resolver_.string());
  }
  return available_ == 1;
}

base::Status ResolvedDNS::set(const std::string& domain, const std::vector<std::string>& split,
                              const NameTable& names) {
  std::vector<std::string> zones;
  if (!domain.empty()) zones = reverseZones(prefix_, names);
  std::string key = settingsKey(domain, zones, split);
  if (key == applied_) return {};
  if (!available()) {
    // The key is still recorded, so later calls with the same settings return at once and close
    // runs nothing.
    applied_ = key;
    return {};
  }
  // Names off reverts the link rather than setting an empty domain list.
  if (domain.empty()) {
    auto r = runner_->run(resolvectlRevert(iface_));
    if (!r.ok()) return base::fail(commandError(r));
    applied_ = key;
    return {};
  }
  std::vector<std::string> domains{domain};
  domains.insert(domains.end(), zones.begin(), zones.end());
  domains.insert(domains.end(), split.begin(), split.end());
  // The server is set before the domains; a failure in either returns before the key is stored, so
  // the next call runs both again.
  for (const auto& c : resolvectlSet(iface_, resolver_.string(), domains)) {
    auto r = runner_->run(c);
    if (!r.ok()) return base::fail(commandError(r));
  }
  applied_ = key;
  return {};
}

void ResolvedDNS::close() {
  // The key is cleared even if the revert fails, so close runs it at most once; the revert needs
  // resolved known to be running.
  bool had = !base::trimSpace(applied_).empty();
  applied_.clear();
  if (!had || available_ != 1) return;
  auto r = runner_->run(resolvectlRevert(iface_));
  if (!r.ok()) logf_("names: could not remove the name rule: {}", commandError(r));
}

std::unique_ptr<OSConfig> systemOSConfig(std::shared_ptr<platform::CommandRunner> runner, std::string iface,
                                         proto::IPAddr resolver, proto::IPPrefix prefix, base::Logf logf) {
#ifdef _WIN32
  return std::make_unique<WinDNS>(std::move(runner), std::move(iface), resolver, prefix, std::move(logf));
#else
  return std::make_unique<ResolvedDNS>(std::move(runner), std::move(iface), resolver, prefix, std::move(logf));
#endif
}

}  // namespace merivane::dns
