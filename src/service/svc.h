// The operating system's service manager, behind a small interface. On
// Windows the program may run under the service control manager; on Linux it
// never runs as such a service, so the Linux host reports "not a service" and
// does nothing else.
//
// ServiceHandler is the handler's state machine, kept free of any system call
// so that it can be driven by a fake source of control requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace merivane::service {

enum class ServiceState { kRunning, kStopPending };

// One status report to the service manager.
struct ServiceStatus {
  ServiceState state = ServiceState::kRunning;
  bool acceptStop = false;
  bool acceptShutdown = false;
  uint32_t waitHintMs = 0;

  bool operator==(const ServiceStatus&) const = default;
};

enum class ControlRequest { kStop, kShutdown, kInterrogate, kOther };

// What the handler hands back to the service manager: success, or a
// service-specific exit code.
struct HandlerResult {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;

  bool operator==(const HandlerResult&) const = default;
};

inline constexpr uint32_t kStopWaitHintMs = 30000;

class ServiceHandler {
 public:
  using Reporter = std::function<void(const ServiceStatus&)>;

  // stopWait bounds how long the handler waits for the exit code after it
  // cancelled the process context on a stop request.
  explicit ServiceHandler(std::chrono::milliseconds stopWait = std::chrono::milliseconds(kStopWaitHintMs))
      : stopWait_(stopWait) {}

  // Hands the process exit code to the handler without waiting. The queue has
  // room for one code; when it is full the code is dropped (false).
  bool offerExitCode(int code);

  // A control request from the service manager.
  void control(ControlRequest r);

  // Runs the handler until it decides to return: reports the running state,
  // then waits for an exit code or a stop/shutdown request. cancel ends the
  // process context.
  HandlerResult run(const Reporter& report, const std::function<void()>& cancel);

 private:
  std::chrono::milliseconds stopWait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
  std::deque<ControlRequest> requests_;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  // Whether the process was started by the service manager.
  virtual bool isService() = 0;
  // Starts the service dispatcher in the background; cancel ends the process
  // context when the service manager asks the service to stop.
  virtual void runDispatcher(std::function<void()> cancel) = 0;
  // Offers the exit code to the service handler without waiting.
  virtual void offerExitCode(int code) = 0;
  // Waits until the dispatcher has returned, at most timeout; true when it has.
  virtual bool waitDone(std::chrono::milliseconds timeout) = 0;
};

// The host of this platform; lives for the whole process.
ServiceHost& platformServiceHost();

}  // namespace merivane::service
