// The access command: ask an administrator for temporary access to another
// device, and see the answers. It talks only to the running agent, which
// relays the requests with this device's credentials.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/time.h"
#include "proto/access.h"

namespace merivane::cmd {

// A duration in whole minutes for display: "2d", "3h", "45m"; "0d" for 0.
std::string accessDuration(int64_t minutes);

// text without control characters (below 32, 127, and 128 to 159).
std::string printable(std::string_view text);

// One request's answer as "requests" shows it, at time now.
std::string accessStateText(const proto::AccessRequest& r, const base::Time& now);

// What "requests" prints for the list, at time now.
std::string accessRequestsText(const std::vector<proto::AccessRequest>& list, const base::Time& now);

// The command; returns the process exit code.
int cmdAccess(std::span<const std::string> args);

}  // namespace merivane::cmd
