// The tunnel to the SIEM manager: bytes through the device's local listener,
// the development coordination server's upgraded connection (HTTPS) and on to
// a TCP echo server standing in for the manager, against a direct loopback
// connection to the same echo server in the same run.
//
//   build/bench/wazuh_tunnel_bench [--mb 256] [--conns 100]
//
// Prints the throughput of one connection both ways and the time of
// --conns connections at once (1 MiB each), each with its ratio to direct.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "coord/server.h"
#include "http/client.h"
#include "proto/endpoints.h"
#include "proto/messages.h"
#include "proto/wazuh.h"
#include "tlspin/tlspin.h"
#include "wazuh/listener.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace merivane;
using Clock = std::chrono::steady_clock;

namespace {

class Echo {
 public:
  // Binding to port 0 lets the system pick a free loopback port; the acceptor is bound before the
  // thread starts, so port() is valid as soon as the constructor returns.
  Echo() : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    t_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acc_.accept(*s, ec);
        // stop_ is checked only after accept returns, because the destructor ends the blocking
        // accept by connecting to it.
        if (ec || stop_) return;
        // Each connection gets its own detached thread, which holds the socket through the
        // shared_ptr and ends when the peer closes or an error occurs.
        std::thread([s] {
          std::vector<char> buf(256 * 1024);
          boost::system::error_code e;
          for (;;) {
            size_t n = s->read_some(asio::buffer(buf), e);
            if (e) return;
            asio::write(*s, asio::buffer(buf.data(), n), e);
            if (e) return;
          }
        }).detach();
      }
    });
  }
  // stop_ must be set before the self-connection; otherwise the accept loop would serve that
  // connection, block in accept again, and join would never return.
  ~Echo() {
    stop_ = true;
    tcp::socket p(io_);
    boost::system::error_code ec;
    p.connect(acc_.local_endpoint(), ec);
    t_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Sends bytes to port and reads them back, writing and reading at once.
bool roundTrip(uint16_t port, size_t bytes) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  std::vector<char> out(256 * 1024, 'w');
  // Writing happens on its own thread because the echo server sends data back while data is still
  // arriving; writing everything before reading would fill both socket buffers and stall both
  // sides.
  std::thread w([&] {
    size_t left = bytes;
    boost::system::error_code e;
    while (left > 0) {
      size_t n = std::min(left, out.size());
      asio::write(s, asio::buffer(out.data(), n), e);
      if (e) return;
      left -= n;
    }
  });
  std::vector<char> in(256 * 1024);
  size_t got = 0;
  // Counts only what comes back, so the result is true only when exactly bytes were echoed; a read
  // error ends the loop early.
  while (got < bytes) {
    size_t n = s.read_some(asio::buffer(in), ec);
    if (ec) break;
    got += n;
  }
  // The writer captures s and out by reference, so it must finish before they go out of scope.
  w.join();
  return got == bytes;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A failed round trip is reported, but its elapsed time is still returned and printed.
double timeOne(uint16_t port, size_t bytes) {
  auto t0 = Clock::now();
  if (!roundTrip(port, bytes)) std::fprintf(stderr, "round trip to %u failed\n", port);
  return seconds(Clock::now() - t0);
}

// Every connection runs on its own thread, all started together, so the result is the wall time
// until the slowest one finishes.
double timeMany(uint16_t port, int conns, size_t bytes) {
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&] {
      if (!roundTrip(port, bytes)) ++bad;
    });
  }
  for (auto& t : ts) t.join();
  if (bad) std::fprintf(stderr, "%d of %d connections failed\n", bad.load(), conns);
  return seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 256;
  int conns = 100;
  // Flags are read in name/value pairs; a trailing name with no value and unknown names are
  // ignored, and a non-numeric value makes stoul or stoi throw.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--conns") == 0) conns = std::stoi(argv[i + 1]);
  }
  Echo manager;
  coord::Options o;
  // The coordination server forwards tunnel traffic to the echo server, so direct and tunnelled
  // runs reach the same endpoint.
  o.wazuhManager = "127.0.0.1:" + std::to_string(manager.port());
  o.authKey = "bench-key";
  o.log = base::Logf::discard();
  coord::Listeners l;
  l.https = "127.0.0.1:0";
  auto srv = coord::Server::start(o, l);
  if (!srv) {
    std::fprintf(stderr, "coordination server: %s\n", srv.error().message().c_str());
    return 1;
  }
  http::ClientOptions co;
  // The client trusts only the server's pinned SPKI; the same context is reused by every tunnel
  // dial.
  co.tls = tlspin::makeClientContext((*srv)->pins().spki);
  http::Client client(co);
  proto::RegisterRequest req;
  req.auth_key = "bench-key";
  req.hostname = "bench";
  req.os = "windows";
  std::vector<uint8_t> kb(32, 7);
  std::copy(kb.begin(), kb.end(), req.node_key.bytes.begin());
  http::Request r{"POST", (*srv)->httpsURL() + std::string(proto::kRegisterPath), {}, base::rec::toJSON(req)};
  auto resp = client.send(r, base::Context::background());
  if (!resp || resp->status != 200) {
    std::fprintf(stderr, "register failed\n");
    return 1;
  }
  auto reg = base::rec::fromJSON<proto::RegisterResponse>(resp->body);
  std::string url = (*srv)->httpsURL() + std::string(proto::kWazuhTunnelPath);
  std::string token = reg->machine_token;
  auto tls = co.tls;
  // Each dial builds a fresh client and upgrades one HTTPS connection, authenticated with the
  // machine token from registration.
  wazuh::Dialer dial = [url, token, tls](const base::Context& ctx) {
    http::ClientOptions c;
    c.tls = tls;
    c.maxIdlePerHost = 0;
    http::Client cl(c);
    http::Header h;
    h.set("Authorization", "Bearer " + token);
    return cl.upgrade(url, std::string(proto::kWazuhTunnelProtocol), h, ctx);
  };
  auto lis = wazuh::tunnelListener::listen(0, dial, base::Logf::discard());
  if (!lis) {
    std::fprintf(stderr, "listener: %s\n", lis.error().message().c_str());
    return 1;
  }
  // MiB to bytes: 256 << 20 is 268435456.
  size_t bytes = mb << 20;
  double direct = timeOne(manager.port(), bytes);
  double tunnel = timeOne((*lis)->port(), bytes);
  // The ratio divides direct seconds by tunnel seconds, so it drops below 1 as the tunnel gets
  // slower; for example, 0.5 s direct and 1.0 s tunnelled gives 0.50.
  std::printf("one connection, %zu MiB each way: direct %.0f MiB/s, tunnel %.0f MiB/s, ratio %.2f\n", mb,
              mb / direct, mb / tunnel, direct / tunnel);
  double manyDirect = timeMany(manager.port(), conns, 1 << 20);
  double manyTunnel = timeMany((*lis)->port(), conns, 1 << 20);
  std::printf("%d connections at once, 1 MiB each way: direct %.3f s, tunnel %.3f s, ratio %.2f\n", conns,
              manyDirect, manyTunnel, manyDirect / manyTunnel);
  (*lis)->close();
  (*srv)->stop();
  return 0;
}
