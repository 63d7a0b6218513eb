// The console as interactive commands use it: whether a standard stream is a
// terminal, and reading a secret from standard input without echoing it.
#pragma once

#include <string>

#include "base/error.h"

namespace merivane::platform {

enum class StdStream { kIn, kOut, kErr };

// Whether the stream is a terminal (a console on Windows).
bool isTerminal(StdStream s);

// Reads one line from standard input, without its line ending. When standard
// input is a terminal its echo is off while the line is read, and it comes
// back on even when Ctrl+C ends the process during the read. At the end of
// the input with nothing read, the error is "EOF".
base::Result<std::string> readLineNoEcho();

}  // namespace merivane::platform
