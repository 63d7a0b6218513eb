/*
 * Drives ServiceHandler on a thread of its own through Harness, which records each status report
 * under a mutex and counts cancel calls, then checks which exit codes and control requests end run
 * and what it hands back. Requests and codes can be queued before run starts, because run reports
 * running first and then drains them in order. The last test checks that the Linux host is never a
 * service and never waits.
 */
#include "service/svc.h"

#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace merivane::service {
namespace {

using namespace std::chrono_literals;

const ServiceStatus kRunning{ServiceState::kRunning, true, true, 0};
const ServiceStatus kStopPending{ServiceState::kStopPending, false, false, 30000};

// Drives a handler on its own thread, recording its reports.
struct Harness {
  // 30s matches the default stop wait, so only the no-code test shortens it.
  explicit Harness(std::chrono::milliseconds stopWait = 30s) : handler(stopWait) {}

  void start() {
    // run blocks until it returns, so it runs on an async thread and the test collects its
    // HandlerResult through the future.
    result = std::async(std::launch::async, [this] {
      return handler.run(
          [this](const ServiceStatus& s) {
            std::lock_guard lk(mu);
            reports.push_back(s);
          },
          [this] { cancels++; });
    });
  }

  // A copy taken under mu, because reports is appended from the handler thread.
  std::vector<ServiceStatus> reportsSoFar() {
    std::lock_guard lk(mu);
    return reports;
  }

  ServiceHandler handler;
  std::mutex mu;
  std::vector<ServiceStatus> reports;
  std::atomic<int> cancels{0};
  std::future<HandlerResult> result;
};

TEST(ServiceHandler, ExitCodeEndsHandler) {
  struct Case {
    int code;
    HandlerResult want;
  };
  // Code 0 maps to plain success; any other code becomes a service-specific exit code, such as 75
  // giving {true, 75}.
  for (auto c : {Case{0, {false, 0}}, Case{75, {true, 75}}, Case{1, {true, 1}}}) {
    SCOPED_TRACE(c.code);
    Harness h;
    h.start();
    // The code may arrive before run has reported running; the reports are read only after
    // result.get(), when run has finished.
    ASSERT_TRUE(h.handler.offerExitCode(c.code));
    EXPECT_EQ(h.result.get(), c.want);
    EXPECT_EQ(h.reportsSoFar(), std::vector<ServiceStatus>{kRunning});
    EXPECT_EQ(h.cancels, 0);
  }
}

TEST(ServiceHandler, StopAndShutdownCancelAndWaitForCode) {
  for (auto req : {ControlRequest::kStop, ControlRequest::kShutdown}) {
    Harness h;
    // Requests that do not stop the service are answered or ignored first.
    h.handler.control(ControlRequest::kOther);
    h.handler.control(ControlRequest::kInterrogate);
    h.handler.control(req);
    h.start();
    // The command sees its context end and exits with a code; the handler
    // still reports success after a stop.
    while (h.cancels == 0) std::this_thread::yield();
    ASSERT_TRUE(h.handler.offerExitCode(3));
    // After a stop the offered code 3 is consumed and dropped; the result is still plain success.
    EXPECT_EQ(h.result.get(), (HandlerResult{false, 0}));
    EXPECT_EQ(h.reportsSoFar(), (std::vector<ServiceStatus>{kRunning, kRunning, kStopPending}));
    EXPECT_EQ(h.cancels, 1);
  }
}

TEST(ServiceHandler, StopWithoutExitCodeReturnsAfterWait) {
  Harness h(1ms);
  h.handler.control(ControlRequest::kStop);
  h.start();
  // With a 1 ms stop wait and no code offered, wait_for times out and run still reports success.
  EXPECT_EQ(h.result.get(), (HandlerResult{false, 0}));
  EXPECT_EQ(h.cancels, 1);
}

TEST(ServiceHandler, QueueHoldsOneCode) {
  ServiceHandler h;
  EXPECT_TRUE(h.offerExitCode(75));
  // The first code still fills the slot, so the second offer is refused.
  EXPECT_FALSE(h.offerExitCode(1));  // dropped
  // Called without a thread: the code is already waiting, so run reports running once and returns
  // at once.
  HandlerResult r = h.run([](const ServiceStatus&) {}, [] {});
  EXPECT_EQ(r, (HandlerResult{true, 75}));
}

TEST(PlatformServiceHost, LinuxIsNeverAService) {
  ServiceHost& host = platformServiceHost();
  EXPECT_FALSE(host.isService());
  host.offerExitCode(0);
  // The Linux host has no dispatcher, so waitDone is true even with a zero timeout.
  EXPECT_TRUE(host.waitDone(0ms));
}

}  // namespace
}  // namespace merivane::service
