// Device tasks: the queue between the poll loop and the task runner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "proto/tasks.h"

namespace merivane::agent {

inline constexpr size_t kTaskQueueSize = 16;
inline constexpr std::chrono::seconds kTaskReportLimit{30};

// What a task's work gives on success: the detail of the final "done"
// report, or none when no final report is sent (the work reported itself,
// or it was cut short and runs again at the next start).
using taskOutcome = std::optional<std::string>;

// A queue with room for kTaskQueueSize tasks.
class taskQueue {
 public:
  // Adds without waiting; false when the queue is full.
  bool tryPush(proto::DeviceTask t);
  // The next task; none once ctx has ended.
  std::optional<proto::DeviceTask> pop(const base::Context& ctx);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<proto::DeviceTask> q_;
};

}  // namespace merivane::agent
