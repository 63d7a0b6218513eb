/*
 * Creates the platform's TUN device and gives it the mesh addresses by running netsh or ip through
 * a CommandRunner, so the argument lists can be recorded and checked in tests. Each configure
 * function runs a fixed sequence of commands. Only the address-adding run, plus the link-up run on
 * Linux, decides the returned status; the cleanup and tuning runs are issued and their results
 * dropped. check turns a failed run into one error that keeps the run's exit code and kind.
 * configureInterface and configureInterface6 choose the netsh or ip form at compile time.
 */
#include "agent/adapter.h"

#include "base/text.h"

#if defined(__linux__)
#include "platform/linux/tun.h"
#elif defined(_WIN32)
#include "platform/wintun.h"
#endif

namespace merivane::agent {
namespace {

using platform::Command;

// Each helper wraps a fixed program name with an argument vector, passed without a shell, so names
// containing spaces stay one argument.
Command netsh(std::vector<std::string> args) { return Command{"netsh", std::move(args)}; }
Command ipCmd(std::vector<std::string> args) { return Command{"ip", std::move(args)}; }

// "<what>: <run error>: <trimmed output>", keeping the run's details.
base::Status check(const platform::CommandResult& r, std::string_view what) {
  // Success is decided only by the run's error; output is ignored when there is no error.
  if (!r.err) return {};
  // Example from the tests: a netsh run failing with exit 1 and output "\r\n  The filename ...
  // incorrect.\r\n\r\n" becomes "netsh set address: exit status 1: The filename ... incorrect." If
  // the output is empty, the message ends in ": ".
  base::Error e(fmt::format("{}: {}: {}", what, r.err->message(), base::trimSpace(r.output)));
  // Exit code and kind are copied onto the new error so callers can still inspect them after the
  // message is rebuilt.
  if (auto c = r.err->exitCode()) e.setExitCode(*c);
  if (auto k = r.err->kind()) e.setKind(*k);
  return base::fail(std::move(e));
}

}  // namespace

std::string dottedMask(int bits) {
  bits = std::clamp(bits, 0, 32);
  uint32_t m = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return fmt::format("{}.{}.{}.{}", m >> 24, (m >> 16) & 0xFF, (m >> 8) & 0xFF, m & 0xFF);
}

// The hint is put inside the parenthesis of the prefix, and the platform's error is wrapped under
// that prefix. On platforms that are neither Linux nor Windows, this always fails.
base::Result<std::shared_ptr<wg::TunDevice>> createTUN(const std::string& name) {
#if defined(_WIN32)
  constexpr std::string_view kHint = " On Windows, wintun.dll must sit next to merivane.exe";
#else
  constexpr std::string_view kHint = "";
#endif
  auto prefix = fmt::format("create TUN adapter (are you running as administrator/root?{})", kHint);
#if defined(__linux__)
  auto t = platform::LinuxTun::create(name, kTunMTU);
  if (!t) return base::wrapErr(prefix, t.error());
  // The Linux device comes back as a distinct owned object and is converted here to the shared
  // TunDevice handle that callers expect.
  return std::shared_ptr<wg::TunDevice>(std::move(*t));
#elif defined(_WIN32)
  auto t = platform::createWintun(name, kTunMTU);
  if (!t) return base::wrapErr(prefix, t.error());
  return *t;
#else
  (void)name;
  return base::wrapErr(prefix, base::Error("no TUN device on this platform"));
#endif
}

base::Status configureInterfaceNetsh(platform::CommandRunner& run, const std::string& name,
                                     const proto::IPAddr& addr, const proto::IPPrefix& prefix) {
  // Sets a static IPv4 address with the prefix turned into a dotted mask and no gateway. If this
  // fails, the function returns before any other run.
  auto r = run.run(netsh({"interface", "ipv4", "set", "address", "name=" + name, "source=static",
                          "address=" + addr.string(), "mask=" + dottedMask(prefix.bits()), "gateway=none"}));
  if (auto st = check(r, "netsh set address"); !st) return st;
  // The MTU and metric runs are best effort; their failures are not reported, and the tests expect
  // three runs even when one of them fails.
  run.run(netsh({"interface", "ipv4", "set", "subinterface", name, "mtu=1280", "store=active"}));
  run.run(netsh({"interface", "ipv4", "set", "interface", name, "metric=5"}));
  return {};
}

base::Status configureInterface6Netsh(platform::CommandRunner& run, const std::string& name,
                                      const proto::IPAddr& addr6, const proto::IPPrefix& prefix6) {
  // Deleting the same address first is allowed to fail because it may not be present. Turning off
  // duplicate address detection comes before the add so the new address is usable at once.
  run.run(netsh({"interface", "ipv6", "delete", "address", "interface=" + name, "address=" + addr6.string()}));
  run.run(netsh({"interface", "ipv6", "set", "interface", name, "dadtransmits=0"}));
  // The address is given with its prefix length, e.g. fd11:2233:4455::6440:7/64.
  auto r = run.run(netsh({"interface", "ipv6", "add", "address", "interface=" + name,
                          fmt::format("address={}/{}", addr6.string(), prefix6.bits()), "store=active"}));
  if (auto st = check(r, "netsh ipv6 add address"); !st) return st;
  run.run(netsh({"interface", "ipv6", "set", "subinterface", name, "mtu=1280", "store=active"}));
  run.run(netsh({"interface", "ipv6", "set", "interface", name, "metric=5", "routerdiscovery=disabled"}));
  return {};
}

base::Status configureInterfaceIP(platform::CommandRunner& run, const std::string& name,
                                  const proto::IPAddr& addr, const proto::IPPrefix& prefix) {
  // One static address, as on Windows: whatever an earlier run left goes.
  run.run(ipCmd({"-4", "address", "flush", "dev", name}));
  // The flush before this run is allowed to fail. The add that follows is checked.
  auto r = run.run(ipCmd({"-4", "address", "add", fmt::format("{}/{}", addr.string(), prefix.bits()), "dev", name}));
  if (auto st = check(r, "ip set address"); !st) return st;
  run.run(ipCmd({"link", "set", "dev", name, "mtu", "1280"}));
  // The same result variable is reused, so the returned status is the link-up run's. A failure
  // setting the MTU just before it is not reported.
  r = run.run(ipCmd({"link", "set", "dev", name, "up"}));
  return check(r, "ip set link up");
}

base::Status configureInterface6IP(platform::CommandRunner& run, const std::string& name,
                                   const proto::IPAddr& addr6, const proto::IPPrefix& prefix6) {
  // One address/prefix string serves both the delete and the add, so a stale copy of exactly this
  // address is removed before the add.
  auto a = fmt::format("{}/{}", addr6.string(), prefix6.bits());
  run.run(ipCmd({"-6", "address", "delete", a, "dev", name}));
  // nodad skips duplicate address detection, matching dadtransmits=0 in the netsh form.
  auto r = run.run(ipCmd({"-6", "address", "add", a, "dev", name, "nodad"}));
  if (auto st = check(r, "ip ipv6 add address"); !st) return st;
  run.run(ipCmd({"link", "set", "dev", name, "mtu", "1280"}));
  return {};
}

base::Status configureInterface(platform::CommandRunner& run, const std::string& name,
                                const proto::IPAddr& addr, const proto::IPPrefix& prefix) {
#if defined(_WIN32)
  return configureInterfaceNetsh(run, name, addr, prefix);
#else
  return configureInterfaceIP(run, name, addr, prefix);
#endif
}

base::Status configureInterface6(platform::CommandRunner& run, const std::string& name,
                                 const proto::IPAddr& addr6, const proto::IPPrefix& prefix6) {
#if defined(_WIN32)
  return configureInterface6Netsh(run, name, addr6, prefix6);
#else
  return configureInterface6IP(run, name, addr6, prefix6);
#endif
}

}  // namespace merivane::agent
