/*
 * Runs the operating system's route commands and finds this machine's local networks. Both route
 * classes pass their argument lists to runTool, which runs the program hidden through the shared
 * command runner with a 30-second limit. On failure it returns one message holding the program,
 * its arguments, the runner's error and the trimmed output. systemRoutes picks netsh on Windows
 * and ip elsewhere, and flushes routes marked with kRouteProto before handing back the Linux
 * object.
 */
#include "routes/osroutes.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/netif.h"

namespace merivane::routes {

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    s += args[i];
  }
  return s;
}

base::Status runTool(platform::CommandRunner& run, const std::string& prog, const std::vector<std::string>& args) {
  platform::Command c;
  c.program = prog;
  c.args = args;
  c.hidden = true;
  c.timeout = std::chrono::seconds(30);
  auto r = run.run(c);
  if (r.ok()) return {};
  return base::failf("{} {}: {}: {}", prog, joined(args), r.err->message(), base::trimSpace(r.output));
}

}  // namespace

base::Status NetshRoutes::netsh(const std::vector<std::string>& args) { return runTool(*run_, "netsh", args); }

std::vector<std::string> ipRouteArgs(bool add, const IPPrefix& p, const std::string& dev) {
  return {p.addr().is6() ? "-6" : "-4", "route", add ? "add" : "del", p.string(), "dev", dev,
          "metric", "5", "proto", std::to_string(kRouteProto)};
}

std::vector<std::string> ipBlackholeArgs(bool add, const IPPrefix& p) {
  return {p.addr().is6() ? "-6" : "-4", "route", add ? "add" : "del", "blackhole", p.string(),
          "metric", "5", "proto", std::to_string(kRouteProto)};
}

base::Status IPRoutes::ip(const std::vector<std::string>& args) { return runTool(*run_, "ip", args); }

void IPRoutes::clearStale() {
  // The status is dropped, so a failed flush doesn't stop the start.
  for (const char* fam : {"-4", "-6"}) {
    (void)ip({fam, "route", "flush", "proto", std::to_string(kRouteProto)});
  }
}

std::shared_ptr<OSRoutes> systemRoutes(std::shared_ptr<platform::CommandRunner> run, const std::string& adapter) {
#ifdef _WIN32
  return std::make_shared<NetshRoutes>(std::move(run), adapter);
#else
  auto r = std::make_shared<IPRoutes>(std::move(run), adapter);
  r->clearStale();
  return r;
#endif
}

std::vector<IPPrefix> localNets(const std::string& adapter) {
  std::vector<IPPrefix> out;
  auto addrs = platform::interfaceAddrs();
  if (!addrs) return out;
  for (const auto& a : *addrs) {
    // The tunnel adapter is skipped by a case-insensitive name match.
    if (!a.up || a.loopback || base::equalFold(a.name, adapter)) continue;
    auto p = proto::parseIPPrefix(a.cidr);
    if (!p || p->addr().isLinkLocalUnicast()) continue;
    out.push_back(p->masked());
  }
  return sortPrefixes(out);
}

}  // namespace merivane::routes
