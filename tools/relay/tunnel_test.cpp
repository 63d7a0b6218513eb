// Relay frames over the HTTPS upgrade, against a UDP client of the same
// relay, on 127.0.0.1.
#include "relay/tunnel.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/client.h"
#include "proto/relayaddr.h"
#include "tlspin/tlspin.h"

namespace merivane::relay {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Bytes = std::vector<uint8_t>;

// Joins the parts in order, so test datagrams read as a type byte, then a key's raw bytes from
// k(), then the payload.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}
// Every byte of the key holds fill, so key(0x11) and key(0x22) give two distinct peers.
proto::Key key(uint8_t fill) {
  proto::Key k;
  k.bytes.fill(fill);
  return k;
}
Bytes k(const proto::Key& key) { return Bytes(key.bytes.begin(), key.bytes.end()); }

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay binds port 0 and takes its real port from the system; tests read it back through
    // localEndpoint().
    ASSERT_TRUE(relay.start(udp::endpoint(ip::make_address("127.0.0.1"), 0), {}).has_value());
    // The relay does its work on io, so this thread must run before any datagram or tunnel frame
    // can be answered.
    thread = std::thread([this] { io.run(); });
    auto cert = tlspin::makeSelfSigned();
    ASSERT_TRUE(cert.has_value()) << cert.error().message();
    pins = cert->pins;
    auto st = tunnels.start("127.0.0.1:0", cert->certPem, cert->keyPem);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    base = "https://127.0.0.1:" + std::to_string(tunnels.port());
    timeval tv{5, 0};
    // A five-second receive timeout makes udpRecv() fail with an error instead of blocking forever
    // when the relay sends nothing.
    setsockopt(udpClient.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override {
    // The listener stops before the relay, and the io thread is joined last.
    tunnels.stop();
    relay.stop();
    thread.join();
  }

  // Opens a tunnel the way a device does: upgrade, then frames.
  base::Result<std::unique_ptr<http::Stream>> dial(const std::string& path, const std::string& token) {
    http::ClientOptions o;
    // The client trusts only the SPKI pin of the self-signed certificate made in SetUp.
    o.tls = tlspin::makeClientContext(pins.spki);
    o.timeout = std::chrono::seconds(10);
    http::Client c(o);
    return c.upgrade(base + path, token, {}, base::Context::background());
  }
  Bytes readFrame(http::Stream& s) {
    // The buffer is sized to the largest tunnel frame, so any frame the relay sends fits.
    Bytes buf(proto::kMaxTunnelFrame);
    auto f = proto::ReadTunnelFrame(s, buf);
    if (!f) {
      ADD_FAILURE() << "tunnel read: " << f.error().message();
      return {};
    }
    return Bytes(f->begin(), f->end());
  }
  Bytes udpRecv() {
    Bytes buf(65536);
    ssize_t n = ::recv(udpClient.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) {
      ADD_FAILURE() << "no datagram: " << std::strerror(errno);
      return {};
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  asio::io_context io;
  Server relay{io, base::Logf::discard()};
  TunnelListener tunnels{relay, base::Logf::discard()};
  std::thread thread;
  tlspin::CertPins pins;
  std::string base;
  asio::io_context clientIO;
  // udpClient is used only through blocking calls, so clientIO is never run.
  udp::socket udpClient{clientIO, udp::endpoint(ip::make_address("127.0.0.1"), 0)};
};

TEST_F(TunnelTest, FramesPassBetweenTunnelAndUdp) {
  auto s = dial(kTunnelPath, kTunnelProtocol);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  http::Stream& t = **s;
  const proto::Key kt = key(0x11), ku = key(0x22);
  udp::endpoint r = relay.localEndpoint();

  // A hello carries the sender's key (kt) and 40 further bytes, and the relay answers with a bare
  // kHello.
  ASSERT_TRUE(proto::WriteTunnelFrame(t, cat({{kHello}, k(kt), Bytes(40, 7)})).has_value());
  EXPECT_EQ(readFrame(t), Bytes{kHello});
  // A probe comes back as kProbeAnswer with its eight payload bytes unchanged.
  ASSERT_TRUE(proto::WriteTunnelFrame(t, Bytes{kProbe, 1, 2, 3, 4, 5, 6, 7, 8}).has_value());
  EXPECT_EQ(readFrame(t), (Bytes{kProbeAnswer, 1, 2, 3, 4, 5, 6, 7, 8}));

  udpClient.send_to(asio::buffer(cat({{kHello}, k(ku)})), r);
  EXPECT_EQ(udpRecv(), Bytes{kHello});
  Bytes big(1400, 0x5a);
  // A deliver addressed to ku reaches the UDP client with the sender's key kt in place of ku, so
  // each side learns who sent it.
  ASSERT_TRUE(proto::WriteTunnelFrame(t, cat({{kDeliver}, k(ku), big})).has_value());
  EXPECT_EQ(udpRecv(), cat({{kDeliver}, k(kt), big}));
  udpClient.send_to(asio::buffer(cat({{kDeliver}, k(kt), {'u'}})), r);
  EXPECT_EQ(readFrame(t), cat({{kDeliver}, k(ku), {'u'}}));

  // Closing the tunnel ends the registration made through it.
  t.close();
  s->reset();
  // The relay drops the registration on its own thread, so this polls for up to 500 × 10 ms = 5 s
  // until only the UDP client's registration remains.
  for (int i = 0; i < 500 && relay.registrations() != 1; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(relay.registrations(), 1u);
}

TEST_F(TunnelTest, RefusesOtherPathsAndTokens) {
  struct Case {
    const char* path;
    const char* token;
    // A wrong token on the right path gives 400, and the right token on another path gives 404.
    int status;
  } cases[] = {
      {"/relay-tunnel", "websocket", 400},
      {"/other", kTunnelProtocol, 404},
  };
  for (const auto& c : cases) {
    auto s = dial(c.path, c.token);
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_EQ(s.error().httpStatus(), c.status) << c.path << ": " << s.error().message();
  }
}

}  // namespace
}  // namespace merivane::relay
