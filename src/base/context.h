// A cancellable scope with an optional deadline. Children end with their
// parent. Blocking code polls done() or waits; asynchronous code registers a
// callback with onDone().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace merivane::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends by itself.
  static Context background();

  Context withCancel() const;
  Context withTimeout(std::chrono::nanoseconds d) const;
  Context withDeadline(Clock::time_point t) const;

  void cancel() const;
  bool done() const;
  // "context canceled" or "context deadline exceeded"; empty while running.
  std::string err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until the context ends or the timeout passes; true when it ended.
  bool waitFor(std::chrono::nanoseconds timeout) const;
  void wait() const;

  // Runs fn once when the context ends (at once if it already has). The
  // returned id removes it. fn runs on the thread that ends the context.
  uint64_t onDone(std::function<void()> fn) const;
  void removeOnDone(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace merivane::base
