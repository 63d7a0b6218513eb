// The Linux engine: apt's upgradable packages (security ones by the suite
// they come from), installed non-interactively by name, reported per
// package.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "patch/patch.h"
#include "platform/command.h"

namespace merivane::patch {

struct AptEnv {
  std::shared_ptr<platform::CommandRunner> runner;  // null: the system's
  // Options put before every apt command ("-o", "Dir::Etc::SourceList=...").
  std::vector<std::string> options;
  bool refresh = true;  // fetch the package lists before listing
  std::function<bool()> restartRequired;  // null: the system's marker
};

class aptEngine final : public Engine {
 public:
  explicit aptEngine(AptEnv env);
  Result Install(const base::Context& ctx, const PatchPolicy& policy, const std::vector<Update>& updates) override;
  base::Result<std::vector<Update>> Pending(const base::Context& ctx, const PatchPolicy& policy) override;
  base::Status Restart(const base::Context& ctx, std::chrono::seconds delay, const std::string& message) override;
  bool RestartPending(const base::Context& ctx) override;

 private:
  platform::CommandResult run(const base::Context& ctx, std::string program, std::vector<std::string> args);
  base::Result<std::vector<Update>> list(const base::Context& ctx);
  AptEnv env_;
};

// "apt list --upgradable": one update per package ("name old -> new", the
// package name as ID, security when a suite ends in "-security").
std::vector<Update> ParseAptUpgradable(std::string_view text);
// Package names apt takes as names (never as options).
bool aptPackageName(std::string_view name);
// shutdown's arguments for a restart in whole minutes (at least one).
std::vector<std::string> linuxRestartArgs(std::chrono::seconds delay, const std::string& message);

}  // namespace merivane::patch
