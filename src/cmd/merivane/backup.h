// The backup command: "now" asks the running agent for a backup through its
// local status API; "list", "files" and "restore" read this device's state
// and talk to the coordination server themselves ("list" asks the agent
// when the state cannot be read).
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/state.h"
#include "base/context.h"

namespace merivane::cmd {

inline constexpr std::string_view kBackupUsage =
    "merivane backup <command>\n"
    "  now                          back up this device now (uses your organization's policy)\n"
    "  list                         list this device's snapshots\n"
    "  files --snapshot ID          list files in a snapshot\n"
    "  restore --snapshot ID [--target DIR] [--filter TEXT]   restore files from a snapshot\n";

struct BackupIO {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // How the state file is read (tests: a reader without permission).
  agent::FileReader read = agent::readStateFile;
  // Whether progress is drawn on err; nullopt: when err is a terminal.
  std::optional<bool> terminal;
  // The command's context; nullopt: one that an interrupt cancels.
  std::optional<base::Context> ctx;
};

// Runs the backup command with the arguments after "backup"; returns the
// exit code (2 usage or flags, 1 failure).
int cmdBackup(std::span<const std::string> args, BackupIO io = {});

}  // namespace merivane::cmd
