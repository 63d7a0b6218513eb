// Runs the merivane executable as a process for the tests of the commands
// at the device.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/fakecoord_test.h"

extern char** environ;

namespace merivane::localtest {

struct Outcome {
  int code = -1;
  std::string out, err;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs merivane with args; its output goes through files. The environment is
// this process's without MERIVANE_ variables, in the UTC zone.
inline Outcome merivane(const std::vector<std::string>& args) {
  agent::testing::TempDir dir;
  std::string outPath = dir.path() + "/out", errPath = dir.path() + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    if (kv.starts_with("MERIVANE_") || kv.starts_with("TZ=")) continue;
    env.push_back(kv);
  }
  env.push_back("TZ=UTC");
  std::vector<std::string> argv{MERIVANE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  Outcome o;
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) {
    ADD_FAILURE() << "cannot start " << MERIVANE_EXE;
    return o;
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
  o.out = readFile(outPath);
  o.err = readFile(errPath);
  return o;
}

// The message of a failure logged by a command: its log line without the
// time of day in front.
inline std::string logged(const std::string& err) {
  std::string line = err.substr(0, err.find('\n'));
  return line.size() > 9 && line[2] == ':' && line[5] == ':' ? line.substr(9) : line;
}

}  // namespace merivane::localtest
