// File helpers of the updater package.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace merivane::updater {

std::string joinPath(const std::string& dir, std::string_view name);
base::Result<std::string> readFile(const std::string& path);
// Creates or truncates path with mode.
base::Status writeFile(const std::string& path, std::string_view data, mode_t mode);
// Writes path + ".new" and renames it to path.
base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace merivane::updater
