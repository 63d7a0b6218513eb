/*
 * Console helpers. isTerminal tells a console handle from a redirected file or pipe, since
 * GetConsoleMode succeeds only on consoles. readLineNoEcho reads one line with echo switched off
 * and restores the previous mode afterwards.
 */
#include "platform/terminal.h"

#include <windows.h>
#include <io.h>

namespace merivane::platform {

bool isTerminal(StdStream s) {
  DWORD id = s == StdStream::kIn ? STD_INPUT_HANDLE : s == StdStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  HANDLE h = ::GetStdHandle(id);
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode) != 0;
}

base::Result<std::string> readLineNoEcho() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD old = 0;
  bool console = in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &old) != 0;
  if (console) {
    // Ctrl+C still ends the process; the console restores its own modes then.
    ::SetConsoleMode(in, (old | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  std::string line;
  bool any = false;
  DWORD err = 0;
  for (;;) {
    char c;
    DWORD n = 0;
    // Reads one byte at a time so nothing past the newline is consumed; a broken pipe counts as
    // end of input.
    if (!::ReadFile(in, &c, 1, &n, nullptr)) {
      err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) err = 0;
      break;
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (console) ::SetConsoleMode(in, old);
  if (err != 0) return base::failf("read: error {}", static_cast<unsigned long>(err));
  // Hitting end of input before any byte is an eof error, while a bare newline returns "".
  if (!any) return base::fail(base::Error("EOF").withKind("eof"));
  // Strips the carriage return, so "abc\r\n" yields "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace merivane::platform
