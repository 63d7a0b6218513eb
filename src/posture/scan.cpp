// A scan: the collector of this build (or the one asked for), then the
// checks; and running one finding's fix.
#include <fmt/format.h>

#include "base/text.h"
#include "posture/posture.h"

namespace merivane::posture {

// Any collector name other than "windows", an unknown one included, goes to the Linux collector.
// Only the Windows path can return an error, and that error is passed on unchanged.
base::Result<Report> Scan(const base::Context& ctx, const ScanOptions& opts) {
  // A steady clock is used, so the reported duration covers both collection and evaluation and
  // does not move with wall-clock changes.
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<platform::CommandRunner> runner = opts.runner ? opts.runner : platform::systemRunner();
  std::string which = opts.collector;
  if (which.empty()) {
#ifdef _WIN32
    which = "windows";
#else
    which = "linux";
#endif
  }
  Facts facts;
  if (which == "windows") {
    auto f = collectWindows(ctx, *runner, opts.tempDir);
    if (!f) return std::unexpected(f.error());
    facts = std::move(*f);
  } else {
    // System sources come first, then overrides. When linuxSources is given, root and
    // commandTimeout are always taken from it, while the runner and the function members are taken
    // only when set. opts.runner is consulted only when linuxSources is absent.
    LinuxSources src = systemLinuxSources();
    if (opts.linuxSources) {
      const LinuxSources& o = *opts.linuxSources;
      src.root = o.root;
      src.commandTimeout = o.commandTimeout;
      if (o.runner) src.runner = o.runner;
      if (o.listening) src.listening = o.listening;
      if (o.elevated) src.elevated = o.elevated;
      if (o.hostname) src.hostname = o.hostname;
    } else if (opts.runner) {
      src.runner = opts.runner;
    }
    facts = collectLinux(ctx, src);
  }
  Report r = Evaluate(facts, base::Time::now());
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  r.Duration = base::formatDuration(took);
  return r;
}

// Any FixShell other than "sh", empty included, runs through powershell.exe with a hidden window.
platform::Command fixCommand(const Finding& f, const base::Context& ctx) {
  platform::Command c;
  if (f.FixShell == "sh") {
    c.program = "sh";
    c.args = {"-c", f.FixCommand};
  } else {
    c.program = "powershell.exe";
    c.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", f.FixCommand};
    c.hidden = true;
  }
  // No limit of its own: the caller's deadline, if it has one.
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Context::Clock::now());
    // The timeout is at least 1 ms, so a deadline already passed still gives a positive timeout.
    // Without a deadline the timeout is left at its default, which the test reads as zero.
    c.timeout = std::max(left, std::chrono::milliseconds(1));
  }
  return c;
}

FixResult RunFix(const base::Context& ctx, platform::CommandRunner& runner, const Finding& f) {
  // Nothing is run for a finding without a fix command, and the error names the finding's ID.
  if (f.FixCommand.empty()) return FixResult{"", base::Error(fmt::format("{} has no fix command", f.ID))};
  platform::CommandResult r = runner.run(fixCommand(f, ctx));
  return FixResult{std::move(r.output), std::move(r.err)};
}

}  // namespace merivane::posture
