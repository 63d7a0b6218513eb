/*
 * Tests the tunnel listener end to end: each test starts a listener whose dialer reaches a
 * loopback far end (an echoing TCP server, an HTTPS server that upgrades and echoes, one that
 * closes at once, or a dialer that always fails), then drives the listener's port with plain TCP
 * clients. roundTrip sends a patterned buffer and checks the echo, readEnd checks that the
 * listener closed the client, and occupy takes ports to force the fallback and failure paths of
 * listen. Each test builds its own listener and far end.
 */
#include "wazuh/listener.h"

#include <atomic>
#include <thread>

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client.h"
#include "http/conn.h"
#include "http/server.h"
#include "tlspin/tlspin.h"

namespace merivane::wazuh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A TCP server on loopback standing in for the far end of the tunnel: it
// echoes, or (closeAtOnce) closes every connection at once.
class FarEnd {
 public:
  // Binds port 0 so the system picks a free port; the accept loop runs on its own thread and gives
  // each echoed connection a thread of its own.
  explicit FarEnd(bool closeAtOnce = false)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, closeAtOnce] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        // The destructor sets stopping_ and then connects once, so the blocking accept returns and
        // this check ends the loop.
        if (ec || stopping_) return;
        // The socket's only owner is s, so going on to the next iteration destroys and closes it
        // straight after the accept.
        if (closeAtOnce) continue;
        // conns_ is touched only by this thread until the destructor has joined it.
        conns_.emplace_back([s] {
          std::vector<char> buf(64 * 1024);
          boost::system::error_code e;
          for (;;) {
            size_t n = s->read_some(asio::buffer(buf), e);
            if (e) return;
            asio::write(*s, asio::buffer(buf.data(), n), e);
            if (e) return;
          }
        });
      }
    });
  }
  // The echo threads end only when their peer closes, so the listener must be gone first; the
  // tests get this by declaring the FarEnd before the listener.
  ~FarEnd() {
    stopping_ = true;
    tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  Dialer dialer() {
    uint16_t port = acceptor_.local_endpoint().port();
    // Captures only the port; each call dials a fresh Conn and wraps it in ConnStream, the type
    // the listener carries with asynchronous operations.
    return [port](const base::Context& ctx) -> base::Result<std::unique_ptr<http::Stream>> {
      auto c = http::detail::Conn::dial("127.0.0.1", port, nullptr, ctx);
      if (!c) return base::fail(c.error());
      return std::unique_ptr<http::Stream>(std::make_unique<http::detail::ConnStream>(std::move(*c)));
    };
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> conns_;
  std::thread thread_;
};

// Sends n bytes through the listener's port and reads what comes back.
std::string roundTrip(uint16_t port, size_t n, int seed) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string sent(n, '\0');
  // Byte k is (k*13 + seed) masked to 8 bits: with seed 2, byte 1 is 15 and byte 20 is 262 & 0xff
  // = 6.
  for (size_t k = 0; k < n; ++k) sent[k] = static_cast<char>((k * 13 + static_cast<size_t>(seed)) & 0xff);
  // Writing from a second thread while this one reads keeps 1 MiB from stalling once both ways'
  // socket buffers are full.
  std::thread w([&] { asio::write(s, asio::buffer(sent)); });
  std::string got(n, '\0');
  boost::system::error_code ec;
  size_t r = asio::read(s, asio::buffer(got), ec);
  w.join();
  // On an early end, r is the count read so far, so the message says how far the echo got.
  got.resize(r);
  return got == sent ? "ok" : "mismatch after " + std::to_string(r) + " bytes";
}

// What the listener's port gives a client that only reads: "eof" when it
// is closed.
std::string readEnd(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  char c;
  boost::system::error_code ec;
  // Blocks until the listener closes its end; an orderly close gives eof, and any other error
  // returns its message, which fails the expectation.
  s.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof ? "eof" : ec.message();
}

// Returns null instead of asserting, so the range test can keep nulls for ports held elsewhere;
// port 0 lets the system choose.
std::unique_ptr<tcp::acceptor> occupy(asio::io_context& io, uint16_t port) {
  auto a = std::make_unique<tcp::acceptor>(io);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  a->open(ep.protocol(), ec);
  // As servers do: a port whose last connection is still in TIME_WAIT can
  // be taken again (a listening one cannot).
  if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(1, ec);
  return ec ? nullptr : std::move(a);
}

TEST(TunnelListener, CarriesSeveralConnectionsBothWays) {
  FarEnd far;
  asio::io_context io;
  // Takes a free port and releases it, so the stored port is most likely free and listen must pick
  // it before the range.
  auto free = occupy(io, 0);
  ASSERT_TRUE(free);
  uint16_t stored = free->local_endpoint().port();
  free.reset();
  auto l = tunnelListener::listen(stored, far.dialer(), base::Logf::discard());
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->port(), stored);
  std::vector<std::thread> ts;
  std::vector<std::string> results(8);
  // Eight concurrent connections of 1 << 20 = 1,048,576 bytes each, every one with its own
  // pattern.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { results[i] = roundTrip((*l)->port(), 1 << 20, i); });
  for (auto& t : ts) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
}

// The tunnel as the agent opens it: an upgraded HTTPS connection (whose
// encryption runs on the HTTP layer's I/O thread), to a server that echoes.
TEST(TunnelListener, CarriesOverAnUpgradedTLSConnection) {
  auto cert = tlspin::makeSelfSigned();
  ASSERT_TRUE(cert.has_value());
  http::ServerOptions so;
  so.certPem = cert->certPem;
  so.keyPem = cert->keyPem;
  so.log = base::Logf::discard();
  http::Server srv(so);
  srv.handle("GET", "/echo", [](const http::ServerRequest&) {
    return http::Response::switchProtocols("echo", [](std::unique_ptr<http::Stream> s) {
      std::array<uint8_t, 32 * 1024> buf;
      for (;;) {
        auto n = s->read(buf);
        if (!n || !s->write(std::span<const uint8_t>(buf.data(), *n), base::Context::background())) break;
      }
      s->close();
    });
  });
  ASSERT_TRUE(srv.listen("127.0.0.1:0").has_value());
  std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/echo";
  auto tls = tlspin::makeClientContext(cert->pins.hex);
  Dialer dial = [url, tls](const base::Context& ctx) {
    http::ClientOptions co;
    co.tls = tls;
    // maxIdlePerHost 0 keeps the Client, which lives only during this call, from holding the
    // connection in a pool.
    co.maxIdlePerHost = 0;
    http::Client c(co);
    return c.upgrade(url, "echo", http::Header{}, ctx);
  };
  // A stored port of 0 is skipped by listen, so it takes the first free port from kFirstPort on.
  auto l = tunnelListener::listen(0, dial, base::Logf::discard());
  ASSERT_TRUE(l) << l.error().message();
  std::vector<std::thread> ts;
  std::vector<std::string> results(6);
  for (int i = 0; i < 6; ++i) ts.emplace_back([&, i] { results[i] = roundTrip((*l)->port(), 1 << 20, i); });
  for (auto& t : ts) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
  (*l)->close();
  srv.stop();
}

TEST(TunnelListener, TakenStoredPortFallsBackToTheRange) {
  FarEnd far;
  asio::io_context io;
  // taken stays open for the whole test, so its port cannot be bound again while it listens.
  auto taken = occupy(io, 0);
  ASSERT_TRUE(taken);
  auto l = tunnelListener::listen(taken->local_endpoint().port(), far.dialer(), base::Logf::discard());
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_GE((*l)->port(), kFirstPort);
  EXPECT_LE((*l)->port(), kLastPort);
  EXPECT_EQ(roundTrip((*l)->port(), 1000, 1), "ok");
  uint16_t first = (*l)->port();
  // Destroying the listener frees its port, which the assertion below then takes.
  l->reset();
  // Every port of the range taken (by us or by others).
  std::vector<std::unique_ptr<tcp::acceptor>> all;
  for (uint16_t p = kFirstPort; p <= kLastPort; ++p) all.push_back(occupy(io, p));
  ASSERT_TRUE(all[first - kFirstPort]);
  auto none = tunnelListener::listen(0, far.dialer(), base::Logf::discard());
  ASSERT_FALSE(none);
  // 1514 to 1534 is 21 ports; lastErr is overwritten at each failure, so the message names the
  // last one tried, 1534.
  EXPECT_THAT(none.error().message(),
              ::testing::StartsWith("no free port from 1514 to 1534: listen tcp 127.0.0.1:1534: "));
}

TEST(TunnelListener, ClosesTheLocalConnectionWhenTheFarEndFailsOrEnds) {
  std::vector<std::string> logged;
  std::mutex mu;
  base::Logf log([&](std::string_view s) {
    std::lock_guard lk(mu);
    logged.emplace_back(s);
  });
  // The dial fails, so the listener logs and closes the local socket without carrying anything.
  Dialer refuse = [](const base::Context&) -> base::Result<std::unique_ptr<http::Stream>> {
    return base::fail("HTTP 502: manager down");
  };
  auto l = tunnelListener::listen(0, refuse, log);
  ASSERT_TRUE(l);
  EXPECT_EQ(readEnd((*l)->port()), "eof");
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(logged, ::testing::ElementsAre("wazuh: connection to the Wazuh manager: HTTP 502: manager down"));
  }
  l->reset();

  // Here the dial succeeds but the far end closes at once; the end of the carried stream must
  // close the client too.
  FarEnd closing(true);
  auto m = tunnelListener::listen(0, closing.dialer(), log);
  ASSERT_TRUE(m);
  EXPECT_EQ(readEnd((*m)->port()), "eof");
}

TEST(TunnelListener, CloseEndsCarriedConnections) {
  FarEnd far;
  auto l = tunnelListener::listen(0, far.dialer(), base::Logf::discard());
  ASSERT_TRUE(l);
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*l)->port()));
  char c = 'x';
  asio::write(s, asio::buffer(&c, 1));
  // The echo coming back proves the connection is carried before close is called.
  asio::read(s, asio::buffer(&c, 1));  // carried: the echo came back
  (*l)->close();
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace merivane::wazuh
