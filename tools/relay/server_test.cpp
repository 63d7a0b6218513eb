// The relay on real UDP sockets on 127.0.0.1.
#include "relay/server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "proto/relayaddr.h"
#include "stun/stun.h"

namespace merivane::relay {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Bytes = std::vector<uint8_t>;

// Joins byte strings in order; {{kHello}, k(key)} gives the hello byte followed by the 32 key
// bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}
// A key whose every byte is fill, so key(1) and key(2) are distinct and easy to tell apart.
proto::Key key(uint8_t fill) {
  proto::Key k;
  k.bytes.fill(fill);
  return k;
}
Bytes k(const proto::Key& key) { return Bytes(key.bytes.begin(), key.bytes.end()); }
// Encodes ep in the relay-address form that forward frames carry.
Bytes relayAddr(const udp::endpoint& ep) {
  Bytes b(proto::kRelayAddrLen);
  proto::PutRelayAddr(b, ep);
  return b;
}

// A device's UDP socket. Receives give up after a few seconds so that a
// lost answer fails the test instead of hanging it.
class Client {
 public:
  // Binds to loopback on a port the system picks, so several clients never clash.
  explicit Client(asio::io_context& io) : sock_(io, udp::endpoint(ip::make_address("127.0.0.1"), 0)) {
    // Five seconds matches the note above: a receive that gets nothing fails instead of blocking
    // forever.
    timeval tv{5, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const Bytes& b, const udp::endpoint& to) { sock_.send_to(asio::buffer(b), to); }
  Bytes recv() {
    // recv itself: asio's blocking receive would wait past SO_RCVTIMEO.
    Bytes buf(65536);
    ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) {
      ADD_FAILURE() << "no datagram: " << std::strerror(errno);
      return {};
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  udp::endpoint local() const { return sock_.local_endpoint(); }
  // Registers key and expects the relay's one-byte hello reply before going on.
  void hello(const proto::Key& key, const udp::endpoint& relay) {
    send(cat({{kHello}, k(key)}), relay);
    EXPECT_EQ(recv(), Bytes{kHello});
  }

 private:
  udp::socket sock_;
};

class ServerTest : public ::testing::Test {
 protected:
  // Stops every server, then joins the io thread; io.run returns once the loops of each server
  // have ended.
  void TearDown() override {
    for (auto& s : servers) {
      s->stop();
    }
    if (thread.joinable()) {
      thread.join();
    }
  }
  Server& startServer(Options o = {}) {
    auto s = std::make_unique<Server>(io, base::Logf::discard());
    auto st = s->start(udp::endpoint(ip::make_address("127.0.0.1"), 0), std::move(o));
    EXPECT_TRUE(st.has_value()) << st.error().message();
    servers.push_back(std::move(s));
    return *servers.back();
  }
  // Must follow startServer: io has no work guard, so run would return at once if nothing had been
  // spawned yet.
  void run() {
    thread = std::thread([this] { io.run(); });
  }

  asio::io_context io;
  // Never run; clients use blocking socket calls only.
  asio::io_context clientIO;
  std::vector<std::unique_ptr<Server>> servers;
  std::thread thread;
};

TEST_F(ServerTest, StunProbeAndExchange) {
  Server& s = startServer();
  run();
  udp::endpoint relay = s.localEndpoint();
  EXPECT_EQ(relay.address(), ip::make_address("127.0.0.1"));
  EXPECT_NE(relay.port(), 0);

  Client a(clientIO), b(clientIO);
  auto [req, tx] = stun::Request();
  a.send(Bytes(req.begin(), req.end()), relay);
  auto resp = stun::ParseResponse(a.recv());
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->txID, tx);
  // The STUN answer must report the address the relay saw, which is a's own bound endpoint.
  EXPECT_EQ(resp->mapped, a.local());

  // A probe's eight bytes come back unchanged after kProbeAnswer.
  a.send({kProbe, 9, 8, 7, 6, 5, 4, 3, 2}, relay);
  EXPECT_EQ(a.recv(), (Bytes{kProbeAnswer, 9, 8, 7, 6, 5, 4, 3, 2}));

  const proto::Key ka = key(1), kb = key(2);
  a.hello(ka, relay);
  b.hello(kb, relay);
  for (int i = 0; i < 3; i++) {
    // Payloads of 100, 700 and 1300 bytes test both small and larger datagrams.
    Bytes payload(100 + i * 600, uint8_t('a' + i));
    a.send(cat({{kDeliver}, k(kb), payload}), relay);
    EXPECT_EQ(b.recv(), cat({{kDeliver}, k(ka), payload}));
    b.send(cat({{kDeliver}, k(ka), payload}), relay);
    EXPECT_EQ(a.recv(), cat({{kDeliver}, k(kb), payload}));
  }
  // Three rounds in two directions give 6 deliveries.
  EXPECT_EQ(s.stats().delivered, 6u);
}

TEST_F(ServerTest, ForwardAcrossTwoRelays) {
  // Each relay needs the other's address before it starts: reserve two
  // ports by binding, then hand them over.
  asio::io_context tmp;
  // Binding and closing frees two ports the relays can then bind, so each can be told the other's
  // address before start.
  udp::socket p1(tmp, udp::endpoint(ip::make_address("127.0.0.1"), 0));
  udp::socket p2(tmp, udp::endpoint(ip::make_address("127.0.0.1"), 0));
  udp::endpoint e1 = p1.local_endpoint(), e2 = p2.local_endpoint();
  p1.close();
  p2.close();
  Options o1, o2;
  o1.peers = {e2};
  o2.peers = {e1};
  auto s1 = std::make_unique<Server>(io, base::Logf::discard());
  auto s2 = std::make_unique<Server>(io, base::Logf::discard());
  // Each relay starts with the other as its only peer.
  ASSERT_TRUE(s1->start(e1, o1).has_value());
  ASSERT_TRUE(s2->start(e2, o2).has_value());
  servers.push_back(std::move(s1));
  servers.push_back(std::move(s2));
  run();

  Client a(clientIO), b(clientIO), mallory(clientIO);
  const proto::Key ka = key(1), kb = key(2);
  a.hello(ka, e1);
  b.hello(kb, e2);
  Bytes payload = {'p', 'i', 'n', 'g'};
  a.send(cat({{kForward}, k(kb), relayAddr(e2), payload}), e1);
  EXPECT_EQ(b.recv(), cat({{kDeliver}, k(ka), payload}));
  b.send(cat({{kForward}, k(ka), relayAddr(e1), payload}), e2);
  EXPECT_EQ(a.recv(), cat({{kDeliver}, k(kb), payload}));
  // Each relay forwarded exactly one frame, the one its own client sent to the other relay.
  EXPECT_EQ(servers[0]->stats().forwarded, 1u);
  EXPECT_EQ(servers[1]->stats().forwarded, 1u);

  // A relay-to-relay frame from someone who is not a peer relay claims A's
  // key in vain; nothing reaches B, whose next datagram is the probe answer.
  mallory.send(cat({{kForward}, k(kb), relayAddr(e2), k(ka), payload}), e2);
  // Sent after the forged frame from a different socket, so the probe answer arriving first shows
  // b got nothing from it.
  b.send({kProbe, 1, 1, 1, 1, 1, 1, 1, 1}, e2);
  EXPECT_EQ(b.recv(), (Bytes{kProbeAnswer, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(servers[1]->stats().dropped(Drop::kSender), 1u);
}

TEST_F(ServerTest, BadDatagramsAreDropped) {
  Server& s = startServer();
  run();
  udp::endpoint relay = s.localEndpoint();
  Client a(clientIO), b(clientIO);
  a.hello(key(1), relay);
  // Ten junk datagrams: empty, unknown type, truncated frames of each kind, a stray probe answer,
  // an unknown destination and an oversized one.
  std::vector<Bytes> junk = {
      {}, {0}, {kHello}, {kProbe}, {kDeliver, 1, 2}, {kForward}, {kProbeAnswer, 0, 0, 0, 0, 0, 0, 0, 0}, {0x80},
      cat({{kDeliver}, k(key(9)), {1, 2, 3}}),  // unknown destination
      Bytes(65000, 0xee),
  };
  for (const auto& j : junk) {
    a.send(j, relay);
  }
  b.send(cat({{kDeliver}, k(key(1)), {1}}), relay);  // unregistered sender
  // Datagrams from one socket are handled in order: the probe answer comes
  // first only if nothing above was answered.
  a.send({kProbe, 7, 7, 7, 7, 7, 7, 7, 7}, relay);
  EXPECT_EQ(a.recv(), (Bytes{kProbeAnswer, 7, 7, 7, 7, 7, 7, 7, 7}));
  b.send({kProbe, 7, 7, 7, 7, 7, 7, 7, 7}, relay);
  EXPECT_EQ(b.recv(), (Bytes{kProbeAnswer, 7, 7, 7, 7, 7, 7, 7, 7}));
  Stats st = s.stats();
  // One drop for each junk datagram plus one for b's unregistered delivery, 11 in all.
  EXPECT_EQ(st.droppedTotal(), junk.size() + 1);
  EXPECT_EQ(st.dropped(Drop::kDestination), 1u);
  EXPECT_EQ(st.dropped(Drop::kSender), 1u);
}

TEST_F(ServerTest, TunnelClientExchangesWithUdpClient) {
  Server& s = startServer();
  std::mutex mu;
  std::vector<Bytes> tunnelGot;
  // The callback may run on the io thread or on the test thread, so tunnelGot is guarded by mu.
  uint64_t id = s.addTunnel([&](Bytes b) {
    std::lock_guard lk(mu);
    tunnelGot.push_back(std::move(b));
  });
  run();
  udp::endpoint relay = s.localEndpoint();
  Client a(clientIO);
  const proto::Key ka = key(1), kt = key(3);
  a.hello(ka, relay);
  // Fed from the test thread while the io thread runs, as a tunnel thread would.
  s.tunnelFrame(id, cat({{kHello}, k(kt)}));
  s.tunnelFrame(id, cat({{kDeliver}, k(ka), {'x'}}));
  EXPECT_EQ(a.recv(), cat({{kDeliver}, k(kt), {'x'}}));
  a.send(cat({{kDeliver}, k(kt), {'y'}}), relay);
  a.send({kProbe, 0, 0, 0, 0, 0, 0, 0, 0}, relay);
  a.recv();  // the probe answer: the delivery before it has been handled
  {
    std::lock_guard lk(mu);
    // The tunnel got the hello reply and a's delivery, in that order.
    ASSERT_EQ(tunnelGot.size(), 2u);
    EXPECT_EQ(tunnelGot[0], Bytes{kHello});
    EXPECT_EQ(tunnelGot[1], cat({{kDeliver}, k(ka), {'y'}}));
  }
  s.removeTunnel(id);
  // Only a stays registered once the tunnel is removed.
  EXPECT_EQ(s.registrations(), 1u);
}

TEST(ResolveTest, Texts) {
  struct Case {
    const char* text;
    const char* want;  // empty: error
  } cases[] = {
      {"127.0.0.1:3478", "127.0.0.1:3478"},
      {"localhost:0", "127.0.0.1:0"},
      {":3478", "0.0.0.0:3478"},
      {"[::1]:5", "::1:5"},
      {"127.0.0.1", ""},
      {"127.0.0.1:http", ""},
      {"127.0.0.1:70000", ""},
  };
  for (const auto& c : cases) {
    auto r = resolveUDP(c.text);
    // An empty want string marks a text that must fail to resolve.
    if (!*c.want) {
      EXPECT_FALSE(r.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->address().to_string() + ":" + std::to_string(r->port()), c.want);
  }
}

}  // namespace
}  // namespace merivane::relay
