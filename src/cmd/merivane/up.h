// The up command: reads its flags into the agent's Config, decides whether
// this process supervises a worker or runs the agent itself, and maps the
// agent's end to the process exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "base/flags.h"

namespace merivane::cmd {

inline constexpr uint64_t kDefaultPort = 41641;

struct UpArgs {
  agent::Config cfg;
  uint64_t port = kDefaultPort;  // ListenPort takes its low 16 bits
  bool noSupervisor = false;
};

// Defines the flags of up on fs, bound to out. Defaults that come from the
// environment are read now, so a flag given on the command line wins.
void defineUpFlags(base::FlagSet& fs, UpArgs& out);

// Parses the arguments after "up" into out (with ListenPort filled in).
// err receives the flag list for "-h" and the error and flag list for a bad
// flag.
base::FlagSet::Outcome parseUpArgs(std::span<const std::string> args, UpArgs& out, std::string& err);

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config;
// nullopt when neither gives an absolute path.
std::optional<std::string> userConfigDir();

// The state directory shared by the whole machine.
std::string systemStateDir();

// The default state directory: the user's one when it holds a "state.json";
// else the system one when its "state.json" exists or cannot be examined for
// lack of permission; else the user's one (".merivane" without a user
// configuration folder).
std::string chooseStateDir(const std::optional<std::string>& userConfig, const std::string& systemDir);
std::string defaultStateDir();

// The warning for a coordination URL that is plain HTTP and not on this
// machine, or nullopt.
std::optional<std::string> insecureWarning(std::string_view coordURL);

// Whether this up process becomes the update supervisor: unless --no-supervisor
// was given or MERIVANE_WORKER is exactly "1".
bool wantsSupervisor(bool noSupervisor);

// Runs up with the arguments after "up"; ends the process.
[[noreturn]] void cmdUp(std::span<const std::string> args);

}  // namespace merivane::cmd
