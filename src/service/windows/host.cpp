// The service host under the Windows service control manager: whether the
// process was started by it, the dispatcher on a thread of its own, and the
// status reports of the handler (svc.h) turned into SetServiceStatus calls.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <thread>

#include "service/svc.h"

namespace merivane::service {
namespace {

// Started by the service control manager: the parent process is
// services.exe and the process runs in session 0.
bool startedByServiceManager() {
  // Anything but session 0, or a failed lookup, ends the check before any snapshot is taken.
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session) || session != 0) return false;
  // One snapshot of all processes is walked twice: first for this process's parent ID, then for
  // the parent's executable name.
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD self = ::GetCurrentProcessId(), parent = 0;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      break;
    }
  }
  bool services = false;
  // The second walk begins again at the first entry, with the size field set as Process32FirstW
  // reads it.
  e.dwSize = sizeof e;
  // parent stays 0 when this process was not found in the snapshot; then the loop does not run and
  // the result is false.
  for (BOOL ok = ::Process32FirstW(snap, &e); ok && parent != 0; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) {
      // TRUE makes the ordinal comparison ignore case.
      services = ::CompareStringOrdinal(e.szExeFile, -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
      break;
    }
  }
  ::CloseHandle(snap);
  return services;
}

class WindowsServiceHost final : public ServiceHost {
 public:
  bool isService() override {
    // A function-local static: the snapshot runs once, on the first call, and later calls return
    // the stored answer.
    static const bool is = startedByServiceManager();
    return is;
  }

  void runDispatcher(std::function<void()> cancel) override {
    // Stored before the thread starts, so the cancel lambda in serviceMain finds it set.
    cancel_ = std::move(cancel);
    std::thread([this] {
      // The manager gives the name; a process of its own needs none here.
      static wchar_t name[] = L"";
      // The dispatcher table ends with an all-null entry.
      SERVICE_TABLE_ENTRYW table[] = {{name, &WindowsServiceHost::serviceMain}, {nullptr, nullptr}};
      ::StartServiceCtrlDispatcherW(table);
      ::SetEvent(done_);
    }).detach();
  }

  void offerExitCode(int code) override { handler_.offerExitCode(code); }

  // done_ is a manual-reset event: once the dispatcher thread sets it, this and every later wait
  // return WAIT_OBJECT_0 at once.
  bool waitDone(std::chrono::milliseconds timeout) override {
    return ::WaitForSingleObject(done_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
  }

  static WindowsServiceHost& get() {
    // Never deleted; the static callbacks reach this one instance through get().
    static auto* host = new WindowsServiceHost();  // lives for the whole process
    return *host;
  }

 private:
  // Manual reset (TRUE), created unsignalled (FALSE).
  WindowsServiceHost() : done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  // Every control code answers NO_ERROR; anything other than stop, shutdown and interrogate is
  // queued as kOther, which run ignores.
  static DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
    auto& h = get();
    switch (code) {
      case SERVICE_CONTROL_STOP:
        h.handler_.control(ControlRequest::kStop);
        break;
      case SERVICE_CONTROL_SHUTDOWN:
        h.handler_.control(ControlRequest::kShutdown);
        break;
      case SERVICE_CONTROL_INTERROGATE:
        h.handler_.control(ControlRequest::kInterrogate);
        break;
      default:
        h.handler_.control(ControlRequest::kOther);
        break;
    }
    return NO_ERROR;
  }

  static void WINAPI serviceMain(DWORD, LPWSTR*) {
    auto& h = get();
    static wchar_t name[] = L"";
    // If registration fails, serviceMain returns without running the handler or reporting any
    // status.
    h.status_ = ::RegisterServiceCtrlHandlerExW(name, &WindowsServiceHost::control, nullptr);
    if (!h.status_) return;
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // st is captured by reference and kept across reports, so fields not set here keep their
    // values.
    auto report = [&](const ServiceStatus& s) {
      st.dwCurrentState = s.state == ServiceState::kRunning ? SERVICE_RUNNING : SERVICE_STOP_PENDING;
      st.dwControlsAccepted = (s.acceptStop ? SERVICE_ACCEPT_STOP : 0) | (s.acceptShutdown ? SERVICE_ACCEPT_SHUTDOWN : 0);
      st.dwWaitHint = s.waitHintMs;
      // The checkpoint rises by one with each stop-pending report (the first gives 1) and is 0
      // while running.
      st.dwCheckPoint = s.state == ServiceState::kStopPending ? st.dwCheckPoint + 1 : 0;
      ::SetServiceStatus(h.status_, &st);
    };
    // Blocks this dispatcher-called thread until run returns; cancel does nothing while cancel_ is
    // empty.
    HandlerResult r = h.handler_.run(report, [&h] {
      if (h.cancel_) h.cancel_();
    });
    st.dwCurrentState = SERVICE_STOPPED;
    st.dwControlsAccepted = 0;
    st.dwWaitHint = 0;
    // A service-specific result, for example Exit(75), is reported as ERROR_SERVICE_SPECIFIC_ERROR
    // with 75 as the specific code; otherwise NO_ERROR with 0.
    st.dwWin32ExitCode = r.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    st.dwServiceSpecificExitCode = r.serviceSpecific ? r.exitCode : 0;
    ::SetServiceStatus(h.status_, &st);
  }

  // Fed by control and run by serviceMain on different threads; its own mutex orders the two.
  ServiceHandler handler_;
  std::function<void()> cancel_;
  SERVICE_STATUS_HANDLE status_ = nullptr;
  HANDLE done_;
};

}  // namespace

ServiceHost& platformServiceHost() { return WindowsServiceHost::get(); }

}  // namespace merivane::service
