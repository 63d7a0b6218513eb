// The SIEM agent's enrollment and its tunnel to the manager, with a real TCP
// echo server on loopback standing in for the manager.
#include <atomic>
#include <thread>

#include <boost/asio.hpp>
#include <gmock/gmock.h>

#include "base/text.h"
#include "coord/testutil.h"
#include "proto/wazuh.h"
#include "wazuh/listener.h"

namespace merivane::coord {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::CoordFixture;
using testing::Reply;

// Echoes every connection until the peer closes it, each in a thread.
class EchoServer {
 public:
  // Binds to a free loopback port. One thread accepts connections and gives each accepted socket
  // its own thread, which echoes until a read or write fails.
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        // The destructor sets stopping_ and then connects once to wake the blocked accept; that
        // connection is dropped and the loop ends.
        if (ec || stopping_) return;
        std::lock_guard lk(mu_);
        conns_.push_back(std::thread([s] {
          std::vector<char> buf(64 * 1024);
          boost::system::error_code e;
          for (;;) {
            size_t n = s->read_some(asio::buffer(buf), e);
            if (e) return;
            asio::write(*s, asio::buffer(buf.data(), n), e);
            if (e) return;
          }
        }));
      }
    });
  }
  // The connection threads end only when their peers close, so this waits until every client of
  // the echo server has closed.
  ~EchoServer() {
    stopping_ = true;
    {
      tcp::socket poke(io_);
      boost::system::error_code ec;
      poke.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
    std::lock_guard lk(mu_);
    for (auto& t : conns_) t.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

// The manager address is set before start(), so maps carry the enabled policy and the tunnel
// routes have a manager to dial.
class WazuhTest : public CoordFixture {
 protected:
  void SetUp() override {
    CoordFixture::SetUp();
    echo = std::make_unique<EchoServer>();
    opts.wazuhManager = echo->addr();
    start();
  }
  // The coordination server goes first, so its upstream connections to the echo server close
  // before the echo destructor joins their threads.
  void TearDown() override {
    CoordFixture::TearDown();
    echo.reset();
  }
  // Plain HTTP without TLS pinning; the protocol parameter lets a test ask for the wrong upgrade.
  base::Result<std::unique_ptr<http::Stream>> tunnel(const std::string& token,
                                                     std::string protocol = std::string(proto::kWazuhTunnelProtocol)) {
    http::Client c;
    http::Header h;
    h.set("Authorization", "Bearer " + token);
    return c.upgrade(base + std::string(proto::kWazuhTunnelPath), protocol, h,
                     base::Context::background().withTimeout(std::chrono::seconds(10)));
  }
  std::unique_ptr<EchoServer> echo;
};

TEST_F(WazuhTest, PolicyInTheMapAndEnrollment) {
  auto d = enroll(authKey(true), "pc one");
  auto m = netmap(d.reg.machine_token, 0);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(base::rec::toJSON(m->wazuh), R"({"enabled":true})");

  // Without a token the enrollment is refused before any agent id is used.
  EXPECT_EQ(api("POST", std::string(proto::kWazuhEnrollPath), "{}").status, 401);
  // Agent ids come from a counter that starts fresh with each server, so the first two enrollments
  // get "001" and "002".
  for (const char* want : {"001", "002"}) {
    Reply r = api("POST", std::string(proto::kWazuhEnrollPath), "{}", d.reg.machine_token);
    ASSERT_EQ(r.status, 200) << r.body;
    auto e = r.as<proto::WazuhEnrollResponse>();
    EXPECT_EQ(e.agent_id, want);
    auto line = base::base64Decode(e.key);
    ASSERT_TRUE(line);
    std::string text(line->begin(), line->end());
    // The device was enrolled as "pc one", and the pattern's name field allows no space, so this
    // also checks keyName.
    EXPECT_THAT(text, ::testing::MatchesRegex(std::string(want) + " [^ ]+ any [0-9a-f]{64}"));
  }
}

// Four tunnels run at once, each sending 2 << 20 = 2,097,152 bytes through the splice to the echo
// server and reading them back.
TEST_F(WazuhTest, TunnelCarriesBytesBothWaysOnSeveralConnections) {
  auto d = enroll(authKey(true), "pc");
  constexpr int kConns = 4;
  constexpr size_t kBytes = 2 << 20;
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < kConns; ++i) {
    ts.emplace_back([&, i] {
      auto s = tunnel(d.reg.machine_token);
      if (!s) {
        ADD_FAILURE() << s.error().message();
        return;
      }
      std::shared_ptr<http::Stream> st(std::move(*s));
      std::string sent(kBytes, '\0');
      // The byte pattern is shifted by i, so data crossing between connections would fail the
      // comparison.
      for (size_t k = 0; k < sent.size(); ++k) sent[k] = static_cast<char>((k * 7 + static_cast<size_t>(i)) & 0xff);
      // The write runs in its own thread because the echo sends data back while the test is still
      // writing; writing 2 MiB without reading could fill the buffers and stall both sides.
      std::thread writer([st, &sent] { (void)st->write(sent, base::Context::background()); });
      std::string got;
      std::vector<uint8_t> buf(64 * 1024);
      while (got.size() < sent.size()) {
        auto n = st->read(buf);
        // A failed read ends the loop early, and the comparison below then fails.
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      writer.join();
      st->close();
      if (got == sent) ++good;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kConns);
}

// The device's side: the local listener that the installed agent connects
// to, each connection carried through the upgrade to the manager.
TEST_F(WazuhTest, LocalListenerThroughTheServer) {
  auto d = enroll(authKey(true), "pc");
  std::string url = base + std::string(proto::kWazuhTunnelPath);
  std::string token = d.reg.machine_token;
  // Each local connection the listener accepts calls this dialer to open its own upgraded tunnel
  // to the coordination server.
  wazuh::Dialer dial = [url, token](const base::Context& ctx) {
    http::ClientOptions o;
    o.maxIdlePerHost = 0;
    http::Client c(o);
    http::Header h;
    h.set("Authorization", "Bearer " + token);
    return c.upgrade(url, std::string(proto::kWazuhTunnelProtocol), h, ctx);
  };
  // Port 0 picks a free port, which the agent-side sockets below connect to.
  auto l = wazuh::tunnelListener::listen(0, dial, base::Logf::discard());
  ASSERT_TRUE(l) << l.error().message();
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*l)->port()));
      std::string sent(1 << 20, '\0');
      for (size_t k = 0; k < sent.size(); ++k) sent[k] = static_cast<char>((k * 5 + static_cast<size_t>(i)) & 0xff);
      std::thread w([&] { asio::write(s, asio::buffer(sent)); });
      std::string got(sent.size(), '\0');
      boost::system::error_code ec;
      // asio::read either fills the whole buffer or stops on an error; the error is not checked,
      // and the byte comparison decides.
      asio::read(s, asio::buffer(got), ec);
      w.join();
      if (got == sent) ++good;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 4);
}

TEST_F(WazuhTest, RefusedTunnels) {
  auto d = enroll(authKey(true), "pc");
  // The token is valid, so the wrong protocol reaches the protocol check and gets 400.
  auto bad = tunnel(d.reg.machine_token, "merivane-relay");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().httpStatus(), 400);
  auto none = tunnel("not-a-token");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().httpStatus(), 401);
  // With the echo server gone, dialing the manager fails and the device sees 502.
  echo.reset();  // the manager is gone
  auto down = tunnel(d.reg.machine_token);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().httpStatus(), 502);
}

// No manager address is set, so the feature is off.
class NoWazuhTest : public CoordFixture {
 protected:
  void SetUp() override {
    CoordFixture::SetUp();
    start();
  }
};

TEST_F(NoWazuhTest, OffWithoutAManager) {
  auto d = enroll(authKey(true), "pc");
  auto m = netmap(d.reg.machine_token, 0);
  ASSERT_TRUE(m);
  // With the feature off the map carries no policy at all, not a disabled one.
  EXPECT_TRUE(m->wazuh.value.is_null());
  EXPECT_EQ(api("POST", std::string(proto::kWazuhEnrollPath), "{}", d.reg.machine_token).status, 404);
}

TEST(CheckWazuhManager, Addresses) {
  // A bracketed IPv6 host passes because only the last colon separates the port.
  for (const char* ok : {"127.0.0.1:1514", "siem.example:1515", "[::1]:1514"}) EXPECT_TRUE(checkWazuhManager(ok)) << ok;
  // These cover an empty string, no colon, an empty host, an empty port, port 0, a port over 65535
  // and a non-digit in the port.
  for (const char* bad : {"", "siem", ":1514", "siem:", "siem:0", "siem:70000", "siem:15x"}) {
    EXPECT_FALSE(checkWazuhManager(bad)) << bad;
  }
}

}  // namespace
}  // namespace merivane::coord
