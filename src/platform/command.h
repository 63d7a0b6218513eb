// Running external programs: a program with separate arguments (never a
// shell), extra environment and a time limit. The result holds the combined
// standard output and standard error and the exit status.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace merivane::platform {

struct Command {
  std::string program;             // a path, or a name looked up in PATH
  std::vector<std::string> args{};   // arguments after the program name
  std::vector<std::string> env{};    // extra "K=V", added to (and overriding) the inherited environment
  std::chrono::milliseconds timeout{0};  // 0: none
  bool hidden = false;  // Windows: no console window for the program
  // A user account to run the program as. The service never does that: work
  // in a user's context is the tray's, so a runner refuses such a command.
  std::string user{};
};

struct CommandResult {
  std::string output;  // standard output and standard error, interleaved as written
  int exitCode = -1;   // -1 when the program did not start or ended by a signal
  // None on exit 0; "exit status N" on a non-zero exit (exitCode() detail set);
  // the start error; "signal: killed" after the time limit (kind "timeout").
  std::optional<base::Error> err;

  bool ok() const { return !err.has_value(); }
};

inline constexpr std::string_view kRunAsUserError = "the service doesn't run programs as a user on Windows";

// The refusal every system runner gives for a command with a user account,
// before anything is started; none otherwise.
inline std::optional<base::Error> refuseUser(const Command& c) {
  if (c.user.empty()) return std::nullopt;
  return base::Error(std::string(kRunAsUserError));
}

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const Command& c) = 0;
};

// The runner that starts real processes. Safe for concurrent use.
std::shared_ptr<CommandRunner> systemRunner();

// "prog arg1 arg2", for messages and logs.
std::string commandLine(const Command& c);

// One argument quoted for a Windows command line so that the C runtime's
// parser (CommandLineToArgvW and the MSVCRT rules) gives it back unchanged:
// left alone when it has no space, tab, line feed, vertical tab or double
// quote and is not empty; otherwise in double quotes, with every double
// quote escaped and the backslashes before a quote or the closing quote
// doubled.
std::string quoteWindowsArg(std::string_view arg);
// The program and its arguments as one command line for CreateProcess.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace merivane::platform
