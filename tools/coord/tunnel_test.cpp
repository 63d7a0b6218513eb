// The relay tunnel through the coordination server, carried to the
// development relay's own HTTPS tunnel endpoint.
#include <algorithm>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/text.h"
#include "coord/testutil.h"
#include "proto/relayaddr.h"
#include "relay/server.h"
#include "relay/ticket.h"
#include "relay/tunnel.h"
#include "tlspin/tlspin.h"

namespace merivane::coord {
namespace {

namespace asio = boost::asio;
using testing::CoordFixture;
using testing::Reply;
using Bytes = std::vector<uint8_t>;

// Starts a real UDP relay and its HTTPS tunnel listener on loopback, then fills the coordination
// options before any test calls start(), so the server is built already knowing the relay and
// where its tunnel endpoint is.
class RelayTunnelTest : public CoordFixture {
 protected:
  void SetUp() override {
    CoordFixture::SetUp();
    // The same ticket secret goes to the relay and to the coordination server, so the tickets the
    // server puts in network maps are ones this relay accepts.
    secret = Bytes(32, 's');
    relay::Options ro;
    ro.ticketSecret = secret;
    ASSERT_TRUE(relayServer.start(relay::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ro).has_value());
    // The relay runs on this io_context; TearDown joins the thread only after the tunnel listener
    // and the relay are stopped.
    ioThread = std::thread([this] { io.run(); });
    auto cert = tlspin::makeSelfSigned();
    ASSERT_TRUE(cert.has_value());
    // Port 0 lets the listener pick a free port, read back later through tunnels.port().
    auto st = tunnels.start("127.0.0.1:0", cert->certPem, cert->keyPem);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    relayAddr = "127.0.0.1:" + std::to_string(relayServer.localEndpoint().port());
    opts.relays = {RelaySpec{relayAddr, ""}};
    opts.ticketSecret = secret;
    // This entry is what handleRelayTunnel matches the requested relay against: the relay's
    // address, the listener's URL and the SPKI pin of the self-signed certificate that the
    // server's client checks.
    opts.relayTunnels = {proto::RelayTunnel{relayAddr, "https://127.0.0.1:" + std::to_string(tunnels.port()),
                                            cert->pins.spki}};
  }
  // The coordination server stops first, then the tunnel listener and the relay, and the io thread
  // is joined last.
  void TearDown() override {
    CoordFixture::TearDown();
    tunnels.stop();
    relayServer.stop();
    ioThread.join();
  }

  // Pins the coordination server's own certificate; an empty token sends no Authorization header
  // at all, which the "no token" case relies on, and a refusal comes back as an error carrying the
  // HTTP status.
  base::Result<std::unique_ptr<http::Stream>> dial(const std::string& relayText, const std::string& token) {
    http::ClientOptions o;
    o.tls = tlspin::makeClientContext(srv->pins().spki);
    http::Client c(o);
    http::Header h;
    if (!token.empty()) h.set("Authorization", "Bearer " + token);
    return c.upgrade(srv->httpsURL() + proto::relayTunnelPath(relayText), "merivane-relay", h,
                     base::Context::background().withTimeout(std::chrono::seconds(10)));
  }
  // Reads exactly one tunnel frame; on failure it records a non-fatal test failure and returns an
  // empty vector, so the caller's comparison fails as well.
  Bytes readFrame(http::Stream& s) {
    Bytes buf(proto::kMaxTunnelFrame);
    auto f = proto::ReadTunnelFrame(s, buf);
    if (!f) {
      ADD_FAILURE() << "tunnel read: " << f.error().message();
      return {};
    }
    return Bytes(f->begin(), f->end());
  }
  // A hello that proves the ticket, as devices send it.
  static Bytes hello(const proto::Key& k, const Bytes& ticket) {
    relay::Ticket t{};
    EXPECT_EQ(ticket.size(), t.size());
    // copy_n is bounded by the smaller size, so a ticket of the wrong length fails the check above
    // without writing past the fixed-size array.
    std::copy_n(ticket.begin(), std::min(ticket.size(), t.size()), t.begin());
    auto proof = relay::makeHelloProof(t, k, 1);
    // The layout is one type byte, then the key, then the proof; for a key of K bytes the proof
    // starts at offset 1 + K.
    Bytes b(1 + k.bytes.size() + proof.size());
    b[0] = relay::kHello;
    std::copy(k.bytes.begin(), k.bytes.end(), b.begin() + 1);
    std::copy(proof.begin(), proof.end(), b.begin() + 1 + static_cast<long>(k.bytes.size()));
    return b;
  }

  Bytes secret;
  asio::io_context io;
  relay::Server relayServer{io, base::Logf::discard()};
  relay::TunnelListener tunnels{relayServer, base::Logf::discard()};
  std::thread ioThread;
  std::string relayAddr;
};

// Two devices each fetch a map for its relay ticket, open a tunnel, prove the ticket with a hello
// and expect a one-byte hello reply; then a frame sent from a to b must arrive at b unchanged.
TEST_F(RelayTunnelTest, CarriesFramesBetweenTwoDevices) {
  start();
  std::string key = authKey(true);
  auto a = enroll(key, "a");
  auto b = enroll(key, "b");
  auto ma = netmap(a.reg.machine_token, 0);
  auto mb = netmap(b.reg.machine_token, 0);
  ASSERT_TRUE(ma.has_value() && mb.has_value());

  auto ta = dial(relayAddr, a.reg.machine_token);
  ASSERT_TRUE(ta.has_value()) << ta.error().message();
  auto tb = dial(relayAddr, b.reg.machine_token);
  ASSERT_TRUE(tb.has_value()) << tb.error().message();
  // The tickets of the maps are the ones the relay accepts.
  for (auto& [t, m, k] : {std::tuple{ta->get(), &*ma, a.key}, std::tuple{tb->get(), &*mb, b.key}}) {
    auto ticket = base::hexDecode(m->relay_ticket);
    ASSERT_TRUE(ticket.has_value());
    ASSERT_TRUE(proto::WriteTunnelFrame(*t, hello(k, *ticket)).has_value());
    EXPECT_EQ(readFrame(*t), Bytes{relay::kHello});
  }
  // A deliver frame is the type byte, the recipient's key and the payload; what b receives has the
  // sender's key (a's) in the place of b's.
  Bytes payload(1200, 0x42);
  Bytes frame{relay::kDeliver};
  frame.insert(frame.end(), b.key.bytes.begin(), b.key.bytes.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  ASSERT_TRUE(proto::WriteTunnelFrame(**ta, frame).has_value());
  Bytes want{relay::kDeliver};
  want.insert(want.end(), a.key.bytes.begin(), a.key.bytes.end());
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(readFrame(**tb), want);
}

// In handleRelayTunnel, authentication runs before the relay lookup, so the token cases get 401
// while the address that is not configured gets 404.
TEST_F(RelayTunnelTest, RefusesUnknownRelaysAndTokens) {
  start();
  auto a = enroll(authKey(true), "a");
  struct Case {
    std::string name, relay, token;
    int status;
  } cases[] = {
      {"no token", relayAddr, "", 401},
      {"unknown token", relayAddr, "mt-nope", 401},
      {"relay not configured", "127.0.0.1:1", a.reg.machine_token, 404},
  };
  for (const auto& c : cases) {
    auto s = dial(c.relay, c.token);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().httpStatus(), c.status) << c.name << ": " << s.error().message();
  }
  // A plain GET without the upgrade is refused too.
  Reply r = api("GET", proto::relayTunnelPath(relayAddr), "", a.reg.machine_token);
  EXPECT_EQ(r.status, 400);
}

TEST_F(RelayTunnelTest, ReportsARelayThatIsDown) {
  // The relay stays configured but its tunnel listener is stopped, so the server's upgrade to it
  // fails and the device sees 502.
  tunnels.stop();
  start();
  auto a = enroll(authKey(true), "a");
  auto s = dial(relayAddr, a.reg.machine_token);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().httpStatus(), 502) << s.error().message();
}

}  // namespace
}  // namespace merivane::coord
