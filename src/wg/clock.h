// The engine's time source. Timers and key ages use mono(); handshake
// timestamps and "last handshake" use wall(). Tests drive a ManualClock.
#pragma once

#include <atomic>
#include <chrono>

namespace merivane::wg {

using Mono = std::chrono::steady_clock::time_point;
using Wall = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Mono mono() const = 0;
  virtual Wall wall() const = 0;
};

class SystemClock final : public Clock {
 public:
  Mono mono() const override { return std::chrono::steady_clock::now(); }
  Wall wall() const override { return std::chrono::system_clock::now(); }
};

// A clock that moves only when told to; both readings move together.
class ManualClock final : public Clock {
 public:
  ManualClock()
      : mono_(std::chrono::steady_clock::now().time_since_epoch().count()),
        wall_(std::chrono::system_clock::now().time_since_epoch().count()) {}
  Mono mono() const override { return Mono(Mono::duration(mono_.load())); }
  Wall wall() const override { return Wall(Wall::duration(wall_.load())); }
  void advance(std::chrono::nanoseconds d) {
    mono_ += std::chrono::duration_cast<Mono::duration>(d).count();
    wall_ += std::chrono::duration_cast<Wall::duration>(d).count();
  }

 private:
  std::atomic<Mono::rep> mono_;
  std::atomic<Wall::rep> wall_;
};

}  // namespace merivane::wg
