// Reading Windows command lines back (the other direction of
// windowsCommandLine in platform/command.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace merivane::platform {

// The arguments a Windows program's C runtime makes of a command line (the
// part after the program name), by the MSVCRT rules: 2n backslashes and a
// quote give n backslashes and toggle quoting; 2n+1 backslashes and a quote
// give n backslashes and a literal quote; "" inside quotes is a literal
// quote; other backslashes are literal; white space outside quotes
// separates arguments.
std::vector<std::string> splitWindowsArgs(std::string_view line);

}  // namespace merivane::platform
