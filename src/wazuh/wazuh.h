// The SIEM agent that the device agent installs and looks after: the table
// of its installer packages, the check of a downloaded package, and the
// edits of its configuration and key files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace merivane::wazuh {

// The agent version that the table installs.
inline constexpr std::string_view kVersion = "4.14.9-1";

// The vendor's package server; the table's paths lie below it.
inline constexpr std::string_view kPackageHost = "https://packages.wazuh.com";

struct Package {
  std::string URL;
  std::string SHA256;  // hex
  std::string Kind;    // "msi", "deb", "rpm" or "pkg"
};

// The package for a platform key ("windows/amd64", "linux/amd64/deb", ...).
std::optional<Package> PackageFor(std::string_view platform);

// Checks the file's SHA-256 against expected (hex, any letter case).
base::Status Verify(const std::string& path, std::string_view expected);

// Points the agent's XML configuration at the local tunnel listener
// (127.0.0.1:port over TCP) and switches its own enrollment off. Everything
// outside the edited elements is kept as it was: comments, other sections,
// line ends, entity references.
base::Result<std::string> SetManager(std::string_view conf, uint16_t port);

// The client key line from the enrollment answer's key (standard Base64 of
// "<id> <name> <ip> <secret>"), followed by a line feed.
base::Result<std::string> ClientKeysLine(std::string_view key);

// The status from the agent's state file ("status='connected'" gives
// "connected"); empty when the file has none.
std::string ParseAgentState(std::string_view state);

}  // namespace merivane::wazuh
