/*
 * Implements the hand-over of requests. offer queues a request and waits on the shared cv until
 * the loop's takeLocked marks it taken; if that does not happen in time, offer withdraws the
 * request. A taken request then carries one result from reply to whoever calls wait.
 */
#include "agent/requests.h"

#include <algorithm>

namespace merivane::agent {

std::string_view requestName(requestKind k) { return k == requestKind::backup ? "backup" : "scan"; }

void workRequest::reply(base::Status st) {
  {
    std::lock_guard lk(mu_);
    // Any reply after the first is ignored.
    if (result_) return;
    result_ = std::move(st);
  }
  cv_.notify_all();
}

base::Status workRequest::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return result_.has_value(); });
  return *result_;
}

std::optional<base::Status> workRequest::wait(const base::Context& ctx) {
  // This hook wakes the waiter when ctx ends; it is removed once the wait is over.
  uint64_t id = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::optional<base::Status> out;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return result_.has_value() || ctx.done(); });
    out = result_;
  }
  ctx.removeOnDone(id);
  return out;
}

std::shared_ptr<workRequest> policyRequests::offer(requestKind k, std::chrono::nanoseconds handOver) {
  auto req = std::make_shared<workRequest>(k);
  std::unique_lock lk(mu);
  waiting_.push_back(req);
  cv.notify_all();
  // taken_ is only read and written under mu.
  if (cv.wait_for(lk, handOver, [&] { return req->taken_; })) return req;
  // A request that was not taken is still queued, because only takeLocked removes entries and it
  // sets taken_ under the same lock.
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), req));
  return nullptr;
}

std::shared_ptr<workRequest> policyRequests::takeLocked() {
  if (waiting_.empty()) return nullptr;
  auto req = waiting_.front();
  waiting_.pop_front();
  req->taken_ = true;
  cv.notify_all();
  return req;
}

}  // namespace merivane::agent
