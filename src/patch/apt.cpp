/*
 * Finds and installs Linux package upgrades through apt, run by a command runner, and schedules
 * restarts with shutdown. Pending may refresh the package lists first, then list runs "apt list
 * --upgradable" and ParseAptUpgradable turns its lines into Update records. Install passes every
 * valid name to a single "apt-get install --only-upgrade", then lists again: a package still
 * offered counts as failed. Every apt call goes through run, which prepends the configured
 * options, forces a non-interactive C locale and caps the time at the smaller of an hour and the
 * context's remaining time.
 */
#include "patch/apt.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>

#include "base/text.h"
#include "patch/windows.h"
#include "platform/hostinfo.h"

namespace merivane::patch {
namespace {

constexpr std::chrono::minutes kAptLimit{60};

// The failure apt explains itself ("E: ..."), else the last line.
std::string aptError(std::string_view output, const base::Error& err) {
  std::string last;
  // Keeps the last "E: " line, so when several errors are printed the final one is reported.
  for (const auto& raw : base::split(output, '\n')) {
    std::string_view l = base::trimSpace(raw);
    if (base::startsWith(l, "E: ")) last = std::string(l);
  }
  return last.empty() ? lastLine(output, err) : last;
}

}  // namespace

bool aptPackageName(std::string_view name) {
  // At most 128 characters, and never starting with '-', so apt cannot read a name as an option.
  static const std::regex r("^[a-z0-9][a-z0-9+.-]{0,127}$");
  return std::regex_match(std::string(name), r);
}

std::vector<Update> ParseAptUpgradable(std::string_view text) {
  std::vector<Update> out;
  for (const auto& raw : base::split(text, '\n')) {
    // "name/suite[,suite...] version arch [upgradable from: old]"
    std::string_view line = base::trimSpace(raw);
    size_t from = line.find("[upgradable from: ");
    size_t slash = line.find('/');
    size_t sp = line.find(' ');
    // Skips lines that lack the marker, a slash or a space, and lines whose first slash comes
    // after the first space.
    if (from == std::string_view::npos || slash == std::string_view::npos || sp == std::string_view::npos || slash > sp) {
      continue;
    }
    std::string name(line.substr(0, slash));
    // For example, "foo/stable-security,stable 1.2 amd64 [upgradable from: 1.1]" gives name foo,
    // suites "stable-security,stable", version 1.2 and old 1.1, and it is marked security.
    std::string suites(line.substr(slash + 1, sp - slash - 1));
    std::string_view rest = base::trimSpace(line.substr(sp));
    std::string version(rest.substr(0, rest.find(' ')));
    // 18 is the length of "[upgradable from: ".
    std::string old(line.substr(from + 18));
    if (!old.empty() && old.back() == ']') old.pop_back();
    if (!aptPackageName(name) || version.empty()) continue;
    bool security = false;
    for (const auto& s : base::split(suites, ',')) security = security || base::endsWith(s, "-security");
    out.push_back(Update{fmt::format("{} {} -> {}", name, old, version), name, std::string(kKindOS), security});
  }
  return out;
}

std::vector<std::string> linuxRestartArgs(std::chrono::seconds delay, const std::string& message) {
  // Rounds up to whole minutes with a floor of 1: 90 s gives +2, and 0 s gives +1.
  int64_t minutes = std::max<int64_t>(1, (delay.count() + 59) / 60);
  return {"-r", fmt::format("+{}", minutes), message};
}

aptEngine::aptEngine(AptEnv env) : env_(std::move(env)) {
  // Empty fields are filled with system defaults, so the later calls use them without checking.
  if (!env_.runner) env_.runner = platform::systemRunner();
  if (!env_.restartRequired) env_.restartRequired = platform::systemRestartRequired;
}

platform::CommandResult aptEngine::run(const base::Context& ctx, std::string program, std::vector<std::string> args) {
  platform::Command c;
  c.program = std::move(program);
  c.args = env_.options;
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = {"DEBIAN_FRONTEND=noninteractive", "LANG=C", "LC_ALL=C"};
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kAptLimit);
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Context::Clock::now());
    // Example: with 5 minutes left the limit is 5 minutes. A passed deadline gives a negative
    // remainder, which is raised to 1 ms.
    limit = std::clamp(left, std::chrono::milliseconds(1), limit);
  }
  c.timeout = limit;
  return env_.runner->run(c);
}

base::Result<std::vector<Update>> aptEngine::list(const base::Context& ctx) {
  auto r = run(ctx, "apt", {"list", "--upgradable"});
  if (!r.ok()) return base::fail(base::Error(fmt::format("list updates: {}", aptError(r.output, *r.err))));
  return ParseAptUpgradable(r.output);
}

base::Result<std::vector<Update>> aptEngine::Pending(const base::Context& ctx, const PatchPolicy&) {
  if (env_.refresh) {
    // Stale lists still tell what is known to be pending.
    (void)run(ctx, "apt-get", {"update", "-q"});
  }
  return list(ctx);
}

Result aptEngine::Install(const base::Context& ctx, const PatchPolicy&, const std::vector<Update>& updates) {
  Result res;
  // Waits up to 120 s for the dpkg lock. The confdef/confold options answer config-file prompts
  // with the default, or else by keeping the installed file.
  std::vector<std::string> args{"install", "-y", "-q", "--only-upgrade", "-o", "DPkg::Lock::Timeout=120",
                                "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"};
  std::vector<const Update*> asked;
  for (const auto& u : updates) {
    // Invalid names are reported as failed and never reach the command line.
    if (!aptPackageName(u.ID)) {
      res.Failed.push_back(itemOf(u, fmt::format("{} is not a package name", base::quote(u.ID))));
      continue;
    }
    asked.push_back(&u);
    args.push_back(u.ID);
  }
  if (asked.empty()) return res;
  auto r = run(ctx, "apt-get", args);
  // On cancellation the asked packages are reported neither installed nor failed.
  if (ctx.done()) return res;
  // What is still offered did not install.
  std::set<std::string> still;
  auto again = list(ctx);
  if (again) {
    for (const auto& u : *again) still.insert(u.ID);
  }
  for (const Update* u : asked) {
    PatchItem item = itemOf(*u);
    // If listing again works, whether the package is still offered decides the outcome whatever
    // apt-get returned. If listing fails, apt-get's own result decides.
    bool failed = again ? still.count(u->ID) > 0 : !r.ok();
    if (!failed) {
      res.Installed.push_back(item);
      continue;
    }
    item.Error = r.ok() ? "still offered after the upgrade" : aptError(r.output, *r.err);
    if (!again) item.Error = aptError(r.output, *r.err);
    res.Failed.push_back(item);
  }
  res.RestartPending = env_.restartRequired();
  return res;
}

base::Status aptEngine::Restart(const base::Context&, std::chrono::seconds delay, const std::string& message) {
  platform::Command c;
  c.program = "shutdown";
  c.args = linuxRestartArgs(delay, message);
  c.timeout = std::chrono::minutes(1);
  auto r = env_.runner->run(c);
  if (r.ok()) return {};
  return base::failf("restart: {}", lastLine(r.output, *r.err));
}

bool aptEngine::RestartPending(const base::Context&) { return env_.restartRequired(); }

std::shared_ptr<Engine> systemEngine() {
#ifdef _WIN32
  return std::make_shared<windowsEngine>(WinEnv{});
#else
  return std::make_shared<aptEngine>(AptEnv{});
#endif
}

}  // namespace merivane::patch
