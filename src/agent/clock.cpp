/*
 * Provides the agent's two clocks: the system wall clock and a manual clock for tests. sysClock
 * turns a wall-clock deadline into a steady-clock deadline. ManualClock registers each wait so
 * advance can notify it, and keeps a waiter list and a count of begun waits, so tests can block
 * until a loop is waiting before moving time on.
 */
#include "agent/clock.h"

#include <algorithm>

namespace merivane::agent {
namespace {

class sysClock final : public WallClock {
 public:
  base::Time now() override { return base::Time::now(); }
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, base::Time until,
                 const std::function<bool()>& wake) override {
    // A deadline already past is clamped to zero, so the wait checks wake and returns at once.
    auto left = until.sub(base::Time::now());
    auto deadline = std::chrono::steady_clock::now() + std::max(left, std::chrono::nanoseconds(0));
    return cv.wait_until(lk, deadline, wake);
  }
};

}  // namespace

std::shared_ptr<WallClock> systemClock() {
  // One instance is shared by every caller.
  static auto c = std::make_shared<sysClock>();
  return c;
}

base::Time ManualClock::now() {
  std::lock_guard g(mu_);
  return now_;
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, base::Time until,
                            const std::function<bool()>& wake) {
  // The entry lives on this stack frame and is removed before returning, so the list holds it only
  // while the wait is in progress.
  waiter w{lk.mutex(), &cv};
  {
    std::lock_guard g(mu_);
    waiters_.push_back(&w);
    begun_++;
  }
  // Lets waitForWaiters and waitForWaitsBegun see the new wait; the loop that follows calls now()
  // while holding lk, which keeps the waiter's mutex taken before mu_.
  changed_.notify_all();
  while (!wake() && now() < until) cv.wait(lk);
  {
    std::lock_guard g(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  }
  changed_.notify_all();
  // Returns wake() rather than the loop's exit reason, so a deadline that is reached while the
  // condition holds still reports true.
  return wake();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<waiter> wake;
  {
    std::lock_guard g(mu_);
    now_ = now_.add(d);
    // The entries are copied under mu_ and notified after mu_ is released, because taking a
    // waiter's mutex while holding mu_ would reverse the lock order.
    for (auto* w : waiters_) wake.push_back(*w);
  }
  // Under each waiter's mutex, so that a wait about to begin sees the new
  // time or gets the notification.
  for (const auto& w : wake) {
    std::lock_guard g(*w.mu);
    w.cv->notify_all();
  }
}

bool ManualClock::waitForWaiters(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return waiters_.size() >= n; });
}

}  // namespace merivane::agent

namespace merivane::agent {

uint64_t ManualClock::waitsBegun() {
  std::lock_guard g(mu_);
  return begun_;
}

bool ManualClock::waitForWaitsBegun(uint64_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The caller passes a value read from waitsBegun before advancing, so this returns once a wait
  // has begun since then.
  return changed_.wait_for(lk, limit, [&] { return begun_ > n; });
}

}  // namespace merivane::agent
