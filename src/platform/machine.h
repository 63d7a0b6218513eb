// Facts kept by Windows itself that the patch and fix code reads: security
// descriptors of files, values in the machine's registry, the fixed drives.
// Elsewhere there is no registry (nothing is found) and the root folder is
// the one fixed drive; the security descriptor is made from the owner and
// the mode bits, so the same trust checks apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace merivane::platform {

// The owner and access list of a file or folder, as a self-relative
// security descriptor (the documented binary form).
base::Result<std::vector<uint8_t>> securityDescriptor(const std::string& path);

// A text value (plain or with environment references left unexpanded) under
// a key of HKEY_LOCAL_MACHINE, e.g. key "SOFTWARE\\Valve\\Steam", value
// "InstallPath"; nullopt when the key or value is missing or not text.
std::optional<std::string> machineRegistryText(std::string_view key, std::string_view value);

// The same under a root: "HKLM", or "HKU\\<SID>" for a user's loaded hive;
// view32 reads the 32-bit programs' view. Any other root finds nothing.
std::optional<std::string> registryText(std::string_view root, std::string_view key, std::string_view value,
                                        bool view32 = false);

// The names of the hives loaded under HKEY_USERS (SIDs of signed-in users
// and services, ".DEFAULT", "<SID>_Classes"); empty where there is no
// registry.
std::vector<std::string> loadedUserHives();

// The roots of the fixed drives ("C:\\", ...); "/" where drives have no
// letters.
std::vector<std::string> fixedDrives();

}  // namespace merivane::platform
