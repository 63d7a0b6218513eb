// The process host: what every command gets before it runs (the environment
// file and certificate pins), the process context of long-running commands
// (ended by Ctrl+C, a termination signal, a service stop request or the end of
// standard input), the log file, and the way the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"

namespace merivane::service {

// Installs the certificate pins of MERIVANE_SERVER_PIN for every HTTPS
// connection. Set by main before init().
using PinInstaller = std::function<base::Status(std::string_view pins)>;
void setPinInstaller(PinInstaller installer);

// Package start, first thing in main: loads the file named by
// MERIVANE_ENV_FILE and installs the pins of MERIVANE_SERVER_PIN (an error is
// logged unchanged and the process goes on without pins).
void init();

// Sets the variables of an environment file that are not set yet. Lines of
// "NAME=value"; a byte order mark and surrounding white space are removed,
// empty lines and lines starting with "#" are skipped, no quotes are removed.
// An empty path, a missing or unreadable file do nothing.
void LoadEnvFile(const std::string& path);

// The longest line of an environment file, in bytes (without its line feed).
inline constexpr size_t kMaxEnvLine = 64 * 1024;

struct ProcessContext {
  base::Context ctx;
  // Cancels ctx and stops the signal handling.
  std::function<void()> stop;
};

// The process context of a long-running command; sets up the log first.
ProcessContext Context();

// Ends the process with code (after the service handler has it, when the
// process runs as a service).
[[noreturn]] void Exit(int code);

// Writes message to the log as one line, then Exit(1).
[[noreturn]] void Fatal(std::string_view message);

template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... args) {
  Fatal(fmt::format(f, std::forward<A>(args)...));
}

// The log file of a Windows service without MERIVANE_LOG: the executable's
// file name without its extension and ".log", in "Merivane\\logs" under the
// ProgramData folder (backslashes, as Windows writes them).
std::string defaultServiceLogPath(std::string_view programData, std::string_view exePath);

// A log file is rotated when it is larger than this.
inline constexpr int64_t kMaxLogSize = 20971520;

// Opens the log file for appending (0640), creating its folder (0755). Unless
// worker is set, a file larger than kMaxLogSize is first renamed to path +
// ".old", replacing an older one. Returns the open descriptor.
base::Result<int> openLog(const std::string& path, bool worker);

}  // namespace merivane::service
