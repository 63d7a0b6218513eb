// The admin command: parses the sub-command and its flags, runs it through
// package admin with the process's standard streams, and prints the outcome.
#pragma once

#include <span>
#include <string>

namespace merivane::cmd {

// Runs admin with the arguments after "admin"; returns the exit code (0 done,
// 1 failed, 2 usage or a flag error).
int cmdAdmin(std::span<const std::string> args);

}  // namespace merivane::cmd
