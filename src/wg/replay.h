// The sliding window that rejects replayed and too-old transport counters.
// 128 blocks of 64 bits: a window of 8128 counters behind the newest one.
#pragma once

#include <array>
#include <cstdint>

namespace merivane::wg {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 128;
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  void reset() {
    last_ = 0;
    ring_.fill(0);
  }

  // True (and the counter is marked seen) when the counter is below limit,
  // inside the window and not seen before.
  bool validate(uint64_t counter, uint64_t limit) {
    if (counter >= limit) return false;
    uint64_t block = counter / kBlockBits;
    if (counter > last_) {
      uint64_t current = last_ / kBlockBits;
      uint64_t diff = block - current;
      if (diff > kRingBlocks) diff = kRingBlocks;
      for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindowSize) {
      return false;
    }
    uint64_t& word = ring_[block % kRingBlocks];
    uint64_t bit = uint64_t(1) << (counter % kBlockBits);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace merivane::wg
