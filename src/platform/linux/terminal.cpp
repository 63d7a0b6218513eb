/*
 * Reads a secret line from standard input with echo off, and tells whether a standard stream is a
 * terminal. While echo is off, handlers for SIGINT, SIGTERM and SIGHUP put the saved settings back
 * before the process dies of the signal. g_echoOff, through exchange, decides whether the handler
 * or the normal path does the restore, so it happens once.
 */
#include "platform/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace merivane::platform {
namespace {

// The terminal settings to put back when a signal ends the process while
// echo is off. Only one secret is read at a time.
termios g_saved;
std::atomic<bool> g_echoOff{false};

// Resetting to the default action before raising makes the process end just as the signal would
// have ended it.
void restoreAndReraise(int sig) {
  if (g_echoOff.exchange(false)) ::tcsetattr(0, TCSAFLUSH, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool isTerminal(StdStream s) {
  int fd = s == StdStream::kIn ? 0 : s == StdStream::kOut ? 1 : 2;
  return ::isatty(fd) == 1;
}

base::Result<std::string> readLineNoEcho() {
  termios old{};
  bool tty = ::tcgetattr(0, &old) == 0;
  struct sigaction oldInt{}, oldTerm{}, oldHup{};
  if (tty) {
    g_saved = old;
    struct sigaction sa{};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);
    ::sigaction(SIGHUP, &sa, &oldHup);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ICANON and ISIG are forced on, so the line is edited as usual and Ctrl-C still raises
    // SIGINT.
    quiet.c_lflag |= ICANON | ISIG;
    g_echoOff = true;
    if (::tcsetattr(0, TCSAFLUSH, &quiet) != 0) {
      int e = errno;
      g_echoOff = false;
      ::sigaction(SIGINT, &oldInt, nullptr);
      ::sigaction(SIGTERM, &oldTerm, nullptr);
      ::sigaction(SIGHUP, &oldHup, nullptr);
      return base::fail(base::sysError("turn off echo", e));
    }
  }
  std::string line;
  int err = 0;
  bool any = false;
  for (;;) {
    char c;
    // Reading one byte at a time takes nothing after the newline from the input.
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (tty) {
    if (g_echoOff.exchange(false)) ::tcsetattr(0, TCSAFLUSH, &old);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
  }
  if (err != 0) return base::fail(base::sysError("read", err));
  // End of input with no byte at all is an eof-kind error; an unterminated last line is returned
  // as it is.
  if (!any) return base::fail(base::Error("EOF").withKind("eof"));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace merivane::platform
