// Files that only their owner may read: sessions and other secrets a command
// keeps between runs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace merivane::platform {

// Writes data to path so that only the current user can read or change it
// (permissions 0600 on POSIX; the user's profile on Windows). The content
// goes to a temporary file in the same folder that is renamed over path, so a
// reader sees the old file or the new one. The folder, when missing, is
// created for the owner alone (0700), parents included.
base::Status writePrivateFile(const std::string& path, std::string_view data);

}  // namespace merivane::platform
