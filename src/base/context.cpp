#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace merivane::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool timedOut = false;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // The parent stays alive while a child does, so that its cancellation and
  // deadline still reach the child; the child's callback is removed from it
  // when the child goes away.
  std::shared_ptr<State> parent;
  uint64_t parentCallback = 0;

  ~State() {
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->callbacks.erase(parentCallback);
    }
  }

  bool endedByDeadline() {
    std::lock_guard lk(mu);
    return timedOut;
  }

  void end(bool deadlineHit) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      timedOut = deadlineHit;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {

// One thread for every deadline in the process.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& get() {
    static auto* w = new DeadlineWatcher();  // lives for the whole process
    return *w;
  }

  void add(std::chrono::steady_clock::time_point t, std::weak_ptr<Context::State> s) {
    bool earliest;
    {
      std::lock_guard lk(mu_);
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
      // Most deadlines come after the one the thread waits for (equal
      // time-outs, taken one after the other): it need not be woken.
      earliest = q_.empty() || t < q_.front().t;
      q_.push_back(Item{t, std::move(s)});
      std::push_heap(q_.begin(), q_.end(), std::greater<>());
      if (q_.size() >= purgeAt_) purge();
    }
    if (earliest) cv_.notify_one();
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point t;
    std::weak_ptr<Context::State> s;
    bool operator>(const Item& o) const { return t > o.t; }
  };

  // Drops the deadlines of contexts that are gone. Each one keeps its
  // context's memory until then, and a busy client or server finishes most
  // requests long before their time-outs.
  void purge() {
    std::erase_if(q_, [](const Item& i) { return i.s.expired(); });
    std::make_heap(q_.begin(), q_.end(), std::greater<>());
    purgeAt_ = std::max<size_t>(kMinPurge, 2 * q_.size());
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto t = q_.front().t;
      if (std::chrono::steady_clock::now() < t) {
        cv_.wait_until(lk, t);
        continue;
      }
      std::pop_heap(q_.begin(), q_.end(), std::greater<>());
      auto s = q_.back().s.lock();
      q_.pop_back();
      if (s) {
        lk.unlock();
        s->end(true);
        lk.lock();
      }
    }
  }

  static constexpr size_t kMinPurge = 256;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> q_;  // a min-heap on t
  size_t purgeAt_ = kMinPurge;
  bool started_ = false;
};

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lk(s_->mu);
    child->deadline = s_->deadline;
  }
  std::weak_ptr<State> weak = child;
  child->parent = s_;
  // The child ends for the parent's reason.
  child->parentCallback = onDone([weak] {
    if (auto c = weak.lock()) c->end(c->parent->endedByDeadline());
  });
  return Context(child);
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = withCancel();
  {
    std::lock_guard lk(c.s_->mu);
    if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  }
  if (Clock::now() >= t) {
    c.s_->end(true);
  } else {
    DeadlineWatcher::get().add(t, c.s_);
  }
  return c;
}

Context Context::withTimeout(std::chrono::nanoseconds d) const {
  return withDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

void Context::cancel() const { s_->end(false); }

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->ended;
}

std::string Context::err() const {
  std::lock_guard lk(s_->mu);
  if (!s_->ended) return "";
  return s_->timedOut ? "context deadline exceeded" : "context canceled";
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::waitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->ended; });
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->ended; });
}

uint64_t Context::onDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->ended) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnDone(uint64_t id) const {
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace merivane::base
