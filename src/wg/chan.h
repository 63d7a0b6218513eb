// A small blocking queue with close, in the manner of a buffered channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace merivane::wg {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}

  // Waits while the queue is full; false once closed.
  bool push(T v) {
    std::unique_lock l(mu_);
    notFull_.wait(l, [&] { return closed_ || cap_ == 0 || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Never waits: false when full or closed.
  bool tryPush(T v) {
    std::lock_guard l(mu_);
    if (closed_ || (cap_ != 0 && q_.size() >= cap_)) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Never waits: queues all of vs at once, or nothing when they do not fit
  // or the queue is closed. A receiver sees them together.
  bool tryPushAll(std::vector<T> vs) {
    std::lock_guard l(mu_);
    if (closed_ || (cap_ != 0 && q_.size() + vs.size() > cap_)) return false;
    for (auto& v : vs) q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for a value; nullopt once closed and drained.
  std::optional<T> pop() {
    std::unique_lock l(mu_);
    notEmpty_.wait(l, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  // Waits at most d for a value.
  template <class Rep, class Period>
  std::optional<T> popFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock l(mu_);
    notEmpty_.wait_for(l, d, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  std::optional<T> tryPop() {
    std::lock_guard l(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  size_t size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }

  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace merivane::wg
