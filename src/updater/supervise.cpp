// The supervisor loop and the swaps of the executable file.
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "release/release.h"
#include "updater/internal.h"
#include "updater/updater.h"
#if defined(_WIN32)
#include "base/win.h"
#include "platform/command.h"
#else
extern char** environ;
#endif

namespace merivane::updater {
namespace {

using Clock = std::chrono::steady_clock;

// The file operations of the swaps. A rename replaces the target, as on
// POSIX (MoveFileEx on Windows; the running executable may be renamed).
#if defined(_WIN32)
bool exists(const std::string& path) {
  return ::GetFileAttributesW(base::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}
int fsRename(const std::string& from, const std::string& to) {
  if (::MoveFileExW(base::widen(from).c_str(), base::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  DWORD e = ::GetLastError();
  // Windows errors are folded into ENOENT or EACCES, so the callers' ENOENT checks behave the same
  // on both platforms.
  errno = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
  return -1;
}
int fsUnlink(const std::string& path) {
  if (::DeleteFileW(base::widen(path).c_str())) return 0;
  DWORD e = ::GetLastError();
  errno = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
  return -1;
}
#else
bool exists(const std::string& path) {
  struct stat st{};
  // lstat, so a dangling symlink still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}
int fsRename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }
int fsUnlink(const std::string& path) { return ::unlink(path.c_str()); }
#endif

// Wall-clock nanoseconds, used only to make ".old-" and ".bad-" names unique.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The running worker: its process, the write end of its standard input,
// and a waiter that hands over the exit code.
class Worker {
 public:
  // The waiter returns only after the child has exited, so destroying a Worker blocks until then.
  ~Worker() {
    if (waiter_.joinable()) waiter_.join();
    closeStdin();
  }

#if defined(_WIN32)
  base::Status start(const std::string& exe, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv, std::function<void()> onExit) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!::CreatePipe(&rd, &wr, &sa, 0)) return base::fail(base::winError("pipe", ::GetLastError()));
    ::SetHandleInformation(wr, HANDLE_FLAG_INHERIT, 0);
    // The worker's environment: ours with the extra variables set.
    for (const auto& kv : extraEnv) {
      // Entries without "=" are ignored.
      size_t eq = kv.find('=');
      if (eq != std::string::npos) envOverrides_.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    std::wstring block;
    {
      wchar_t* env = ::GetEnvironmentStringsW();
      for (const wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
        std::wstring e(p);
        bool replaced = false;
        for (const auto& [k, v] : envOverrides_) {
          std::wstring wk = base::widen(k) + L"=";
          // Windows variable names are case-insensitive, so "NAME=" is compared ignoring case;
          // each overridden entry is dropped and appended again below.
          if (e.size() >= wk.size() && ::CompareStringOrdinal(e.c_str(), int(wk.size()), wk.c_str(), -1, TRUE) == CSTR_EQUAL)
            replaced = true;
        }
        if (!replaced) block += e + L'\0';
      }
      if (env) ::FreeEnvironmentStringsW(env);
      for (const auto& [k, v] : envOverrides_) block += base::widen(k + "=" + v) + L'\0';
      // The extra NUL ends the environment block.
      block += L'\0';
    }
    std::wstring cmdline = base::widen(platform::windowsCommandLine(exe, args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    // Only the read end reaches the child. The write end was made non-inheritable, so closing it
    // here gives the child end-of-file.
    si.hStdInput = rd;
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(base::widen(exe).c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi);
    DWORD err = ::GetLastError();
    ::CloseHandle(rd);
    if (!ok) {
      ::CloseHandle(wr);
      return base::fail(base::winError("fork/exec " + exe, err));
    }
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    stdin_ = wr;
    started_ = Clock::now();
    waiter_ = std::thread([this, onExit = std::move(onExit)] {
      ::WaitForSingleObject(process_, INFINITE);
      // If GetExitCodeProcess fails, the code stays 1.
      DWORD c = 1;
      ::GetExitCodeProcess(process_, &c);
      {
        std::lock_guard lk(mu_);
        code_ = static_cast<int>(c);
      }
      cv_.notify_all();
      // onExit runs after code_ is published, so the woken supervisor loop sees the code.
      onExit();
    });
    return {};
  }
#else
  base::Status start(const std::string& exe, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv, std::function<void()> onExit) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child except as descriptor 0, since the copy made by
    // dup2 does not inherit close-on-exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::sysError("pipe", errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);

    std::vector<std::string> envs;
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      bool replaced = false;
      for (const auto& x : extraEnv) {
        // Compares the "NAME=" prefixes: an extra "MERIVANE_WORKER=1" replaces any inherited
        // MERIVANE_WORKER entry.
        if (kv.substr(0, kv.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
      }
      if (!replaced) envs.emplace_back(kv);
    }
    envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvS;
    argvS.push_back(exe);
    argvS.insert(argvS.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argvS) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, hence rc is passed to
    // sysError.
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    if (rc != 0) {
      ::close(fds[1]);
      return base::fail(base::sysError("fork/exec " + exe, rc));
    }
    pid_ = pid;
    stdin_ = fds[1];
    started_ = Clock::now();
    waiter_ = std::thread([this, onExit = std::move(onExit)] {
      int status = 0;
      int code;
      for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        // A wait interrupted by a signal is simply retried.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          code = 1;
        } else if (WIFEXITED(status)) {
          code = WEXITSTATUS(status);
        } else {
          // -1 stands for a child ended by a signal.
          code = -1;
        }
        break;
      }
      {
        std::lock_guard lk(mu_);
        code_ = code;
      }
      cv_.notify_all();
      onExit();
    });
    return {};
  }

#endif

  // Does not block; empty while the worker is still running.
  std::optional<int> code() {
    std::lock_guard lk(mu_);
    return code_;
  }
  // Waits for the exit up to d; the code when it came.
  std::optional<int> waitFor(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    // The predicate absorbs spurious wakeups; the result is empty on timeout.
    cv_.wait_for(lk, d, [&] { return code_.has_value(); });
    return code_;
  }
  int wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return code_.has_value(); });
    return *code_;
  }
#if defined(_WIN32)
  void kill() {
    std::lock_guard lk(mu_);
    // Skipped once the exit code is known, because the process has then already been waited for.
    if (!code_ && process_) ::TerminateProcess(process_, 1);
  }
  void closeStdin() {
    if (stdin_) ::CloseHandle(stdin_);
    stdin_ = nullptr;
  }
#else
  void kill() {
    std::lock_guard lk(mu_);
    if (!code_) ::kill(pid_, SIGKILL);
  }
  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
#endif
  // Compared with stableAfter to decide whether a crash counts as a quick failure.
  Clock::time_point started() const { return started_; }

 private:
#if defined(_WIN32)
  HANDLE process_ = nullptr;
  HANDLE stdin_ = nullptr;
  std::vector<std::pair<std::string, std::string>> envOverrides_;
#else
  pid_t pid_ = -1;
  int stdin_ = -1;
#endif
  Clock::time_point started_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
};

class Supervisor {
 public:
  // Options and logging are taken from the caller; all other state is filled in by run.
  Supervisor(const base::Context& ctx, Options o) : ctx_(ctx), o_(std::move(o)) {}

  int run();

 private:
  // Clears the way for path: deletes it, or renames it aside when it cannot
  // be deleted.
  void moveAside(const std::string& path) {
    // ENOENT means the path is already clear.
    if (fsUnlink(path) == 0 || errno == ENOENT) return;
    // The name becomes "<path>.old-<nanoseconds>", which cleanupOld deletes on a later start.
    std::string aside = fmt::format("{}.old-{}", path, nowNanos());
    fsRename(path, aside);
  }

  void cleanupOld() {
#if defined(_WIN32)
    // The same names as the patterns below: "<exe>...old-..." and "<exe>.bad-...".
    std::error_code ec;
    std::string base = std::filesystem::path(exe_).filename().string();
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(exe_).parent_path(), ec)) {
      std::string n = e.path().filename().string();
      if (!n.starts_with(base)) continue;
      std::string rest = n.substr(base.size());
      if (rest.find(".old-") != std::string::npos || rest.starts_with(".bad-")) fsUnlink(e.path().string());
    }
#else
    // The "*" after exe_ matches ".rollback", ".prev" or nothing, so this covers every ".old-"
    // name from moveAside and every ".bad-" name from replaceWith.
    for (const std::string& pat : {exe_ + "*.old-*", exe_ + ".bad-*"}) {
      glob_t g{};
      if (::glob(pat.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) ::unlink(g.gl_pathv[i]);
      }
      ::globfree(&g);
    }
#endif
  }

  // Makes the renames beside the executable durable.
  void syncExeDir() {
    if (auto st = base::syncDir(exeDir_); !st) log_("supervisor: {}", st.error());
  }

  // Puts the staged file of p in place, once it has the size and SHA-256
  // that the release manifest signed: the file is read once, and the bytes
  // checked are the bytes installed.
  base::Status swapIn(const Pending& p) {
    // A pending record without a signed hash is refused before anything is read.
    if (p.sha256.empty()) return base::fail("staged file: no signed size and hash in " + std::string(kPendingFile));
    auto data = readFile(p.staged);
    if (!data) return std::unexpected(data.error());
    release::Manifest signedAs;
    signedAs.sha256 = p.sha256;
    signedAs.size = p.size;
    // The bytes are checked in memory and the same bytes are written, so the file cannot change
    // between the check and the install.
    if (auto st = release::CheckBinary(signedAs, *data); !st) return base::wrapErr("staged file", st.error());
    std::string next = exe_ + ".new";
    {
      // Scoped so the new file is fully written and committed before any rename touches the
      // executable.
      auto f = base::AtomicFile::create(next);
      if (!f) return std::unexpected(f.error());
      if (auto st = f->write(*data); !st) return st;
      if (auto st = f->commit(0755); !st) return st;
    }
    std::string rb = exe_ + ".rollback";
    // Clears a stale ".rollback" so the rename below can take the name.
    moveAside(rb);
    // The current binary becomes ".rollback", then ".new" becomes the executable. If the second
    // rename fails, the first is undone so the path still holds a runnable binary.
    if (fsRename(exe_, rb) != 0) {
      int e = errno;
      fsUnlink(next);
      return base::wrapErr("back up current binary", base::sysError("rename " + exe_ + " " + rb, e));
    }
    if (fsRename(next, exe_) != 0) {
      int e = errno;
      fsRename(rb, exe_);
      syncExeDir();
      return base::wrapErr("install new binary", base::sysError("rename " + next + " " + exe_, e));
    }
    syncExeDir();
    return {};
  }

  void commit() {
    std::string rb = exe_ + ".rollback";
    // Nothing to keep when no update was swapped in.
    if (!exists(rb)) return;
    std::string prev = exe_ + ".prev";
    moveAside(prev);
    // The replaced binary becomes ".prev", which a later revert puts back.
    fsRename(rb, prev);
    syncExeDir();
  }

  base::Status replaceWith(const std::string& kept) {
    if (!exists(kept)) return base::fail("no previous version available");
    std::string bad = fmt::format("{}.bad-{}", exe_, nowNanos());
    // ENOENT is tolerated, so a missing executable can still be restored.
    if (fsRename(exe_, bad) != 0 && errno != ENOENT) {
      return base::fail(base::sysError("rename " + exe_ + " " + bad, errno));
    }
    if (fsRename(kept, exe_) != 0) {
      int e = errno;
      fsRename(bad, exe_);
      syncExeDir();
      return base::fail(base::sysError("rename " + kept + " " + exe_, e));
    }
    // If this delete fails, cleanupOld removes the ".bad-" file at the next start.
    fsUnlink(bad);
    syncExeDir();
    return {};
  }

  // Puts E + ".rollback" back after a failed update; gives the result line.
  std::string rollback(const Pending& p, const std::string& cause) {
    log_("supervisor: update to {} failed ({}); restoring previous version", p.version, cause);
    if (auto st = replaceWith(exe_ + ".rollback"); !st) log_("supervisor: ROLLBACK FAILED: {}", st.error());
    // The pending record is cleared whether or not the restore worked, so the same update is not
    // tried again.
    ClearPending(o_.stateDir);
    return resultLine({"rolled_back", p.rollout_id, p.version, cause});
  }

  // The health file shows a working worker (in probation: of the pending
  // version).
  bool healthy() {
    auto data = readFile(healthPath_);
    if (!data) return false;
    auto h = base::rec::fromJSON<Health>(*data);
    if (!h) return false;
    // Outside probation any readable record counts. During probation the version must equal the
    // pending one, so a report from the old binary is not taken as success.
    return !probation_ || h->version == probation_->version;
  }

  // Stops the worker through its standard input, then by force.
  int stop(Worker& w) {
    // Closing standard input is the stop request; after stopWait the worker is killed.
    w.closeStdin();
    if (auto c = w.waitFor(o_.stopWait)) return *c;
    w.kill();
    return w.wait();
  }

  const base::Context ctx_;
  Options o_;
  base::Logf log_;
  std::string exe_;
  std::string exeDir_;
  std::string healthPath_;
  std::optional<Pending> probation_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool woken_ = false;
};

int Supervisor::run() {
  log_ = o_.logf;
  // A zero or negative health timeout falls back to two minutes.
  if (o_.healthTimeout <= std::chrono::nanoseconds::zero()) o_.healthTimeout = std::chrono::minutes(2);
  {
#if defined(_WIN32)
    std::string path = o_.exe;
    if (path.empty()) {
      std::wstring w(32768, L'\0');
      w.resize(::GetModuleFileNameW(nullptr, w.data(), static_cast<DWORD>(w.size())));
      path = base::narrow(w);
    }
    std::error_code pec;
    auto full = std::filesystem::canonical(std::filesystem::u8path(path), pec);
    if (pec) {
      log_("supervisor: lstat {}: {}", path, pec.message());
      return 1;
    }
    auto u8 = full.u8string();
    exe_ = std::string(u8.begin(), u8.end());
#else
    // realpath resolves symlinks, so the renames act on the real executable file.
    std::string path = o_.exe.empty() ? std::string("/proc/self/exe") : o_.exe;
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) {
      log_("supervisor: {}", base::sysError("lstat " + path, errno));
      return 1;
    }
    exe_ = buf;
#endif
    exeDir_ = std::filesystem::path(exe_).parent_path().string();
  }
  std::error_code ec;
  // A failure is ignored here; later writes into the directory report it.
  std::filesystem::create_directories(o_.stateDir, ec);
#if !defined(_WIN32)
  ::chmod(o_.stateDir.c_str(), 0700);
#endif
  healthPath_ = joinPath(o_.stateDir, kHealthFile);
  // Leftovers from earlier runs are deleted before any worker starts.
  cleanupOld();

  // Called on context cancellation and on worker exit. The flag keeps a wakeup that arrives before
  // the wait from being lost.
  auto notify = [this] {
    {
      std::lock_guard lk(mu_);
      woken_ = true;
    }
    wake_.notify_all();
  };
  uint64_t ctxCb = ctx_.onDone(notify);
  // Removes the callback on every return path, since notify captures this.
  struct Unhook {
    const base::Context& c;
    uint64_t id;
    ~Unhook() { c.removeOnDone(id); }
  } unhook{ctx_, ctxCb};

  // Passed to the next worker exactly once, then cleared.
  std::string result;  // for the next start
  int failures = 0;
  bool everHealthy = false;
  Clock::time_point probationEnd;

  for (;;) {
    // Removes any earlier health report, so only the new worker's report can count.
    fsUnlink(healthPath_);
    std::vector<std::string> env = {"MERIVANE_WORKER=1", "MERIVANE_HEALTH_FILE=" + healthPath_,
                                    "MERIVANE_UPDATE_RESULT=" + result, "MERIVANE_STOP_PIPE=1"};
    result.clear();
    {
      std::lock_guard lk(mu_);
      // Drops wakeups left over from the previous worker's exit.
      woken_ = false;
    }
    Worker w;
    if (auto st = w.start(exe_, o_.args, env, notify); !st) {
      log_("supervisor: start {}: {}", exe_, st.error());
      // Failing to start is fatal outside probation. During probation the previous binary is
      // restored and the loop tries again.
      if (!probation_) return 1;
      result = rollback(*probation_, "could not start new version: " + st.error().message());
      probation_.reset();
      continue;
    }

    bool workerHealthy = false;
    bool timedOut = false;
    int code = 0;
    auto commitHealthy = [&] {
      if (probation_) {
        log_("supervisor: updated to {}; new version is healthy", probation_->version);
        commit();
      }
      probation_.reset();
      failures = 0;
      workerHealthy = true;
      everHealthy = true;
    };
    for (;;) {
      if (auto c = w.code()) {
        code = *c;
        break;
      }
      // On cancellation the worker is stopped and the supervisor exits with 0.
      if (ctx_.done()) {
        stop(w);
        return 0;
      }
      // Health before the deadline: a worker that became healthy since the
      // last look is not rolled back for the time the look took to come.
      if (!workerHealthy && healthy()) commitHealthy();
      // The probation deadline has passed: the worker is killed and the update rolled back below.
      if (probation_ && Clock::now() >= probationEnd) {
        log_("supervisor: new version did not report healthy within {}", base::formatDuration(o_.healthTimeout));
        w.kill();
        code = w.wait();
        timedOut = true;
        break;
      }
      auto next = Clock::now() + o_.tick;
      // Shortens the wait so the deadline is checked on time: with a 1 s tick and 300 ms left, the
      // wait lasts 300 ms.
      if (probation_ && probationEnd < next) next = probationEnd;
      std::unique_lock lk(mu_);
      wake_.wait_until(lk, next, [&] { return woken_; });
      woken_ = false;
    }

    // A new version that reported healthy just before exiting is still committed, not rolled back.
    if (probation_ && !timedOut && healthy()) commitHealthy();
    if (probation_) {
      std::string cause = timedOut ? fmt::format("new version not healthy within {}", base::formatDuration(o_.healthTimeout))
                                   : fmt::format("new version exited with code {} before becoming healthy", code);
      result = rollback(*probation_, cause);
      probation_.reset();
      continue;
    }

    if (code == 0) return 0;
    if (code == kExitInstall) {
      auto p = ReadPending(o_.stateDir);
      if (!p || p->staged.empty()) {
        std::string why = p ? std::string("no staged file") : p.error().message();
        log_("supervisor: update requested but nothing staged: {}", why);
        // Nothing staged: the worker restarts without a result line.
        continue;
      }
      if (auto st = swapIn(*p); !st) {
        log_("supervisor: install {} failed: {}", p->version, st.error());
        result = resultLine({"failed", p->rollout_id, p->version, "install: " + st.error().message()});
        ClearPending(o_.stateDir);
        continue;
      }
      log_("supervisor: installed {} (was {}); starting it", p->version, p->from_version);
      // Probation begins; the next pass starts the new binary and times its health report.
      probation_ = *p;
      probationEnd = Clock::now() + o_.healthTimeout;
      continue;
    }
    if (code == kExitRevert) {
      // A missing record gives empty rollout and version fields in the result.
      Pending p = ReadPending(o_.stateDir).value_or(Pending{});
      if (auto st = replaceWith(exe_ + ".prev"); !st) {
        log_("supervisor: revert failed: {}", st.error());
        result = resultLine({"revert_failed", p.rollout_id, p.version, st.error().message()});
      } else {
        log_("supervisor: reverted to the previous version");
        result = resultLine({"reverted", p.rollout_id, p.version, ""});
      }
      ClearPending(o_.stateDir);
      continue;
    }
    // A healthy worker, or one that ran at least stableAfter, resets the failure count.
    if (workerHealthy || Clock::now() - w.started() >= o_.stableAfter) {
      failures = 0;
    } else {
      failures++;
    }
    // Gives up after five quick failures in a row, unless a worker was ever healthy. The delay
    // doubles per failure up to 64 units: 3 failures wait backoffUnit × 8.
    if (failures < 5 || everHealthy) {
      auto delay = o_.backoffUnit * (int64_t{1} << std::min(failures, 6));
      log_("supervisor: worker exited with code {}; restarting in {}", code, base::formatDuration(delay));
      // True means the context ended during the wait, which is a clean exit.
      if (ctx_.waitFor(delay)) return 0;
      continue;
    }
    log_("supervisor: worker keeps failing (exit {}); giving up", code);
    // The supervisor exits with the last worker's code.
    return code;
  }
}

}  // namespace

int Supervise(const base::Context& ctx, Options opts) {
  Supervisor s(ctx, std::move(opts));
  return s.run();
}

// Fields not set here keep their defaults from Options.
int Supervise(const base::Context& ctx, std::string exe, std::vector<std::string> args, std::string stateDir,
              std::chrono::nanoseconds healthTimeout, base::Logf logf) {
  Options o;
  o.exe = std::move(exe);
  o.args = std::move(args);
  o.stateDir = std::move(stateDir);
  o.healthTimeout = healthTimeout;
  o.logf = std::move(logf);
  return Supervise(ctx, std::move(o));
}

}  // namespace merivane::updater
