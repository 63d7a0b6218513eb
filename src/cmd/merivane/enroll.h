// The enroll command: signs this device in once, without running the agent
// (for installers), and leaves the identity in the state directory that the
// service will use.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "agent/config.h"
#include "base/flags.h"

namespace merivane::cmd {

inline constexpr std::string_view kEnrollUsage =
    "usage: merivane enroll --coord URL (--org NAME | --authkey KEY) [--state DIR] [--hostname NAME]";

struct EnrollArgs {
  agent::Config cfg;
  std::chrono::nanoseconds timeout = std::chrono::minutes(10);
};

// Defines the flags of enroll on fs, bound to out. Defaults that come from
// the environment are read now, so a flag given on the command line wins.
void defineEnrollFlags(base::FlagSet& fs, EnrollArgs& out);

// Runs enroll with the arguments after "enroll"; returns the exit code (0
// enrolled, 1 failed, 2 bad flags).
int cmdEnroll(std::span<const std::string> args);

}  // namespace merivane::cmd
