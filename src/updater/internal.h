// File helpers of the updater package.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace merivane::updater {

std::string joinPath(const std::string& dir, std::string_view name);
base::Result<std::string> readFile(const std::string& path);

}  // namespace merivane::updater
