// Device tasks: queued once per run from the network map, run one at a time
// by kind, each reported to the coordination server as running and then
// done or failed.
#include "agent/tasks.h"

#include <fmt/format.h>

#include <span>

#include "agent/agent.h"
#include "base/text.h"
#include "proto/endpoints.h"
#include "service/version.h"

namespace merivane::agent {

bool taskQueue::tryPush(proto::DeviceTask t) {
  {
    std::lock_guard lk(mu_);
    if (q_.size() >= kTaskQueueSize) return false;
    q_.push_back(std::move(t));
  }
  cv_.notify_one();
  return true;
}

std::optional<proto::DeviceTask> taskQueue::pop(const base::Context& ctx) {
  // Registers a wake-up for when ctx ends. The callback takes mu_ before notifying, so it cannot
  // fire between the waiter checking ctx.done() and starting to wait: the waiter holds mu_ across
  // both. A cancel is therefore never missed.
  uint64_t id = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::optional<proto::DeviceTask> out;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ctx.done() || !q_.empty(); });
    // Cancellation wins over queued tasks: once ctx is done, pop gives none even with tasks left,
    // and that ends taskLoop.
    if (!ctx.done()) {
      out = std::move(q_.front());
      q_.pop_front();
    }
  }
  // Drops the callback on every exit path, so the context keeps no callback pointing at this queue
  // after pop returns.
  ctx.removeOnDone(id);
  return out;
}

size_t taskQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

// The task kinds in the order the runner recognizes them. A kind whose work
// this build does not have yet is null and fails as unknown; its work joins
// here.
struct Agent::taskKind {
  std::string_view kind;
  base::Result<taskOutcome> (Agent::*work)(const base::Context&, const proto::DeviceTask&);
};

// The array is a function-local static built once. runTask scans all of it, so if a kind were
// listed twice, the later entry with work would be used.
std::span<const Agent::taskKind> Agent::taskKinds() {
  static const taskKind kinds[] = {
      {"fix", &Agent::fixTaskRun},       {"scan", &Agent::scanTask},
      {"patch", &Agent::patchTaskRun},   {"backup", &Agent::backupTask},
      {"comply", &Agent::complyTaskRun}, {"restore", &Agent::restoreTaskRun},
      {"vulnfix", &Agent::vulnFixTaskRun},
  };
  return kinds;
}

void Agent::queueTasks(const std::vector<base::rec::Raw>& raw) {
  for (const auto& r : raw) {
    auto t = proto::decodeTask(r);
    // why is the decode error, or "it has no ID" for a decoded task with an empty ID. An empty why
    // means the task is usable.
    std::string why = !t ? t.error().message() : t->id.empty() ? "it has no ID" : "";
    if (!why.empty()) {
      // Logged once per run; the server keeps offering it.
      std::string key = base::rec::toJSON(r);
      bool first;
      {
        std::lock_guard lk(mu_);
        first = badTasks_.insert(key).second;
      }
      if (first) logf_("tasks: ignoring a task that can't be read ({}): {}", why, key.substr(0, 200));
      continue;
    }
    bool seen;
    {
      std::lock_guard lk(mu_);
      // Keyed by task ID. An ID already queued or run is skipped, so later maps that list it again
      // do nothing.
      seen = !tasksSeen_.insert(t->id).second;
    }
    if (seen) continue;
    // Copied before *t is moved into the queue, because the log and the erase below still need
    // them.
    std::string kind = t->kind, id = t->id;
    if (!tasks_.tryPush(std::move(*t))) {
      logf_("tasks: queue full; {} {} will run when it is offered again", kind, id);
      std::lock_guard lk(mu_);
      // A refused push forgets the ID again, so the next map that offers it retries the push (n17
      // in the FullQueue test).
      tasksSeen_.erase(id);
    }
  }
}

void Agent::taskLoop(const base::Context& ctx) {
  while (auto t = tasks_.pop(ctx)) runTask(ctx, *t);
}

void Agent::runTask(const base::Context& ctx, const proto::DeviceTask& t) {
  logf_("tasks: {} requested by an administrator ({})", t.kind, t.id);
  // The running report goes out before the kind is looked up, so an unknown kind still gets
  // running and then failed.
  reportTask(ctx, t.id, proto::kTaskRunning, "");

  const taskKind* k = nullptr;
  for (const auto& x : taskKinds()) {
    // Keeps the last entry whose kind matches and whose work is set. An entry with null work
    // leaves k null and takes the unknown-kind failure below.
    if (x.kind == t.kind && x.work) k = &x;
  }
  base::Result<taskOutcome> r =
      k ? (this->*k->work)(ctx, t)
        : base::failf("this version of Merivane ({}) doesn't know the task {}", service::kVersion, base::quote(t.kind));
  if (!r) {
    logf_("tasks: {} failed: {}", t.kind, r.error());
    reportTask(ctx, t.id, proto::kTaskFailed, r.error().message());
    return;
  }
  // Success with no detail sends no final report.
  if (!*r) return;
  logf_("tasks: {} done: {}", t.kind, **r);
  reportTask(ctx, t.id, proto::kTaskDone, **r);
}

void Agent::reportTask(const base::Context& ctx, const std::string& id, std::string_view state,
                       const std::string& detail) {
  // Each report gets its own 30-second deadline under ctx. A failed report is only logged, never
  // retried, and the runner goes on. cancel() then releases the derived context.
  base::Context c = ctx.withTimeout(kTaskReportLimit);
  proto::TaskReport rep{std::string(state), detail};
  if (auto st = call(c, "POST", proto::taskPath(id), store_.token(), rep); !st) {
    logf_("tasks: report {}: {}", id, st.error());
  }
  c.cancel();
}

}  // namespace merivane::agent
