// The patch command: "now" asks the running agent for a patch run, "status"
// shows the last one, both through the agent's local status API.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace merivane::cmd {

inline constexpr std::string_view kPatchUsage =
    "merivane patch <command>\n"
    "  now [--only TEXT]   install updates now (your organization's rules; --only: just updates whose name contains TEXT)\n"
    "  status              what the last run installed, and whether a restart is needed\n";

// Runs the patch command with the arguments after "patch"; returns the
// exit code (2 usage or flags, 1 failure).
int cmdPatch(std::span<const std::string> args, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace merivane::cmd
