#include "service/svc.h"

namespace merivane::service {

bool ServiceHandler::offerExitCode(int code) {
  {
    std::lock_guard lk(mu_);
    if (code_) return false;
    code_ = code;
  }
  cv_.notify_all();
  return true;
}

void ServiceHandler::control(ControlRequest r) {
  {
    std::lock_guard lk(mu_);
    requests_.push_back(r);
  }
  cv_.notify_all();
}

HandlerResult ServiceHandler::run(const Reporter& report, const std::function<void()>& cancel) {
  const ServiceStatus running{ServiceState::kRunning, true, true, 0};
  report(running);
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return code_.has_value() || !requests_.empty(); });
    if (code_) {
      int code = *code_;
      code_.reset();
      if (code == 0) return {};
      return {true, static_cast<uint32_t>(code)};
    }
    ControlRequest r = requests_.front();
    requests_.pop_front();
    switch (r) {
      case ControlRequest::kInterrogate:
        lk.unlock();
        report(running);
        lk.lock();
        break;
      case ControlRequest::kStop:
      case ControlRequest::kShutdown: {
        lk.unlock();
        report(ServiceStatus{ServiceState::kStopPending, false, false, kStopWaitHintMs});
        cancel();
        lk.lock();
        // The command's Exit hands its code over; without one in time the
        // handler still reports success and the process ends with its run.
        if (cv_.wait_for(lk, stopWait_, [&] { return code_.has_value(); })) code_.reset();
        return {};
      }
      case ControlRequest::kOther:
        break;
    }
  }
}

#if !defined(_WIN32)
namespace {

// Linux has no service control manager of this kind: the process is never a
// service, so there is nothing to dispatch and nothing to wait for.
class LinuxServiceHost final : public ServiceHost {
 public:
  bool isService() override { return false; }
  void runDispatcher(std::function<void()>) override {}
  void offerExitCode(int) override {}
  bool waitDone(std::chrono::milliseconds) override { return true; }
};

}  // namespace

ServiceHost& platformServiceHost() {
  static auto* host = new LinuxServiceHost();  // lives for the whole process
  return *host;
}

#endif

}  // namespace merivane::service
