// A byte stream with half-close: what the forwarding code copies between.
// Stack TCP connections (stack.h) and OS TCP sockets (ostcp.h) implement it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace merivane::netstack {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Error kinds a caller may test.
inline constexpr const char* kKindTimeout = "timeout";
inline constexpr const char* kKindClosed = "closed";
inline constexpr const char* kKindWouldBlock = "would block";

base::Error errTimeout();  // "i/o timeout"
base::Error errClosedConn();  // "use of closed network connection"
base::Error errWouldBlock();  // kind kKindWouldBlock

class Conn {
 public:
  virtual ~Conn() = default;

  // Blocks until some bytes are there; 0 at the end of the stream.
  virtual base::Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Writes all of buf or fails.
  virtual base::Result<size_t> write(std::span<const uint8_t> buf) = 0;
  // Ends the sending direction; reading goes on.
  virtual base::Status closeWrite() = 0;
  // Closes both directions and wakes blocked readers and writers.
  virtual void close() = 0;

  // Deadlines for blocked reads and writes (none: wait for ever); a blocked
  // call fails with errTimeout() once its deadline passes.
  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }

  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;
};

// A stream listener: stack TCP listeners and OS TCP listeners.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; fails once the listener is closed.
  virtual base::Result<std::unique_ptr<Conn>> accept() = 0;
  // Stops listening and wakes a blocked accept().
  virtual void close() = 0;
  virtual std::string addr() const = 0;
};

}  // namespace merivane::netstack
