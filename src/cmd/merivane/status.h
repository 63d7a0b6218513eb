// The commands for the person at the device that talk to the running agent:
// status, exit-node and login.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "agent/status.h"
#include "base/time.h"

namespace merivane::cmd {

// "never" for the zero time, else the time since t rounded to the minute
// and " ago" ("2h5m0s ago", "0s ago").
std::string ago(const base::Time& t, const base::Time& now);

// What status prints for an agent's answer, at time now: the lines about
// this device, an empty line and the table of peers.
std::string statusText(const agent::StatusView& v, const base::Time& now);

// Lines of cells as a table: every column but the last padded to its widest
// cell plus two spaces.
std::string alignColumns(const std::vector<std::vector<std::string>>& rows);

// What "exit-node" (list) prints for an agent's answer.
std::string exitNodeListing(const agent::StatusView& v);

// The exit-node command's help text.
std::string_view exitNodeHelp();

// The commands; each returns the process exit code.
int cmdStatus(std::span<const std::string> args);
int cmdExitNode(std::span<const std::string> args);

// login, with the pauses between its checks and its time limit.
struct LoginWaits {
  std::chrono::nanoseconds poll = std::chrono::seconds(2);
  std::chrono::nanoseconds limit = std::chrono::minutes(10);
};
int cmdLogin(std::span<const std::string> args, const LoginWaits& waits = {});

}  // namespace merivane::cmd
