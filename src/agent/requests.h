// The hand-over of "back up now" and "scan now" from the local status API to
// the policy loop. A request is offered without room to park it: it counts
// as handed over only once the loop takes it, and an offer the loop does not
// take in time is withdrawn (the API then answers "busy"). Each request
// carries a reply with room for one result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace merivane::agent {

enum class requestKind { backup, scan };
std::string_view requestName(requestKind k);  // "backup", "scan"

class workRequest {
 public:
  explicit workRequest(requestKind k) : kind(k) {}
  const requestKind kind;

  // The outcome; the first one counts.
  void reply(base::Status st);
  // Waits for the outcome without a time limit.
  base::Status wait();
  // Likewise, or until ctx ends (none then).
  std::optional<base::Status> wait(const base::Context& ctx);

 private:
  friend class policyRequests;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> result_;
  bool taken_ = false;  // under policyRequests::mu
};

// How long the status API waits for the loop to take a request.
inline constexpr std::chrono::seconds kRequestHandOver{5};

class policyRequests {
 public:
  // Offers a request and waits up to handOver for the loop to take it. The
  // taken request (wait() gives its outcome), or null when the loop is busy,
  // not yet running or off.
  std::shared_ptr<workRequest> offer(requestKind k, std::chrono::nanoseconds handOver = kRequestHandOver);

  // The loop's side: mu and cv are what it waits on; an offer notifies cv.
  std::mutex mu;
  std::condition_variable cv;
  bool pendingLocked() const { return !waiting_.empty(); }
  // The oldest offer, now taken; null when there is none.
  std::shared_ptr<workRequest> takeLocked();

 private:
  std::deque<std::shared_ptr<workRequest>> waiting_;
};

}  // namespace merivane::agent
