#include "wazuh/listener.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "http/conn.h"

namespace merivane::wazuh {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kBufBytes = 64 * 1024;

// One carried connection: the agent's socket and the tunnel stream. A stream
// of the HTTP layer is carried with asynchronous operations: the tunnel's on
// that layer's I/O thread, the local socket's on the listener's own I/O
// thread (which keeps the plain copying off the thread that does the
// encryption), so a connection costs no thread of its own. Any other
// stream gets a thread that copies both ways.
struct Carried : std::enable_shared_from_this<Carried> {
  tcp::socket local;
  std::unique_ptr<http::Stream> remote;
  std::shared_ptr<http::detail::Conn> conn;  // the asynchronous form, when remote has one
  std::array<uint8_t, kBufBytes> up{}, down{};
  std::atomic<bool> closed{false};
  std::atomic<int> ended{0};      // directions that ended
  std::function<void()> onEnd;    // once both directions ended (or the connection never started)

  explicit Carried(tcp::socket s) : local(std::move(s)) {}

  // Any thread: the shutdown wakes whatever waits on the socket; the
  // socket itself is closed on the I/O thread.
  void close() {
    if (closed.exchange(true)) return;
    if (remote) remote->close();
    error_code ec;
    local.shutdown(tcp::socket::shutdown_both, ec);
    asio::post(local.get_executor(), [self = shared_from_this()] {
      error_code e;
      self->local.close(e);
    });
  }

  // The local socket's operations start on its own I/O thread; the
  // tunnel's completions come on the HTTP layer's.
  void start() {
    if (closed) {
      ended = 1;
      finish();
      return;
    }
    pumpUp();
    pumpDown();
  }
  void pumpUp() {
    local.async_read_some(asio::buffer(up), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->finish();
      self->conn->asyncWrite(std::span<const uint8_t>(self->up.data(), n),
                             [self](const error_code& e, size_t) {
                               if (e) return self->finish();
                               asio::post(self->local.get_executor(), [self] { self->pumpUp(); });
                             });
    });
  }
  void pumpDown() {
    conn->asyncReadSome(std::span<uint8_t>(down), [self = shared_from_this()](const error_code& ec, size_t n) {
      if (ec) return self->finish();
      asio::post(self->local.get_executor(), [self, n] {
        asio::async_write(self->local, asio::buffer(self->down.data(), n), [self](error_code e, size_t) {
          if (e) return self->finish();
          self->pumpDown();
        });
      });
    });
  }
  void finish() {
    close();
    if (++ended == 2 && onEnd) {
      auto f = std::move(onEnd);
      f();
    }
  }

  // The blocking form, on a thread of its own.
  void copyBoth() {
    std::thread upward([this] {
      std::array<uint8_t, kBufBytes> buf;
      error_code ec;
      for (;;) {
        size_t n = local.read_some(asio::buffer(buf), ec);
        if (ec) break;
        if (!remote->write(std::span<const uint8_t>(buf.data(), n), base::Context::background())) break;
      }
      close();
    });
    std::array<uint8_t, kBufBytes> buf;
    for (;;) {
      auto n = remote->read(buf);
      if (!n) break;
      error_code ec;
      asio::write(local, asio::buffer(buf.data(), *n), ec);
      if (ec) break;
    }
    close();
    upward.join();
  }
};

}  // namespace

struct tunnelListener::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io{1};  // the local sockets' operations
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread loop;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  Dialer dial;
  base::Logf log;
  base::Context ctx = base::Context::background().withCancel();
  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  bool closed = false;
  std::list<std::shared_ptr<Carried>> active;
  size_t running = 0;  // connections whose directions have not both ended
  struct Worker {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Threads that open a connection's tunnel (and, for streams without an
  // asynchronous form, carry it); each ends with its job.
  std::list<Worker> workers;

  // The listener's I/O thread.
  void accept() {
    acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket s) {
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
    ++running;
    auto it = std::prev(active.end());
    c->onEnd = [self = shared_from_this(), it] {
      std::lock_guard lk2(self->mu);
      if (!self->closed) self->active.erase(it);
      --self->running;
      self->cv.notify_all();
    };
    reapLocked();
    // The dial blocks (and uses the HTTP layer's I/O thread), so it runs
    // beside.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{std::thread([self = shared_from_this(), c, done] {
                               self->open(c);
                               *done = true;
                             }),
                             done});
  }

  // Joins the threads whose job ended, so that they do not pile up.
  void reapLocked() {
    for (auto w = workers.begin(); w != workers.end();) {
      if (*w->done) {
        w->t.join();
        w = workers.erase(w);
      } else {
        ++w;
      }
    }
  }

  void open(const std::shared_ptr<Carried>& c) {
    auto s = dial(ctx.withTimeout(kDialTimeout));
    if (!s) {
      log("wazuh: connection to the Wazuh manager: {}", s.error().message());
      c->close();
      asio::post(io, [c] {
        c->ended = 1;
        c->finish();
      });
      return;
    }
    c->remote = std::move(*s);
    if (auto* cs = dynamic_cast<http::detail::ConnStream*>(c->remote.get())) {
      c->conn = cs->conn();
      asio::post(io, [c] { c->start(); });
      return;
    }
    if (!c->closed) c->copyBoth();
    c->close();
    asio::post(io, [c] {
      c->ended = 1;
      c->finish();
    });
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
    std::promise<void> acceptorClosed;
    asio::post(io, [this, &acceptorClosed] {
      error_code ec;
      acceptor.close(ec);
      acceptorClosed.set_value();
    });
    acceptorClosed.get_future().wait();
    for (auto& c : conns) c->close();
    {
      std::lock_guard lk(mu);
      ws.swap(workers);
    }
    for (auto& w : ws) w.t.join();
    // The closed connections' last handlers run on the I/O threads; then
    // the listener's thread has nothing left to do.
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(5), [&] { return running == 0; });
    }
    work.reset();
    if (loop.joinable()) loop.join();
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
    error_code ec;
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
