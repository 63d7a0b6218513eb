// Windows helpers at the boundary to the system: UTF-8 (ours) to UTF-16
// (the wide-character API) and back, and errors from GetLastError codes.
#pragma once

#if defined(_WIN32)

#include <string>
#include <string_view>

#include "base/error.h"

namespace merivane::base {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view s);

// The system's text for an error code, without its final period and line
// end ("The system cannot find the file specified").
std::string winErrorText(unsigned long code);
// "prefix: text" with the code kept as the error's number.
Error winError(std::string_view prefix, unsigned long code);

}  // namespace merivane::base

#endif
