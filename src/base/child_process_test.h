// For tests that run one of our programs as a child process and read what it
// prints on standard output.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace merivane::base::testing {

class ChildProcess {
 public:
  // The signal that ends the child when the object goes.
  explicit ChildProcess(int endSignal = SIGTERM) : endSignal_(endSignal) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) stop(endSignal_);
    if (out_) fclose(out_);
  }

  // Starts args[0] (a path) with args, its standard output on a pipe.
  bool start(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t p = fork();
    if (p == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (p < 0) {
      close(fds[0]);
      return false;
    }
    pid_ = p;
    out_ = fdopen(fds[0], "r");
    return out_ != nullptr;
  }

  // The next line of output without its line feed; empty at the end.
  std::string line() {
    char buf[512];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Sends sig and waits; the wait status.
  int stop(int sig) {
    kill(pid_, sig);
    return wait();
  }

  // Waits for the child to end; the wait status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  int endSignal_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace merivane::base::testing
