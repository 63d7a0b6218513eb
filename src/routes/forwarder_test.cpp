/*
 * Checks the forwarder against a second userspace stack acting as the peer. Rig wires the peer's
 * outgoing packets into handle and the forwarder's out back into the peer, and sends every OS-side
 * dial to loopback on the same port. The cases cover route and exit decisions, TCP proxying with
 * reset on refusal, hundreds of connections on few threads, a UDP flow ending when idle, ICMP echo
 * with the ping stubbed, and fullAddr's output forms.
 */
#include "routes/forwarder.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netstack/ostcp.h"
#include "platform/udpconn.h"

namespace merivane::routes {
namespace {

using namespace std::chrono_literals;

// Parse results are dereferenced directly; every literal passed in is valid.
IPPrefix P(std::string_view s) { return *proto::parseIPPrefix(s); }
IPAddr A(std::string_view s) { return *proto::parseIPAddr(s); }

bool internet(const IPAddr& a) {
  return !(P("10.0.0.0/8").contains(a) || P("192.168.0.0/16").contains(a) || P("100.64.0.0/10").contains(a) ||
           P("127.0.0.0/8").contains(a));
}

TEST(Forwarder, WhatItWants) {
  // Each case runs once without and once with exitPrivateOK, and the private and LAN answers must
  // follow the flag.
  for (bool privateOK : {false, true}) {
    ForwarderOptions o;
    o.exitPrivateOK = privateOK;
    o.isInternet = internet;
    o.local = [] { return std::vector<IPPrefix>{P("203.0.113.0/24")}; };
    auto f = *Forwarder::create(o);
    f->set({P("10.9.0.0/16")}, false);
    EXPECT_TRUE(f->wants(A("10.9.1.2")));
    EXPECT_FALSE(f->wants(A("8.8.8.8")));
    f->set({}, true);
    EXPECT_TRUE(f->wants(A("8.8.8.8")));
    EXPECT_EQ(f->wants(A("192.168.0.10")), privateOK);
    EXPECT_EQ(f->wants(A("203.0.113.7")), privateOK) << "its own LAN";
    f->close();
  }
}

// A peer's stack (100.64.0.1) wired to a forwarder; every OS-side dial goes
// to the loopback address with the same port.
struct Rig {
  std::shared_ptr<netstack::Stack> peer;
  std::shared_ptr<Forwarder> fwd;
  base::Context ctx = base::Context::background().withCancel();
  std::thread pump;
  std::mutex mu;
  // Every packet the forwarder emitted, guarded by mu, for the UDP and ping checks to search.
  std::vector<std::vector<uint8_t>> seen;  // packets the forwarder sent
  std::function<base::Status(const IPAddr&, std::span<const uint8_t>, std::chrono::milliseconds)> ping;

  explicit Rig(ForwarderOptions o = {}) {
    peer = *netstack::Stack::create({.addrs = {A("100.64.0.1")}});
    // Each outgoing packet is recorded, then delivered to the peer's stack as if it had crossed
    // the mesh.
    o.out = [this](std::span<const uint8_t> p) {
      {
        std::lock_guard l(mu);
        seen.emplace_back(p.begin(), p.end());
      }
      (void)peer->inject(p);
    };
    o.dial = [](std::string_view network, std::string_view address) -> base::Result<int> {
      auto hp = netstack::splitHostPort(address);
      std::string to = "127.0.0.1:" + hp->second;
      if (network == "tcp") {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connect fails the dial, which makes setupTCP reset the peer's request.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
          ::close(fd);
          return base::fail("connection refused");
        }
        return fd;
      }
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      return fd;
    };
    // Delegates to Rig::ping, which a case may set after construction. Unset, every echo fails
    // with "no reply" and no reply is sent.
    if (!o.ping) o.ping = [this](const IPAddr& a, std::span<const uint8_t> p, std::chrono::milliseconds t) {
      return ping ? ping(a, p, t) : base::Status(base::fail("no reply"));
    };
    o.isInternet = internet;
    fwd = *Forwarder::create(std::move(o));
    fwd->set({P("10.9.0.0/16")}, false);
    // Carries the peer's outgoing packets into the forwarder until the peer is closed or ctx is
    // cancelled.
    pump = std::thread([this] {
      std::vector<std::vector<uint8_t>> store(32, std::vector<uint8_t>(1500));
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      std::vector<size_t> sizes(store.size());
      for (;;) {
        auto n = peer->readPackets(ctx, bufs, sizes);
        if (!n) return;
        for (size_t i = 0; i < *n; i++) fwd->handle(std::span(store[i]).first(sizes[i]));
      }
    });
  }
  // The pump is stopped and joined first, so no handle call races with the forwarder's close.
  ~Rig() {
    ctx.cancel();
    peer->close();
    pump.join();
    fwd->close();
  }
};

// 100000 bytes exceed TcpFlow's 16 KiB buffers, so both directions move many chunks before the
// half-close travels through. The peer reads until end of stream, which arrives only after the
// server has seen end of stream and closed.
TEST(Forwarder, TCPProxiedAndRefusedReset) {
  auto ln = *netstack::OsTcpListener::listen("127.0.0.1:0");
  uint16_t port = static_cast<uint16_t>(std::stoi(netstack::splitHostPort(ln->addr())->second));
  std::thread server([&] {
    auto c = ln->accept();
    if (!c) return;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = (*c)->read(buf);
      if (!n || *n == 0) break;
      (void)(*c)->write(std::span(buf).first(*n));
    }
    (*c)->close();
  });
  Rig rig;
  base::Context ctx = base::Context::background().withCancel();
  auto c = rig.peer->dialTCP(ctx, proto::IPPort(A("10.9.0.5"), port));
  ASSERT_TRUE(c) << c.error().message();
  std::string msg(100000, 'x');
  ASSERT_TRUE((*c)->write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
  ASSERT_TRUE((*c)->closeWrite());
  std::string got;
  std::vector<uint8_t> buf(8192);
  for (;;) {
    auto n = (*c)->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, msg);
  (*c)->close();
  server.join();

  // Nothing listens on the far side: the peer's connection is reset.
  ln->close();
  auto t0 = std::chrono::steady_clock::now();
  auto r = rig.peer->dialTCP(ctx, proto::IPPort(A("10.9.0.5"), port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("refused") != std::string::npos, true) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Echoes every connection on one thread.
struct EchoServer {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;

  EchoServer() {
    next();
    thread = std::thread([this] { io.run(); });
  }
  ~EchoServer() {
    io.stop();
    thread.join();
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
  void next() {
    acc.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      echo(std::make_shared<boost::asio::ip::tcp::socket>(std::move(s)), std::make_shared<std::array<char, 4096>>());
      next();
    });
  }
  static void echo(std::shared_ptr<boost::asio::ip::tcp::socket> s, std::shared_ptr<std::array<char, 4096>> b) {
    s->async_read_some(boost::asio::buffer(*b), [s, b](boost::system::error_code ec, size_t n) {
      if (ec) {
        s->shutdown(boost::asio::socket_base::shutdown_send, ec);
        return;
      }
      boost::asio::async_write(*s, boost::asio::buffer(b->data(), n), [s, b](boost::system::error_code ec, size_t) {
        if (!ec) echo(s, b);
      });
    });
  }
};

// Linux-specific: each entry in /proc/self/task is one thread.
size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Hundreds of connections open at once are carried by the forwarder's few
// threads (not two per connection), each byte for byte, half-close included.
TEST(Forwarder, ManyConnectionsWithoutAThreadEach) {
  EchoServer echo;
  Rig rig;
  base::Context ctx = base::Context::background().withCancel();
  constexpr int kConns = 300;
  std::vector<std::unique_ptr<netstack::TcpConn>> conns;
  std::vector<std::string> sent;
  for (int i = 0; i < kConns; i++) {
    auto c = rig.peer->dialTCP(ctx, proto::IPPort(A("10.9.0.5"), echo.port()));
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    std::string msg;
    // Messages grow with i, so each connection's echo is distinct and a mix-up fails the
    // comparison.
    for (int k = 0; k < 100 + i; k++) msg += fmt::format("{}:{};", i, k);
    ASSERT_TRUE((*c)->write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
    conns.push_back(std::move(*c));
    sent.push_back(std::move(msg));
  }
  // After each write the handshake is done, so all 300 slots are held. The thread bound leaves
  // room for the 16 set-up threads plus the I/O, reader, pump, echo and main threads, far below
  // two per connection.
  EXPECT_EQ(rig.fwd->active(), size_t{kConns});
  EXPECT_LT(threadsOfThisProcess(), 40u);
  std::vector<uint8_t> buf(8192);
  for (int i = 0; i < kConns; i++) {
    ASSERT_TRUE(conns[i]->closeWrite());
    std::string got;
    for (;;) {
      auto n = conns[i]->read(buf);
      ASSERT_TRUE(n) << i << ": " << n.error().message();
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    ASSERT_EQ(got, sent[i]) << i;
    conns[i]->close();
  }
  // Flows end asynchronously after the closes; up to 2 s is allowed for every slot to be released.
  for (int i = 0; i < 100 && rig.fwd->active() > 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.fwd->active(), 0u);
}

// An IPv4 UDP datagram from the peer.
std::vector<uint8_t> udp4(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = src.as4(), d = dst.as4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::memcpy(&p[28], payload.data(), payload.size());  // checksum 0: none
  return p;
}

// The OS side answers one datagram and is then closed. With udpIdle at 300 ms, the flow must end
// soon after the reply.
TEST(Forwarder, UDPFlowCarriedThenIdle) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t port = ntohs(sa.sin_port);
  std::thread echo([&] {
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > 0) ::sendto(s, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  ForwarderOptions o;
  o.udpIdle = 300ms;
  Rig rig(o);
  // Injected through handle directly, not through the peer's stack; the reply still reaches seen
  // through out.
  rig.fwd->handle(udp4(A("100.64.0.1"), 5000, A("10.9.0.5"), port, "hello"));
  echo.join();
  ::close(s);
  bool answered = false;
  for (int i = 0; i < 100 && !answered; i++) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard l(rig.mu);
    for (const auto& p : rig.seen) {
      // 33 bytes are the 20-byte IP header, the 8-byte UDP header and "hello".
      if (p.size() == 33 && p[9] == 17 && std::memcmp(&p[28], "hello", 5) == 0) {
        answered = true;
        EXPECT_EQ(IPAddr::from4(std::array<uint8_t, 4>{p[12], p[13], p[14], p[15]}), A("10.9.0.5"));
      }
    }
  }
  EXPECT_TRUE(answered);
  // Right after the reply the flow is still carried; it ends only after 300 ms without traffic.
  EXPECT_EQ(rig.fwd->active(), 1u);
  for (int i = 0; i < 100 && rig.fwd->active() != 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.fwd->active(), 0u) << "the idle flow ends";
}

// Identifier 0x1234 and sequence 7 let the reply be checked. The IP length and both checksums stay
// zero, because handle checks only size, version, protocol, IHL and ICMP type.
std::vector<uint8_t> echoRequest(size_t payload) {
  std::vector<uint8_t> icmp(8 + payload, 0xab);
  icmp[0] = 8;
  icmp[1] = 0;
  icmp[2] = icmp[3] = 0;
  icmp[4] = 0x12;
  icmp[5] = 0x34;
  icmp[6] = 0;
  icmp[7] = 7;
  std::vector<uint8_t> p(20 + icmp.size());
  p[0] = 0x45;
  p[9] = 1;
  auto s = A("100.64.0.1").as4(), d = A("10.9.0.5").as4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  std::memcpy(&p[20], icmp.data(), icmp.size());
  return p;
}

TEST(Forwarder, PingAnsweredFromTheDestination) {
  Rig rig;
  std::atomic<int> pings{0};
  rig.ping = [&](const IPAddr& a, std::span<const uint8_t> p, std::chrono::milliseconds) {
    EXPECT_EQ(a, A("10.9.0.5"));
    EXPECT_EQ(p.size(), 56u);
    ++pings;
    return base::Status();
  };
  // 1201 bytes exceed kMaxPingPayload by one, so the stub must see only the 56-byte echo.
  rig.fwd->handle(echoRequest(1201));  // too long: ignored
  rig.fwd->handle(echoRequest(56));
  std::vector<uint8_t> reply;
  for (int i = 0; i < 100 && reply.empty(); i++) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard l(rig.mu);
    for (const auto& p : rig.seen) {
      if (p.size() > 20 && p[9] == 1) reply = p;
    }
  }
  // 20-byte IP header, 8-byte ICMP header and the 56-byte payload, 84 bytes in all.
  ASSERT_EQ(reply.size(), 20u + 8 + 56);
  EXPECT_EQ(pings.load(), 1);
  EXPECT_EQ(IPAddr::from4(std::array<uint8_t, 4>{reply[12], reply[13], reply[14], reply[15]}), A("10.9.0.5"));
  EXPECT_EQ(IPAddr::from4(std::array<uint8_t, 4>{reply[16], reply[17], reply[18], reply[19]}), A("100.64.0.1"));
  EXPECT_EQ(reply[20], 0);                            // echo reply
  EXPECT_EQ(reply[24], 0x12);                         // identifier kept
  EXPECT_EQ(reply[27], 7);                            // sequence kept
  // Summing the ICMP message with its checksum included gives 0xFFFF when the checksum is right.
  uint32_t sum = 0;                                   // the ICMP checksum holds
  for (size_t i = 20; i + 1 < reply.size(); i += 2) sum += static_cast<uint32_t>(reply[i] << 8 | reply[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
}

// IPv4 prints as "ip:port"; IPv6 is bracketed before the port.
TEST(FullAddr, Forms) {
  std::array<uint8_t, 4> v4{10, 0, 0, 1};
  EXPECT_EQ(fullAddr(80, v4), "10.0.0.1:80");
  auto v6 = A("2001:db8::1").as16();
  EXPECT_EQ(fullAddr(443, v6), "[2001:db8::1]:443");
}

}  // namespace
}  // namespace merivane::routes
