// The time source of the agent's schedules: the wall clock, and waits that
// end at a time of that clock. Tests drive a ManualClock, so a schedule of
// hours runs in no time.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/time.h"

namespace merivane::agent {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual base::Time now() = 0;
  // With lk held: waits on cv until wake() holds or the clock reaches
  // until; gives wake(). Whoever makes wake() true notifies cv under lk's
  // mutex.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, base::Time until,
                         const std::function<bool()>& wake) = 0;
};

// The system's wall clock; waits measure elapsed time, so a change of the
// clock's setting does not stretch them.
std::shared_ptr<WallClock> systemClock();

// A clock that moves only when told to.
class ManualClock final : public WallClock {
 public:
  explicit ManualClock(base::Time start) : now_(start) {}
  base::Time now() override;
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, base::Time until,
                 const std::function<bool()>& wake) override;

  // Moves the clock on and wakes the waits it ends.
  void advance(std::chrono::nanoseconds d);
  // Waits (in real time, at most limit) until n callers wait on the clock.
  bool waitForWaiters(size_t n, std::chrono::milliseconds limit);
  // How many waits have begun so far, and waiting (in real time, at most
  // limit) until more than n have: a loop that wakes at its deadline begins
  // a new wait once it has done its work.
  uint64_t waitsBegun();
  bool waitForWaitsBegun(uint64_t n, std::chrono::milliseconds limit);

 private:
  struct waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  std::mutex mu_;  // taken after a waiter's own mutex, never before
  std::condition_variable changed_;
  base::Time now_;
  std::vector<waiter*> waiters_;
  uint64_t begun_ = 0;
};

}  // namespace merivane::agent
