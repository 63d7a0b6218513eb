/*
 * Implements the up command. defineUpFlags binds each flag to a field of UpArgs, parseUpArgs runs
 * the parse and narrows the port, and cmdUp either relaunches itself under the update supervisor
 * or runs the agent in this process. Defaults for the coordination URL, organization, auth key and
 * state directory come from the environment and the file system, and are read while the flags are
 * defined, so they are fixed before parsing. The state directory is chosen by probing for an
 * existing state.json, first in the per-user folder and then in the machine-wide one. Every path
 * through cmdUp ends in a call to service::Exit or service::Fatal.
 */
#include "cmd/merivane/up.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent/agent.h"
#include "base/log.h"
#include "service/service.h"
#include "updater/updater.h"

namespace merivane::cmd {
namespace {

// Returns an empty string both when the variable is unset and when it is set to empty, so callers
// cannot tell the two apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Joins with the platform separator, adding one only when dir is non-empty and does not already
// end in it: join("/home/u", ".config") gives "/home/u/.config", and join("", "x") gives "x".
std::string join(const std::string& dir, std::string_view name) {
#if defined(_WIN32)
  constexpr char kSep = '\\';
#else
  constexpr char kSep = '/';
#endif
  if (dir.empty() || dir.back() == kSep) return dir + std::string(name);
  return dir + kSep + std::string(name);
}

}  // namespace

void defineUpFlags(base::FlagSet& fs, UpArgs& out) {
  // Flag pointers go straight into out.cfg, so parsing writes the agent configuration in place.
  // The defaults from env() and defaultStateDir() are computed here, once per call.
  agent::Config& c = out.cfg;
  fs.stringVar(&c.CoordURL, "coord", env("MERIVANE_COORD"),
               "coordination server URL, e.g. https://coord.example.com");
  fs.stringVar(&c.Org, "org", env("MERIVANE_ORG"),
               "organization name: sign in with SSO / Active Directory in the browser");
  fs.stringVar(&c.AuthKey, "authkey", env("MERIVANE_AUTHKEY"),
               "auth key (servers/headless machines; alternative to --org)");
  fs.stringVar(&c.StateDir, "state", defaultStateDir(), "state directory (keys, enrollment)");
  fs.stringVar(&c.Hostname, "hostname", "", "name shown to other devices (default: OS hostname)");
  // The port is parsed as a 64-bit value and narrowed later in parseUpArgs, so a value above 65535
  // is not rejected.
  fs.uintVar(&out.port, "port", kDefaultPort, "UDP port (0 = random); nothing needs to be forwarded to it");
  fs.boolVar(&c.Userspace, "userspace", false, "no adapter, no admin rights: use --expose/--forward");
  fs.boolVar(&c.NoIPv6, "no-ipv6", false, "no IPv6 mesh address (IPv4 only)");
  fs.stringVar(&c.TUNName, "tun", "", "adapter name (TUN mode)");
  fs.listVar(&c.Expose, "expose", "userspace: publish a local service, MESHPORT=HOST:PORT (repeatable)");
  fs.listVar(&c.Forward, "forward",
             "userspace: reach a mesh service locally, LOCALHOST:PORT=MESHIP:PORT or =NAME:PORT, "
             "e.g. 127.0.0.1:8080=laptop:80 (repeatable)");
  fs.stringVar(&c.StatusAddr, "api", "127.0.0.1:41112", "local status API address (empty to disable)");
  fs.boolVar(&c.OpenBrowser, "open-browser", true, "open the sign-in page automatically");
  fs.boolVar(&c.AllowInsecureHTTP, "allow-insecure-http", false,
             "allow backups to a plain-http coordination server (testing only)");
  fs.boolVar(&c.DisablePolicies, "no-policies", false,
             "don't run scheduled backups and security scans on this device");
  fs.boolVar(&c.ForceRelay, "force-relay", false, "never connect directly (diagnostics)");
  fs.boolVar(&c.NoRelay, "no-relay", false, "never use the relay (diagnostics)");
  fs.stringVar(&c.PinRelay, "relay", "",
               "always use this relay (host:port) instead of the nearest one (diagnostics)");
  fs.boolVar(&c.RelayOverHTTPS, "relay-over-https", false,
             "always reach the relay through the coordination server's HTTPS port "
             "(otherwise only when UDP is blocked)");
  fs.stringVar(&c.DrivesAddr, "drives", "127.0.0.1:5005",
               "serve your organization's shared folders as network drives here (empty = off)");
  fs.boolVar(&c.Verbose, "v", false, "verbose WireGuard logging");
  fs.stringVar(&c.BindIP, "bind", "", "local IP for the UDP socket (default: all interfaces)");
  fs.listVar(&c.AdvertiseRoutes, "advertise-routes",
             "offer to forward these networks for other devices, e.g. 192.168.1.0/24 "
             "(comma-separated or repeated; an administrator approves)");
  fs.boolVar(&c.AdvertiseExitNode, "advertise-exit-node", false,
             "offer to carry other devices' internet traffic (an administrator approves)");
  fs.stringVar(&c.ExitNode, "exit-node", "",
               "send this device's internet traffic through this device (name or address) "
               "until `merivane exit-node` changes it");
  fs.boolVar(&c.KillSwitch, "kill-switch", false,
             "block internet traffic while the chosen exit node is unavailable, instead of going "
             "out directly (a choice made with `merivane exit-node kill-switch` takes precedence)");
  // noSupervisor is kept in UpArgs rather than in the agent Config because only cmdUp reads it.
  fs.boolVar(&out.noSupervisor, "no-supervisor", false,
             "run without the update supervisor (no automatic updates)");
}

base::FlagSet::Outcome parseUpArgs(std::span<const std::string> args, UpArgs& out, std::string& err) {
  base::FlagSet fs("up");
  defineUpFlags(fs, out);
  auto outcome = fs.parse(args, err);
  // Narrowing runs whatever the outcome, so out is consistent even after help or an error. For
  // example, --port 70000 gives 70000 & 0xFFFF = 4464, and 65536 gives 0.
  out.cfg.ListenPort = static_cast<uint16_t>(out.port & 0xFFFF);
  return outcome;
}

std::optional<std::string> userConfigDir() {
#if defined(_WIN32)
  std::string dir = env("AppData");
  if (dir.empty()) return std::nullopt;
  return dir;
#else
  std::string dir = env("XDG_CONFIG_HOME");
  if (dir.empty()) {
    dir = env("HOME");
    if (dir.empty()) return std::nullopt;
    dir = join(dir, ".config");
  }
  // Applies to XDG_CONFIG_HOME and to the HOME-derived path alike. A relative XDG_CONFIG_HOME
  // yields nullopt instead of falling back to HOME.
  if (dir.front() != '/') return std::nullopt;
  return dir;
#endif
}

std::string systemStateDir() {
#if defined(_WIN32)
  std::string base = env("ProgramData");
  // Used when ProgramData is unset; the result is then C:\ProgramData\Merivane\device.
  if (base.empty()) base = "C:\\ProgramData";
  return join(join(base, "Merivane"), "device");
#else
  return "/var/lib/merivane/device";
#endif
}

std::string chooseStateDir(const std::optional<std::string>& userConfig, const std::string& systemDir) {
  // Without a user configuration folder the candidate is the relative .merivane, which resolves
  // against the working directory.
  std::string candidate = userConfig ? join(*userConfig, "Merivane") : std::string(".merivane");
  struct stat st{};
  if (::stat(join(candidate, "state.json").c_str(), &st) == 0) return candidate;
  // errno is read only when the stat of the system file fails. A permission error is treated like
  // an existing file, so an unprivileged user still selects the system directory; ENOENT and other
  // errors fall through to the user candidate.
  if (::stat(join(systemDir, "state.json").c_str(), &st) == 0 || errno == EACCES || errno == EPERM) {
    return systemDir;
  }
  return candidate;
}

std::string defaultStateDir() { return chooseStateDir(userConfigDir(), systemStateDir()); }

std::optional<std::string> insecureWarning(std::string_view coordURL) {
  if (!coordURL.starts_with("http://")) return std::nullopt;
  if (coordURL.find("127.0.0.1") != std::string_view::npos ||
      coordURL.find("localhost") != std::string_view::npos) {
    return std::nullopt;
  }
  return "WARNING: " + std::string(coordURL) +
         " is not https; sign-in and control traffic are not encrypted on the way to the server";
}

bool wantsSupervisor(bool noSupervisor) {
  // Only the exact value "1" counts; "true", " 1" or an empty value still mean supervising.
  return !noSupervisor && env("MERIVANE_WORKER") != "1";
}

void cmdUp(std::span<const std::string> args) {
  UpArgs up;
  std::string flagText;
  switch (parseUpArgs(args, up, flagText)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      std::fputs(flagText.c_str(), stderr);
      service::Exit(0);
    case base::FlagSet::Outcome::kError:
      std::fputs(flagText.c_str(), stderr);
      service::Exit(2);
  }
  agent::Config& cfg = up.cfg;
  // Checked before the supervisor branch, so a missing URL fails in this process rather than after
  // a worker is started.
  if (cfg.CoordURL.empty()) service::Fatal("--coord is required");

  if (wantsSupervisor(up.noSupervisor)) {
    // The update supervisor runs this executable again as the worker, with
    // the same arguments, and watches it.
    auto [ctx, stop] = service::Context();
    // The worker receives "up" followed by the original arguments unchanged, so it parses the same
    // flags. The supervisor gets cfg.StateDir as parsed here.
    std::vector<std::string> workerArgs{"up"};
    workerArgs.insert(workerArgs.end(), args.begin(), args.end());
    int code = updater::Supervise(ctx, "", workerArgs, cfg.StateDir, {}, {});
    stop();
    // The supervisor's return code becomes this process's exit code.
    service::Exit(code);
  }

  // This check and the insecure-URL warning run only in a process that runs the agent, not in a
  // supervising one.
  if (!cfg.Userspace && (!cfg.Expose.empty() || !cfg.Forward.empty())) {
    service::Fatal("--expose/--forward need --userspace (in TUN mode every port is reachable directly)");
  }
  if (auto w = insecureWarning(cfg.CoordURL)) base::logLine(*w);

  auto [ctx, stop] = service::Context();
  auto a = agent::New(cfg);
  auto st = a->Run(ctx);
  if (!st) {
    // An agent error that carries an exit code is logged and ends the process with that code. Any
    // other error goes through Fatal with its message.
    if (auto ee = agent::ExitError::from(st.error())) {
      base::logf("agent: {}", ee->Reason);
      stop();
      service::Exit(ee->Code);
    }
    service::Fatal(st.error().message());
  }
  stop();
  service::Exit(0);
}

}  // namespace merivane::cmd
