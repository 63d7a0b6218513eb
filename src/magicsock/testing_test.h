// Pieces shared by the socket layer's tests: a loopback UDP socket that
// plays a peer or a relay, key pairs, log capture and a WireGuard-looking
// datagram.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "magicsock/conn.h"
#include "wg/crypto.h"

namespace merivane::magicsock::magictest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Polls pred for up to 5 s.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

struct KeyPair {
  PrivateKeyBytes priv;
  Key pub;
};
inline KeyPair newKeys() {
  auto priv = wg::crypto::generatePrivateKey();
  auto pub = wg::crypto::publicKey(priv);
  return {priv, Key(std::span<const uint8_t, 32>(pub))};
}

// A UDP socket of the test on 127.0.0.1.
struct LoopbackSock {
  int fd = -1;
  IPPort addr;
  LoopbackSock() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = IPPort(IPAddr::v4(127, 0, 0, 1), ntohs(sa.sin_port));
  }
  ~LoopbackSock() { ::close(fd); }
  LoopbackSock(const LoopbackSock&) = delete;
  LoopbackSock& operator=(const LoopbackSock&) = delete;
  void sendTo(std::span<const uint8_t> b, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), ssize_t(b.size()));
  }
  // The next datagram, or nothing within the wait.
  std::optional<Bytes> recv(std::chrono::milliseconds wait = 5s) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
    Bytes b(65535);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(size_t(n));
    return b;
  }
};

// Log lines kept for the test to count.
struct Logs {
  std::mutex m;
  std::vector<std::string> lines;
  base::Logf logf() {
    return base::Logf([this](std::string_view s) {
      std::lock_guard l(m);
      lines.emplace_back(s);
    });
  }
  int count(std::string_view sub) {
    std::lock_guard l(m);
    return int(std::count_if(lines.begin(), lines.end(), [&](auto& s) { return s.find(sub) != std::string::npos; }));
  }
};

// A WireGuard-looking transport datagram carrying a marker.
inline Bytes wgPacket(std::string_view marker) {
  Bytes b{4, 0, 0, 0};
  b.resize(16, 0);
  b.insert(b.end(), marker.begin(), marker.end());
  return b;
}

}  // namespace merivane::magicsock::magictest
