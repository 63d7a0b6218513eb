// The plain UDP socket layer: one IPv4 and one IPv6 socket on the same port,
// batched with recvmmsg and sendmmsg. Endpoints are "ip:port" and
// "[ip6]:port".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "wg/bind.h"

namespace merivane::platform {

class UdpEndpoint final : public wg::Endpoint {
 public:
  explicit UdpEndpoint(const sockaddr_storage& sa);
  std::string dstToString() const override { return text_; }
  std::vector<uint8_t> dstToBytes() const override;
  std::string dstIP() const override;
  bool sameAs(const wg::Endpoint& other) const override;
  const sockaddr_storage& addr() const { return sa_; }
  socklen_t len() const { return sa_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

 private:
  sockaddr_storage sa_{};
  std::string text_;
};

// "1.2.3.4:5" or "[::1]:5"; IPv4-mapped IPv6 addresses become plain IPv4.
base::Result<sockaddr_storage> parseUdpAddress(std::string_view text);

class UdpBind final : public wg::Bind {
 public:
  UdpBind() = default;
  ~UdpBind() override { (void)close(); }

  base::Result<wg::OpenResult> open(uint16_t port) override;
  base::Status close() override;
  base::Status setMark(uint32_t mark) override;
  base::Status send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) override;
  base::Result<wg::EndpointPtr> parseEndpoint(std::string_view text) override;
  size_t batchSize() override { return 128; }

 private:
  wg::ReceiveFunc receiver(int fd);
  std::shared_mutex mu_;  // exclusive for open/close; shared while a socket is in use
  int fd4_ = -1, fd6_ = -1;
  std::atomic<bool> closing_{false};
  uint32_t mark_ = 0;
};

}  // namespace merivane::platform
