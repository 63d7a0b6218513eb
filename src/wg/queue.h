// Keeping the engine's queues short under load. Each peer's packets wait in
// the engine between the tunnel device and the socket (and back) while they
// are encrypted or decrypted and handed on. When a peer sends faster than
// the engine or the path can carry, that wait would grow to whatever the
// queues hold, and every packet to that peer (a ping, a keystroke) would
// wait behind it. Two bounds keep it short: a cap on the packets a peer may
// have waiting in each direction, and a controller in the manner of CoDel
// (RFC 8289) that watches how long packets waited when they leave the queue
// and, once the wait stayed above a small target for a whole interval,
// drops one packet now and then (more often the longer it lasts) so that
// the senders' congestion control slows down before the queue fills.
#pragma once

#include <chrono>
#include <cstdint>

#include "wg/clock.h"

namespace merivane::wg {

inline constexpr auto kQueueTarget = std::chrono::milliseconds(5);
inline constexpr auto kQueueInterval = std::chrono::milliseconds(100);
inline constexpr uint32_t kQueueLimit = 256;  // packets waiting per peer and direction
// Packets up to this size (pings, acknowledgements, name lookups) are spared
// by the cap until twice the cap waits: they add little to the wait and
// losing them hurts most.
inline constexpr size_t kSmallPacket = 256;

class QueueControl {
 public:
  QueueControl(std::chrono::nanoseconds target = kQueueTarget, std::chrono::nanoseconds interval = kQueueInterval)
      : target_(target), interval_(interval) {}

  // A packet leaves the queue at now after waiting sojourn; backlog: other
  // packets wait behind it. True when it should be dropped.
  bool drop(std::chrono::nanoseconds sojourn, bool backlog, Mono now);

  bool dropping() const { return dropping_; }

 private:
  Mono next(Mono from) const;

  std::chrono::nanoseconds target_, interval_;
  Mono firstAbove_{};  // when the wait, above target since, has lasted an interval
  bool above_ = false;
  bool dropping_ = false;
  Mono dropNext_{};
  uint32_t count_ = 0, lastCount_ = 0;
};

}  // namespace merivane::wg
