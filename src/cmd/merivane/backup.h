// The backup command: "now" asks the running agent for a backup through its
// local status API; "list", "files" and "restore" read this device's state
// and talk to the coordination server themselves ("list" asks the agent
// when the state cannot be read).
#pragma once

#include <chrono>
#include <cstdint>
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

// ---- Progress of long work on a terminal

// One line redrawn in place ("\r", the text, spaces over what is left of the
// previous text), at most five times a second unless forced; clear() wipes
// it. Off: writes nothing at all.
class ProgressLine {
 public:
  ProgressLine(std::FILE* f, bool on) : f_(f), on_(on) {}
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  void show(const std::string& line, bool force = false);
  void clear();

 private:
  std::FILE* f_;
  bool on_;
  std::chrono::steady_clock::time_point last_{};
  size_t width_ = 0;
};

// ", 12.5 MB/s" for bytes over elapsed; empty in the first half second.
std::string progressRate(int64_t bytes, std::chrono::nanoseconds elapsed);
// "backing up: 1234 file(s), 1.2 GB, 40.0 MB/s" ("starting" before the
// agent reports anything).
std::string backupProgressText(std::optional<int64_t> files, int64_t bytes, std::chrono::nanoseconds elapsed);
// "restoring: file 3 of 10, 1.0 MB of 9.0 MB, 4.0 MB/s".
std::string restoreProgressText(int64_t file, int64_t files, int64_t done, int64_t total,
                                std::chrono::nanoseconds elapsed);

}  // namespace merivane::cmd
