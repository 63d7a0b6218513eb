#include "wazuh/listener.h"

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>

namespace merivane::wazuh {

namespace asio = boost::asio;
using asio::ip::tcp;

// One carried connection: the agent's socket and the tunnel stream.
struct Carried {
  tcp::socket local;
  std::shared_ptr<http::Stream> remote;
  std::mutex mu;
  bool closed = false;

  explicit Carried(tcp::socket s) : local(std::move(s)) {}
  void close() {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    local.shutdown(tcp::socket::shutdown_both, ec);
    if (remote) remote->close();
  }
};

struct tunnelListener::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  Dialer dial;
  base::Logf log;
  base::Context ctx = base::Context::background().withCancel();
  std::thread loop;
  std::mutex mu;
  bool closed = false;
  std::list<std::shared_ptr<Carried>> active;
  struct Worker {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;

  void accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;  // closed
      self->carry(std::move(s));
      self->accept();
    });
  }

  void carry(tcp::socket s) {
    auto c = std::make_shared<Carried>(std::move(s));
    std::lock_guard lk(mu);
    if (closed) return;
    active.push_back(c);
    auto it = std::prev(active.end());
    // Threads of connections that ended are joined here, so that they do
    // not pile up while the listener lives.
    for (auto w = workers.begin(); w != workers.end();) {
      if (*w->done) {
        w->t.join();
        w = workers.erase(w);
      } else {
        ++w;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{std::thread([self = shared_from_this(), c, it, done] {
                               self->run(*c);
                               std::lock_guard lk2(self->mu);
                               if (!self->closed) self->active.erase(it);
                               *done = true;
                             }),
                             done});
  }

  void run(Carried& c) {
    auto s = dial(ctx.withTimeout(kDialTimeout));
    if (!s) {
      log("wazuh: connection to the Wazuh manager: {}", s.error().message());
      c.close();
      boost::system::error_code ec;
      c.local.close(ec);
      return;
    }
    {
      std::lock_guard lk(c.mu);
      c.remote = std::move(*s);
      if (c.closed) c.remote->close();
    }
    std::thread up([&c] {
      std::array<uint8_t, 64 * 1024> buf;
      boost::system::error_code ec;
      for (;;) {
        size_t n = c.local.read_some(asio::buffer(buf), ec);
        if (ec) break;
        if (!c.remote->write(std::span<const uint8_t>(buf.data(), n), base::Context::background())) break;
      }
      c.close();
    });
    std::array<uint8_t, 64 * 1024> buf;
    for (;;) {
      auto n = c.remote->read(buf);
      if (!n) break;
      boost::system::error_code ec;
      asio::write(c.local, asio::buffer(buf.data(), *n), ec);
      if (ec) break;
    }
    c.close();
    up.join();
    boost::system::error_code ec;
    c.local.close(ec);
  }

  void stop() {
    std::list<std::shared_ptr<Carried>> conns;
    std::list<Worker> ws;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      conns.swap(active);
    }
    ctx.cancel();
    asio::post(io, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
    if (loop.joinable()) loop.join();
    for (auto& c : conns) c->close();
    {
      std::lock_guard lk(mu);
      ws.swap(workers);
    }
    for (auto& w : ws) w.t.join();
  }
};

base::Result<std::unique_ptr<tunnelListener>> tunnelListener::listen(int storedPort, Dialer dial, base::Logf log) {
  auto impl = std::make_shared<Impl>();
  impl->dial = std::move(dial);
  impl->log = std::move(log);
  std::vector<uint16_t> ports;
  if (storedPort >= 1 && storedPort <= 65535) ports.push_back(static_cast<uint16_t>(storedPort));
  for (uint16_t p = kFirstPort; p <= kLastPort; ++p) ports.push_back(p);
  std::string lastErr;
  for (uint16_t p : ports) {
    boost::system::error_code ec;
    tcp::acceptor a(impl->io);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), p);
    a.open(ep.protocol(), ec);
#if !defined(_WIN32)
    // Connections of an earlier run still waiting out their close do not
    // keep the port (elsewhere the option would let two listeners share it).
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = fmt::format("listen tcp 127.0.0.1:{}: {}", p, ec.message());
      continue;
    }
    impl->acceptor = std::move(a);
    impl->port = p;
    break;
  }
  if (impl->port == 0) return base::failf("no free port from {} to {}: {}", kFirstPort, kLastPort, lastErr);
  impl->accept();
  impl->loop = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<tunnelListener>(new tunnelListener(std::move(impl)));
}

tunnelListener::~tunnelListener() { close(); }

uint16_t tunnelListener::port() const { return impl_->port; }

void tunnelListener::close() { impl_->stop(); }

}  // namespace merivane::wazuh
