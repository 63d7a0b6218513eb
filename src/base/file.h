// Whole-file reads.
#pragma once

#include <string>

#include "base/error.h"

namespace merivane::base {

// The whole content of the file at path. Errors read "open PATH: ..." or
// "read PATH: ..." and carry the errno.
Result<std::string> readFile(const std::string& path);

}  // namespace merivane::base
