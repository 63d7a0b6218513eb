// Where this program's executable lies.
#pragma once

#include <string>

#include "base/error.h"

namespace merivane::platform {

// The absolute path of the running executable, links resolved.
base::Result<std::string> executablePath();

}  // namespace merivane::platform
