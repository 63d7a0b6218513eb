/*
 * Process set-up shared by console and service runs. init loads an env file and installs
 * certificate pins, and setupLog points standard output and error at a log file. Context returns a
 * context that ends on Ctrl+C, SIGINT or SIGTERM, on the end of standard input when
 * MERIVANE_STOP_PIPE is 1, or on a service stop request. The first Context call decides whether
 * this is a service and starts the dispatcher. The stop function it returns undoes that call's
 * subscriptions. Exit reports the code to the service manager before leaving without running
 * destructors.
 */
#include "service/service.h"

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <optional>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "service/svc.h"
#if defined(_WIN32)
#include "base/win.h"
#endif

namespace merivane::service {
namespace {

// An unset variable and an empty one give the same empty string.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Guards g_pinInstaller. init copies the installer under the lock and calls the copy after
// releasing it.
std::mutex g_pinMu;
PinInstaller g_pinInstaller;

// Whether this process runs under the service manager; decided the first
// time Context runs.
std::atomic<bool> g_isService{false};

// Creates dir and its missing parents with mode 0755 (before the umask).
#if defined(_WIN32)
void mkdirAll(const std::filesystem::path& dir) {
  // Errors are ignored; openLog reports any resulting failure when it opens the file.
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
}
#else
void mkdirAll(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat st{};
  // Recursion goes up until an existing ancestor. A path that is its own parent, such as "/", maps
  // to empty to end it.
  if (::stat(dir.c_str(), &st) == 0) return;
  mkdirAll(dir.parent_path() == dir ? std::filesystem::path() : dir.parent_path());
  ::mkdir(dir.c_str(), 0755);
}
#endif

#if defined(_WIN32)
// Ctrl+C, Ctrl+Break and the closing of the console end every subscribed
// context. The console runs the handler on a thread of its own.
class SignalHub {
 public:
  static SignalHub& get() {
    static auto* hub = new SignalHub();  // lives for the whole process
    return *hub;
  }

  uint64_t subscribe(base::Context ctx) {
    std::lock_guard lk(mu_);
    // The console handler is registered only while there is at least one subscriber and removed
    // when the last one leaves.
    if (subs_.empty()) ::SetConsoleCtrlHandler(&SignalHub::onControl, TRUE);
    uint64_t id = next_++;
    subs_.emplace(id, std::move(ctx));
    return id;
  }

  void unsubscribe(uint64_t id) {
    std::lock_guard lk(mu_);
    if (subs_.erase(id) && subs_.empty()) ::SetConsoleCtrlHandler(&SignalHub::onControl, FALSE);
  }

 private:
  static BOOL WINAPI onControl(DWORD type) {
    switch (type) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
      case CTRL_CLOSE_EVENT:
      case CTRL_SHUTDOWN_EVENT: {
        // Subscribers are copied under the lock and cancelled outside it; a cancel callback that
        // calls unsubscribe would otherwise block on mu_.
        std::map<uint64_t, base::Context> subs;
        {
          std::lock_guard lk(get().mu_);
          subs = get().subs_;
        }
        for (auto& [id, c] : subs) c.cancel();
        // TRUE reports the event as handled to the console.
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  std::mutex mu_;
  std::map<uint64_t, base::Context> subs_;
  uint64_t next_ = 1;
};
#else
// Signals end every subscribed context. The handler only writes the signal's
// number into a pipe; a watcher thread does the rest.
class SignalHub {
 public:
  static SignalHub& get() {
    static auto* hub = new SignalHub();  // lives for the whole process
    return *hub;
  }

  uint64_t subscribe(base::Context ctx) {
    std::lock_guard lk(mu_);
    if (!watching_) {
      // If the pipe cannot be made, 0 is returned; real ids start at 1, so unsubscribe(0) erases
      // nothing.
      if (::pipe2(pipe_, O_CLOEXEC) != 0) return 0;
      ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
      writeFd_ = pipe_[1];
      // Started once and detached; it reads the pipe for the rest of the process.
      std::thread([this] { watch(); }).detach();
      watching_ = true;
    }
    // Handlers go in with the first subscriber; restore puts the saved dispositions back when the
    // last one leaves.
    if (subs_.empty()) install();
    uint64_t id = next_++;
    subs_.emplace(id, std::move(ctx));
    return id;
  }

  void unsubscribe(uint64_t id) {
    std::lock_guard lk(mu_);
    if (subs_.erase(id) && subs_.empty()) restore();
  }

 private:
  // Does only a write, which is async-signal-safe, and restores errno for the code the signal
  // interrupted.
  static void onSignal(int sig) {
    int saved = errno;
    char b = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(writeFd_, &b, 1);
    errno = saved;
  }

  void install() {
    struct sigaction sa{};
    sa.sa_handler = &SignalHub::onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls that the signal interrupted continue.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
  }

  void restore() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
  }

  void watch() {
    for (;;) {
      char b;
      ssize_t n = ::read(pipe_[0], &b, 1);
      // A read interrupted by a signal is retried; end of file or another error ends the thread.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::map<uint64_t, base::Context> subs;
      {
        std::lock_guard lk(mu_);
        subs = subs_;
      }
      for (auto& [id, c] : subs) c.cancel();
    }
  }

  std::mutex mu_;
  bool watching_ = false;
  int pipe_[2] = {-1, -1};
  // A static volatile sig_atomic_t, because the static handler reads it.
  static inline volatile sig_atomic_t writeFd_ = -1;
  std::map<uint64_t, base::Context> subs_;
  uint64_t next_ = 1;
  struct sigaction oldInt_{};
  struct sigaction oldTerm_{};
};
#endif

// A context that ends when standard input reaches its end (or fails). The
// reader starts once per process and is never stopped: it only reads.
base::Context stdinClosed() {
  // Created once and never deleted; every caller shares this context and its single reader thread.
  static base::Context* ctx = [] {
    auto* c = new base::Context(base::Context::background().withCancel());
    // The thread holds its own copy of the context, reads and discards input until end or error,
    // then cancels.
    std::thread([c = *c] {
      char buf[4096];
#if defined(_WIN32)
      HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
      DWORD n = 0;
      while (in && in != INVALID_HANDLE_VALUE && ::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
      }
#else
      for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
#endif
      c.cancel();
    }).detach();
    return c;
  }();
  return *ctx;
}

#if defined(_WIN32)
std::string defaultServiceLog() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A path that fills the buffer may be cut off, so it is dropped; defaultServiceLogPath then uses
  // its fallback name.
  buf.resize(n < buf.size() ? n : 0);
  std::wstring pd(32768, L'\0');
  DWORD m = ::GetEnvironmentVariableW(L"ProgramData", pd.data(), static_cast<DWORD>(pd.size()));
  // A variable that is unset (0) or longer than the buffer leaves pd empty, which selects
  // C:\ProgramData.
  pd.resize(m < pd.size() ? m : 0);
  return defaultServiceLogPath(pd.empty() ? "C:\\ProgramData" : base::narrow(pd), base::narrow(buf));
}
#endif

void setupLog() {
  static std::once_flag once;
  // Runs once per process, even though every Context call reaches it.
  std::call_once(once, [] {
    std::string path = env("MERIVANE_LOG");
    // Only a Windows service has a default log file; a console process and
    // every process on Linux log to standard error unless MERIVANE_LOG is set.
#if defined(_WIN32)
    if (path.empty() && platformServiceHost().isService()) {
      // The chosen path is written back to both environment copies, so started programs inherit it
      // and later getenv calls see it.
      path = defaultServiceLog();
      ::SetEnvironmentVariableW(L"MERIVANE_LOG", base::widen(path).c_str());
      ::_putenv_s("MERIVANE_LOG", path.c_str());
    }
#endif
    if (path.empty()) return;
    // A worker opens the log without rotating it.
    auto fd = openLog(path, !env("MERIVANE_WORKER").empty());
    if (!fd) {
      base::logf("log file {}: {}", path, fd.error());
      return;
    }
    // Flushed first so output buffered so far goes to the old destinations before they are
    // replaced.
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(_WIN32)
    ::_dup2(*fd, 1);
    ::_dup2(*fd, 2);
    // Closed only when above 2; if open returned 1 or 2, closing it would undo the redirection.
    if (*fd > 2) ::_close(*fd);
    // Programs and crash reports that write to the standard handles.
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
#else
    ::dup2(*fd, 1);
    ::dup2(*fd, 2);
    if (*fd > 2) ::close(*fd);
#endif
    // Later log lines go to descriptor 2, which is now the file.
    base::setLogFd(2);
  });
}

}  // namespace

// Example: "C:\ProgramData\" and "C:\bin\agent.exe" give "C:\ProgramData\Merivane\logs\agent.log".
// A leading dot, as in ".x", is kept, and an empty name becomes "merivane".
std::string defaultServiceLogPath(std::string_view programData, std::string_view exePath) {
  size_t slash = exePath.find_last_of("\\/");
  std::string_view file = slash == std::string_view::npos ? exePath : exePath.substr(slash + 1);
  size_t dot = file.rfind('.');
  if (dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);
  if (file.empty()) file = "merivane";
  std::string dir(programData);
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return fmt::format("{}\\Merivane\\logs\\{}.log", dir, file);
}

void setPinInstaller(PinInstaller installer) {
  std::lock_guard lk(g_pinMu);
  g_pinInstaller = std::move(installer);
}

// The env file is read first, so MERIVANE_SERVER_PIN may come from it.
void init() {
  if (const char* p = std::getenv("MERIVANE_ENV_FILE")) LoadEnvFile(p);
  std::string pins = env("MERIVANE_SERVER_PIN");
  if (pins.empty()) return;
  PinInstaller install;
  {
    std::lock_guard lk(g_pinMu);
    install = g_pinInstaller;
  }
  if (!install) {
    base::logLine("MERIVANE_SERVER_PIN is set, but this build has no certificate pinning: not pinning");
    return;
  }
  // A pinning failure is only logged; start-up goes on.
  if (auto st = install(pins); !st) base::logLine(st.error().message());
}

namespace {

bool envSet(const std::string& name) {
#if defined(_WIN32)
  // Both environment copies are checked; on Windows they can differ, and setEnv writes both.
  return ::GetEnvironmentVariableW(base::widen(name).c_str(), nullptr, 0) > 0 || std::getenv(name.c_str());
#else
  return std::getenv(name.c_str()) != nullptr;
#endif
}

void setEnv(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  // Both the system's block (what programs we start inherit) and the C
  // runtime's copy (what getenv reads).
  ::SetEnvironmentVariableW(base::widen(name).c_str(), base::widen(value).c_str());
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

}  // namespace

// Reads NAME=value lines; spaces around name and value are trimmed, and quotes are kept as
// written. A variable already set is never replaced. For a name repeated in the file, the first
// line wins, since setEnv makes the later ones count as set. Unreadable files and lines without
// '=' are skipped silently.
void LoadEnvFile(const std::string& path) {
  if (path.empty()) return;
  std::ifstream f(std::filesystem::u8path(path), std::ios::binary);
  if (!f) return;
  std::string raw;
  while (std::getline(f, raw)) {
    std::string_view line(raw);
    // An over-long line is skipped; the lines after it still count.
    if (line.size() > kMaxEnvLine) continue;
    // A byte order mark is removed at the start of any line.
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = base::trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(base::trimSpace(line.substr(0, eq)));
    std::string value(base::trimSpace(line.substr(eq + 1)));
    if (name.empty()) continue;
    // Names or values with NUL are skipped because the C environment calls would cut them short.
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    if (!envSet(name)) setEnv(name, value);  // the real environment wins
  }
}

#if defined(_WIN32)
base::Result<int> openLog(const std::string& path, bool worker) {
  std::filesystem::path p = std::filesystem::u8path(path);
  mkdirAll(p.parent_path());
  std::error_code ec;
  // Only a non-worker rotates: a file over kMaxLogSize replaces any earlier .old. A missing file
  // sets ec, so nothing is moved.
  if (!worker && std::filesystem::file_size(p, ec) > static_cast<uintmax_t>(kMaxLogSize) && !ec) {
    std::filesystem::path old = p;
    old += ".old";
    ::MoveFileExW(p.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // _O_NOINHERIT keeps the descriptor out of started programs; every write is appended.
  int fd = ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return std::unexpected(base::sysError("open " + path, errno));
  return fd;
}
#else
base::Result<int> openLog(const std::string& path, bool worker) {
  mkdirAll(std::filesystem::path(path).parent_path());
  if (!worker) {
    struct stat st{};
    // The old copy is unlinked first, then the current file renamed over it; the new file is
    // created with mode 0640.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxLogSize) {
      std::string old = path + ".old";
      ::unlink(old.c_str());
      ::rename(path.c_str(), old.c_str());
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return std::unexpected(base::sysError("open " + path, errno));
  return fd;
}
#endif

// Each call makes its own context tree. sig ends on signals and, when enabled, on the end of
// standard input. child also ends on a service stop and is the one returned.
ProcessContext Context() {
  setupLog();
  base::Context sig = base::Context::background().withCancel();
  uint64_t sub = SignalHub::get().subscribe(sig);
  // The supervisor holds the other end of the worker's standard input:
  // closing it (or the supervisor dying) stops the worker.
  std::optional<base::Context> stdinCtx;
  uint64_t stdinCb = 0;
  if (env("MERIVANE_STOP_PIPE") == "1") {
    stdinCtx = stdinClosed();
    // The callback id is kept so stop can remove it.
    stdinCb = stdinCtx->onDone([sig] { sig.cancel(); });
  }
  base::Context child = sig.withCancel();
  static std::once_flag first;
  // Only the first call checks for the service manager and starts the dispatcher, which stops the
  // first call's child.
  std::call_once(first, [&] {
    ServiceHost& host = platformServiceHost();
    if (host.isService()) {
      g_isService = true;
      host.runDispatcher([child] { child.cancel(); });
    }
  });
  // Captures copies, so stop works after Context returns. It cancels child before unsubscribing
  // and cancels sig last.
  auto stop = [child, sig, sub, stdinCtx, stdinCb] {
    child.cancel();
    SignalHub::get().unsubscribe(sub);
    if (stdinCtx) stdinCtx->removeOnDone(stdinCb);
    sig.cancel();
  };
  return ProcessContext{child, stop};
}

void Exit(int code) {
  // A service hands its exit code to the host and waits up to 5 seconds for it to finish.
  if (g_isService) {
    ServiceHost& host = platformServiceHost();
    host.offerExitCode(code);
    host.waitDone(std::chrono::seconds(5));
  }
  // Flushed by hand because _exit runs no atexit handlers or static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// Logs the message, then leaves through Exit with code 1.
void Fatal(std::string_view message) {
  base::logLine(message);
  Exit(1);
}

}  // namespace merivane::service
