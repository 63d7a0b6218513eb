// A connected UDP socket for request and answer exchanges (the name
// service's forwarding): one peer, a deadline per read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace merivane::platform {

class UdpConn {
 public:
  // A socket connected to "ip:port" or "[ip6]:port". protect, when set, is
  // called with the socket before it connects (the agent's socket hook).
  static base::Result<std::unique_ptr<UdpConn>> dial(std::string_view addr,
                                                     const std::function<base::Status(int)>& protect = {});
  // Takes a socket that is already connected.
  static std::unique_ptr<UdpConn> adopt(int fd) { return std::unique_ptr<UdpConn>(new UdpConn(fd)); }
  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  base::Status send(std::span<const uint8_t> b);
  // One datagram into buf (cut to its size), waiting until deadline; fails
  // with "i/o timeout" (kind "timeout") after it, or with the socket's error
  // (a refused port, for one).
  base::Result<size_t> recv(std::span<uint8_t> buf, std::chrono::steady_clock::time_point deadline);

 private:
  explicit UdpConn(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace merivane::platform
