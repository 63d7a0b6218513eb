// The Windows engine: Windows updates through the embedded script, apps
// through winget, the Linux subsystem through its own updater, and two
// browsers through their own update programs. Everything runs through the
// command runner; the pure halves (command lines, parsers, classifiers) are
// here for tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "patch/patch.h"
#include "platform/command.h"

namespace merivane::patch {

// The Windows Update script as embedded at build time (written out with a
// byte-order mark).
std::string_view windowsUpdateScript();

// What the Windows engine reaches on the machine. Empty functions fall back
// to the real thing (environment, file system, no registry).
struct WinEnv {
  std::shared_ptr<platform::CommandRunner> runner;
  std::function<std::string(std::string_view)> getenv;
  // Sorted matches of a path pattern with "*" in it.
  std::function<std::vector<std::string>(const std::string&)> glob;
  std::function<bool(const std::string&)> exists;
  // Whether the registry marks a restart as pending.
  std::function<bool()> rebootKeys;
  std::string tempRoot;  // runWU's folder goes here; empty: the system's
};

class windowsEngine final : public Engine {
 public:
  explicit windowsEngine(WinEnv env);
  Result Install(const base::Context& ctx, const PatchPolicy& policy, const std::vector<Update>& updates) override;
  base::Result<std::vector<Update>> Pending(const base::Context& ctx, const PatchPolicy& policy) override;
  base::Status Restart(const base::Context& ctx, std::chrono::seconds delay, const std::string& message) override;
  bool RestartPending(const base::Context& ctx) override;

  // The helpers that reach the machine.
  base::Result<std::string> runWU(const base::Context& ctx, std::string_view mode, const std::vector<std::string>& env);
  std::string wingetPath();
  std::string wslPath();
  std::optional<Update> wslUpdate(const base::Context& ctx);
  base::Status runSelfUpdater(const base::Context& ctx, std::span<const struct SelfUpdater> updaters);
  bool stillOffered(const base::Context& ctx, const std::string& winget, const std::string& id);

 private:
  platform::CommandResult run(const base::Context& ctx, std::string program, std::vector<std::string> args,
                              std::vector<std::string> env = {}, std::chrono::milliseconds limit = {});
  std::string env(std::string_view k);
  WinEnv env_;
};

// The text of a script's failure: "what: err: first useful line" of its
// error output.
base::Error scriptError(std::string_view what, const base::Error& err, std::string_view stderrText);

// The script's output.
base::Result<std::vector<Update>> ParseWindowsList(std::string_view output);
base::Result<Result> ParseWindowsResult(std::string_view output);

// winget.
base::Result<std::vector<std::string>> wingetUpgradeArgs(std::string_view id);
std::vector<std::string> wingetListArgs();
// The message for an upgrade failure people can act on; nullopt when the
// output is not one of them.
std::optional<std::string> ClassifyWingetFailure(std::string_view id, std::string_view output);
bool userScoped(std::string_view output);
std::string lastLine(std::string_view output, const base::Error& err);
std::string ParseWingetShowVersion(std::string_view text);

// WSL's version output (often UTF-16LE).
std::string ParseWSLVersion(std::string_view bytes);
std::string decodeWSL(std::string_view bytes);

// A program that updates an app winget can't.
struct SelfUpdater {
  std::string Path;  // below the Program Files folder; may hold "*"
  std::string Args;  // space-separated
};
// The self-updaters of a winget package ID; empty when it has none.
std::span<const SelfUpdater> selfUpdatersOf(std::string_view id);

// shutdown.exe's arguments for a restart.
std::vector<std::string> restartArgs(std::chrono::seconds delay, const std::string& message);

}  // namespace merivane::patch
