/*
 * Starts real processes on Linux with posix_spawn and collects their output. run refuses user
 * accounts, resolves the program through PATH and merges the environment. It then spawns the child
 * in its own process group, with stdin from /dev/null and stdout and stderr on one pipe. Next it
 * loops on poll over the pipe and, when one is available, a pidfd, draining output and reaping
 * without blocking until the child exits. If the time limit passes first, the whole group is
 * killed. The wait status finally becomes an exit code and an error in the result.
 */
#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/text.h"

extern char** environ;

namespace merivane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Resolves a program name without a slash through PATH, as exec does.
std::optional<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The loop runs while start <= size, so a trailing colon still yields one more, empty entry,
  // which stands for the current directory; for example, "a::b" tries a, then ".", then b.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st{};
    // Only an executable regular file matches; a directory with that name is passed over.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) {
      return full;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The inherited environment with the extra entries added; a later entry
// replaces an earlier one with the same key.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t> index;
  auto add = [&](std::string kv) {
    // The key is the text before the first '='; an entry with no '=' uses the whole entry as its
    // key.
    std::string key = kv.substr(0, kv.find('='));
    auto it = index.find(key);
    if (it != index.end()) {
      // A repeated key keeps the slot of its first appearance, so the inherited order stays and
      // the value is the last one given.
      out[it->second] = std::move(kv);
    } else {
      index.emplace(std::move(key), out.size());
      out.push_back(std::move(kv));
    }
  };
  for (char** e = environ; e && *e; ++e) add(*e);
  for (const auto& kv : extra) add(kv);
  return out;
}

std::string signalText(int sig) {
  const char* s = ::strsignal(sig);
  std::string t = s ? s : fmt::format("signal {}", sig);
  // For example, strsignal's "Terminated" becomes "signal: terminated".
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return "signal: " + t;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  // Without pidfd support this returns -1, and run falls back to looking at the child every 10 ms.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Reads what the pipe holds without blocking; returns false at end of file.
bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty nonblocking pipe reports EAGAIN, which means more data may still come; any other
    // error is treated like end of file.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

class SystemRunner final : public CommandRunner {
 public:
  CommandResult run(const Command& c) override {
    CommandResult res;
    if ((res.err = refuseUser(c))) return res;
    auto path = lookPath(c.program);
    if (!path) {
      res.err = base::Error(fmt::format("exec: {}: executable file not found in $PATH",
                                        base::quote(c.program)))
                    .withKind("not_found")
                    .withErrno(ENOENT);
      return res;
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      res.err = base::sysError("pipe", errno);
      return res;
    }

    // argStore owns the strings that argv points into, so it must outlive posix_spawn; argv[0] is
    // the name as given, not the resolved path.
    std::vector<std::string> argStore;
    argStore.reserve(c.args.size() + 1);
    argStore.push_back(c.program);
    for (const auto& a : c.args) argStore.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = mergedEnv(c.env);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    ::posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // Its own process group, so that the time limit ends whatever it started.
    ::posix_spawnattr_setpgroup(&attr, 0);
    // The child starts with no signals blocked and every signal at its default action, whatever
    // the caller had set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                          POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    // The parent's write end is already closed, so end of file arrives once the child's copies
    // close.
    if (rc != 0) {
      ::close(fds[0]);
      res.err = base::sysError("fork/exec " + *path, rc);
      return res;
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    int pidfd = pidfdOpen(pid);
    const bool limited = c.timeout.count() > 0;
    const auto deadline = Clock::now() + c.timeout;
    bool pipeOpen = true, exited = false, timedOut = false;
    int status = 0;

    auto reap = [&](bool block) {
      for (;;) {
        pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno == EINTR) continue;
        return false;
      }
    };

    while (!exited) {
      int wait = -1;
      if (limited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // At the deadline the group is killed through the negative pid, and the child itself as
        // well, then reaped with a blocking wait.
        if (left.count() <= 0) {
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
          reap(true);
          exited = timedOut = true;
          break;
        }
        // One millisecond is added so that poll does not wake just before the deadline and spin;
        // the cap keeps the value within int.
        wait = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
      }
      // Without a pidfd, look at the child every 10 ms.
      if (pidfd < 0 && (wait < 0 || wait > 10)) wait = 10;
      pollfd p[2];
      nfds_t n = 0;
      if (pipeOpen) p[n++] = {fds[0], POLLIN, 0};
      if (pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
      int pr = ::poll(p, n, wait);
      if (pr < 0 && errno != EINTR) break;
      // Draining after every wake, whatever poll reported, keeps the pipe from filling up and
      // stalling the child.
      if (pipeOpen && !drain(fds[0], res.output)) pipeOpen = false;
      // Exit is detected by reaping, not by end of file, so a background child that still holds
      // the pipe does not keep run waiting.
      if (reap(false)) exited = true;
    }
    // The child is gone; take what it left in the pipe. Output that a
    // process it left running writes later is not waited for.
    if (pipeOpen) drain(fds[0], res.output);
    ::close(fds[0]);
    if (pidfd >= 0) ::close(pidfd);

    if (timedOut) {
      res.exitCode = -1;
      res.err = base::Error("signal: killed").withKind("timeout");
      return res;
    }
    if (WIFEXITED(status)) {
      res.exitCode = WEXITSTATUS(status);
      if (res.exitCode != 0) {
        res.err = base::Error(fmt::format("exit status {}", res.exitCode)).withExitCode(res.exitCode);
      }
    } else if (WIFSIGNALED(status)) {
      res.exitCode = -1;
      res.err = base::Error(signalText(WTERMSIG(status)));
    }
    return res;
  }
};

}  // namespace

// One instance is created on the first call and shared afterwards; run keeps all of its state in
// locals.
std::shared_ptr<CommandRunner> systemRunner() {
  static auto r = std::make_shared<SystemRunner>();
  return r;
}

}  // namespace merivane::platform
