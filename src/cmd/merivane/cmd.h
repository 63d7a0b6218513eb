// The entry point of the executable: the first command-line word picks the
// command.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace merivane::cmd {

// The usage text (written to standard error, then exit 2).
std::string_view usageText();

// "merivane VERSION (PLATFORM)\n".
std::string versionLine();

// The one-line usage of a command that this build does not carry yet, or
// nullopt for any other word.
std::optional<std::string_view> unavailableUsage(std::string_view word);

// Runs the command named by args[0] with the rest of args; returns the
// process exit code (up ends the process itself).
int dispatch(std::span<const std::string> args);

// The whole entry point.
int Main(int argc, char** argv);

}  // namespace merivane::cmd
