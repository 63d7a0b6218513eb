// The command runner on CreateProcessW: the command line quoted by the
// C runtime's rules (never a shell), standard output and standard error on
// one pipe, the process in a job object so that the time limit ends the whole
// tree it started.
#include "platform/command.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <chrono>

#include "base/text.h"
#include "base/win.h"

namespace merivane::platform {
namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// The full path of the program: as given when it has a folder part,
// otherwise found in PATH (".exe" added when it has no extension).
std::optional<std::wstring> lookPath(const std::string& program) {
  std::wstring w = base::widen(program);
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::SearchPathW(nullptr, w.c_str(), L".exe", static_cast<DWORD>(std::size(buf)), buf, nullptr);
  if (n == 0 || n >= std::size(buf)) return std::nullopt;
  return std::wstring(buf, n);
}

// The inherited environment with the extra entries (later ones win; names
// compared without regard to letter case), as a sorted UTF-16 block.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
             return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
           })>
      vars;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      std::wstring kv(p);
      size_t eq = kv.find(L'=', 1);  // "=C:=C:\..." entries start with "="
      if (eq == std::wstring::npos) continue;
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& e : extra) {
    std::wstring kv = base::widen(e);
    size_t eq = kv.find(L'=');
    if (eq == std::wstring::npos) continue;
    vars.insert_or_assign(kv.substr(0, eq), kv.substr(eq + 1));
  }
  std::wstring block;
  for (const auto& [k, v] : vars) {
    block += k;
    block += L'=';
    block += v;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

class SystemRunner final : public CommandRunner {
 public:
  CommandResult run(const Command& c) override {
    CommandResult res;
    if ((res.err = refuseUser(c))) return res;
    auto path = lookPath(c.program);
    if (!path) {
      res.err = base::Error(fmt::format("exec: {}: executable file not found in %PATH%", base::quote(c.program)))
                    .withKind("not_found")
                    .withErrno(ERROR_FILE_NOT_FOUND);
      return res;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!::CreatePipe(&rd, &wr, &sa, 0)) {
      res.err = base::winError("pipe", ::GetLastError());
      return res;
    }
    Handle readEnd(rd), writeEnd(wr);
    ::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));

    // A job for the time limit: ending it ends every process the command
    // started. Without a limit the programs it leaves running live on.
    Handle job(c.timeout.count() > 0 ? ::CreateJobObjectW(nullptr, nullptr) : nullptr);

    // Only the three standard handles are inherited.
    HANDLE inherit[2] = {nul.h, wr};
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<uint8_t> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = wr;
    si.StartupInfo.hStdError = wr;
    if (c.hidden) {
      si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
      si.StartupInfo.wShowWindow = SW_HIDE;
    }
    std::wstring cmdline = base::widen(windowsCommandLine(c.program, c.args));
    std::wstring env = environmentBlock(c.env);
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    if (c.hidden) flags |= CREATE_NO_WINDOW;
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(path->c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                               &si.StartupInfo, &pi);
    DWORD startErr = ok ? 0 : ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    ::CloseHandle(writeEnd.h);
    writeEnd.h = nullptr;
    if (!ok) {
      res.err = base::winError("fork/exec " + base::narrow(*path), startErr);
      return res;
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    // In the job before it runs, so that every process it starts is in it too.
    if (job.h) ::AssignProcessToJobObject(job.h, pi.hProcess);
    ::ResumeThread(pi.hThread);

    // The pipe is drained while the child runs (a full pipe would block it).
    // Output that a process it left running writes later is not waited for.
    auto drain = [&] {
      for (;;) {
        DWORD avail = 0;
        if (!::PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return;
        char buf[4096];
        DWORD n = 0;
        if (!::ReadFile(rd, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) return;
        res.output.append(buf, n);
      }
    };
    const bool limited = c.timeout.count() > 0;
    const auto deadline = std::chrono::steady_clock::now() + c.timeout;
    bool timedOut = false;
    for (;;) {
      DWORD step = 10;
      if (limited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          timedOut = true;
          break;
        }
        step = static_cast<DWORD>(std::min<int64_t>(left.count(), step));
      }
      DWORD w = ::WaitForSingleObject(pi.hProcess, step);
      drain();
      if (w != WAIT_TIMEOUT) break;
    }
    if (timedOut) {
      // The whole tree the command started, through its job.
      if (!job.h || !::TerminateJobObject(job.h, 1)) ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
    }
    drain();
    if (timedOut) {
      res.exitCode = -1;
      res.err = base::Error("signal: killed").withKind("timeout");
      return res;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    res.exitCode = static_cast<int>(code);
    if (code != 0) res.err = base::Error(fmt::format("exit status {}", code)).withExitCode(res.exitCode);
    return res;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> systemRunner() {
  static auto r = std::make_shared<SystemRunner>();
  return r;
}

}  // namespace merivane::platform
