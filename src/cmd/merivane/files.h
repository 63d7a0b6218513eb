// The files command (shared files through the server's files API) and the
// drive command (shares as network drives through the agent's local
// endpoint): parsing and printing; the work is in the drives package.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/command.h"
#include "proto/messages.h"

namespace merivane::cmd {

struct FilesIO {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Environment lookups (MERIVANE_FILES_TOKEN, MERIVANE_COORD).
  std::function<std::string(const std::string&)> env;
  // The default state directory; empty: the system's.
  std::string stateDir;
  // Whether progress is drawn on err; nullopt: when err is a terminal.
  std::optional<bool> terminal;
  // The command's context; nullopt: one that an interrupt cancels.
  std::optional<base::Context> ctx;
  // The browser sign-in; empty: the real one.
  std::function<base::Result<proto::LoginPollResponse>(const base::Context&, const std::string&,
                                                       const proto::LoginStartRequest&)>
      orgLogin;
  // Runs sc and net for the drive command; null: the system's runner.
  std::shared_ptr<platform::CommandRunner> runner;
};

// Both return the exit code (2 usage, 1 failure).
int cmdFiles(std::span<const std::string> args, FilesIO io = {});
int cmdDrive(std::span<const std::string> args, FilesIO io = {});

}  // namespace merivane::cmd
