#include "wg/queue.h"

#include <cmath>

namespace merivane::wg {

Mono QueueControl::next(Mono from) const {
  return from + std::chrono::nanoseconds(int64_t(double(interval_.count()) / std::sqrt(double(count_))));
}

bool QueueControl::drop(std::chrono::nanoseconds sojourn, bool backlog, Mono now) {
  // Whether the wait has been above target for at least an interval.
  bool ok = false;
  if (sojourn < target_ || !backlog) {
    above_ = false;
  } else if (!above_) {
    above_ = true;
    firstAbove_ = now + interval_;
  } else {
    ok = now >= firstAbove_;
  }
  if (dropping_) {
    if (!ok) {
      dropping_ = false;
      return false;
    }
    if (now < dropNext_) return false;
    ++count_;
    dropNext_ = next(dropNext_);
    return true;
  }
  if (!ok) return false;
  dropping_ = true;
  // Coming back soon after the last dropping spell: start near the rate
  // that ended it.
  uint32_t delta = count_ - lastCount_;
  count_ = delta > 1 && now - dropNext_ < 16 * interval_ ? delta : 1;
  lastCount_ = count_;
  dropNext_ = next(now);
  return true;
}

}  // namespace merivane::wg
