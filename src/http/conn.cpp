/*
 * Implements the connection layer under the HTTP client and server: TCP or TLS sockets, one
 * process-wide asio I/O thread, and the hook run before each dial. Plain TCP connections are
 * served on the caller's thread by blocking system calls through DirectStream. TLS connections,
 * and any connection once it is used asynchronously, run their operations on the I/O thread, with
 * the caller waiting through Waiter. In both modes the caller's context is tied to the connection:
 * when the context ends, close() shuts the socket and wakes the waiting call. buf_ holds bytes
 * read ahead of the parser, and readSome, readExact, body reads and asyncReadSome all take from it
 * before reading the socket.
 */
#include "http/conn.h"
#include "http/client.h"

#include "base/inet.h"
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#endif

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace merivane::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Created on first use, and the static initialisation makes that happen once even when threads
// race. A single thread runs the io_context, and the work guard keeps run() from returning while
// no operation is pending.
asio::io_context& ioContext() {
  struct Runner {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] {
      for (;;) {
        try {
          // run() only returns normally once stopped. An exception thrown from a handler leaves
          // run(), and the loop calls run() again so the other operations go on.
          io.run();
          return;
        } catch (const std::exception&) {
          // A handler threw: keep serving the others.
        }
      }
    }};
  };
  static auto* r = new Runner();  // lives for the whole process
  return r->io;
}

namespace {

// Lowercases only an ASCII first letter, e.g. "Connection refused" becomes "connection refused",
// the form the error texts use.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Runs one asynchronous operation on the I/O thread and waits for it. When
// ctx ends first, cancel runs on the I/O thread.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  using Done = std::function<void(error_code, size_t)>;

  // The first call wins. A later one, such as an abort that follows a completion, is ignored.
  void finish(error_code ec, size_t n) {
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      done_ = true;
      ec_ = ec;
      n_ = n;
    }
    cv_.notify_all();
  }

  bool isDone() {
    std::lock_guard lk(mu_);
    return done_;
  }

  // Returns operation_aborted without starting anything when ctx has already ended. Otherwise it
  // posts start to the I/O thread, arranges for cancel to run there if ctx ends, and blocks until
  // finish is called.
  std::pair<error_code, size_t> run(const base::Context& ctx, std::function<void(Done)> start,
                                    std::function<void()> cancel) {
    if (ctx.done()) return {asio::error::operation_aborted, 0};
    auto self = shared_from_this();
    asio::post(ioContext(), [self, start = std::move(start)] {
      // Set only by the cancellation post, so an operation whose context ended before it was
      // started is finished as aborted and never started.
      if (self->cancelled_) {
        self->finish(asio::error::operation_aborted, 0);
        return;
      }
      start([self](error_code ec, size_t n) { self->finish(ec, n); });
    });
    // The onDone callback may run on any thread, so it only posts; cancelled_ and cancel are
    // touched only on the I/O thread.
    uint64_t id = ctx.onDone([self, cancel] {
      asio::post(ioContext(), [self, cancel] {
        self->cancelled_ = true;
        // No cancel once the operation has finished, so a context that ends right after a
        // completed operation does not close the connection.
        if (!self->isDone() && cancel) cancel();
      });
    });
    {
      std::unique_lock lk(mu_);
      // No time limit here: the operation's completion, or the abort that cancel causes, must call
      // finish.
      cv_.wait(lk, [&] { return done_; });
    }
    // The callback holds self, so it is removed once the operation is over.
    ctx.removeOnDone(id);
    std::lock_guard lk(mu_);
    return {ec_, n_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  error_code ec_;
  size_t n_ = 0;
  bool cancelled_ = false;  // I/O thread only
};

std::pair<error_code, size_t> runOnIo(const base::Context& ctx,
                                      std::function<void(Waiter::Done)> start,
                                      std::function<void()> cancel) {
  // The Waiter must be made by make_shared because run() calls shared_from_this; the posted
  // handlers keep it alive until they run.
  return std::make_shared<Waiter>()->run(ctx, std::move(start), std::move(cancel));
}

base::Error contextError(const base::Context& ctx) {
  std::string e = ctx.err();
  // Falls back to "context canceled" when the context gives no reason, and marks the error with
  // kind "context".
  if (e.empty()) e = "context canceled";
  return base::Error(std::move(e)).withKind("context");
}

bool isIPLiteral(const std::string& h) {
  // 16 bytes fits either address family's binary form.
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The system calls of a direct connection: POSIX, or Winsock's.
#if defined(_WIN32)
long sockRecv(int fd, void* p, size_t n) {
  // recv takes an int length, so one call asks for at most 1 GiB.
  return ::recv(static_cast<SOCKET>(fd), static_cast<char*>(p), static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}
// Empty parts are left out, so zero, one or two buffers go out in one call; the result is the
// number of bytes sent.
long sockSend2(int fd, std::string_view a, std::string_view b) {
  WSABUF bufs[2];
  DWORD n = 0, sent = 0;
  if (!a.empty()) bufs[n++] = WSABUF{static_cast<ULONG>(a.size()), const_cast<char*>(a.data())};
  if (!b.empty()) bufs[n++] = WSABUF{static_cast<ULONG>(b.size()), const_cast<char*>(b.data())};
  if (::WSASend(static_cast<SOCKET>(fd), bufs, n, &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<long>(sent);
}
int sockErr() { return ::WSAGetLastError(); }
constexpr int kErrIntr = WSAEINTR, kErrAgain = WSAEWOULDBLOCK;
int sockPoll(int fd, short events, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), events, 0};
  return ::WSAPoll(&p, 1, ms);
}
// There is no read-hangup flag here; a peer's close shows up as readability instead.
constexpr short kPollIn = POLLRDNORM, kPollOut = POLLWRNORM, kPollHup = 0;
void sockShutdown(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_BOTH); }
#else
long sockRecv(int fd, void* p, size_t n) { return ::recv(fd, p, n, 0); }
long sockSend2(int fd, std::string_view a, std::string_view b) {
  iovec iov[2];
  int n = 0;
  if (!a.empty()) iov[n++] = iovec{const_cast<char*>(a.data()), a.size()};
  if (!b.empty()) iov[n++] = iovec{const_cast<char*>(b.data()), b.size()};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(n);
  // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}
int sockErr() { return errno; }
constexpr int kErrIntr = EINTR, kErrAgain = EAGAIN;
int sockPoll(int fd, short events, int ms) {
  pollfd pfd{};
  pfd.fd = fd;
  pfd.events = events;
  return ::poll(&pfd, 1, ms);
}
// POLLRDHUP also reports a peer that has shut down its writing side.
constexpr short kPollIn = POLLIN, kPollOut = POLLOUT, kPollHup = POLLRDHUP;
void sockShutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }
#endif

// The socket of a direct connection as a blocking stream: one blocking
// system call per read or write where the socket allows (poll() otherwise).
// Shutting the socket down (close() from any thread) wakes a waiting call,
// and the descriptor stays valid until the connection object goes.
class DirectStream {
 public:
  // Only borrows the descriptor; closing it is left to the Conn that owns the socket.
  explicit DirectStream(int fd) : fd_(fd) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    // Reads into the first non-empty buffer only. A sequence of only empty buffers reads nothing
    // and reports no error.
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return recvSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // A positive result is returned as is, 0 means the peer closed (eof), EINTR is retried. EAGAIN
  // means the socket is non-blocking, as after goAsync, so it waits until readable and tries
  // again.
  size_t recvSome(void* p, size_t n, error_code& ec) {
    for (;;) {
      long r = sockRecv(fd_, p, n);
      if (r > 0) {
        ec = {};
        return static_cast<size_t>(r);
      }
      if (r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      int e = sockErr();
      if (e == kErrIntr) continue;
      // Both are compared, since EWOULDBLOCK may be a value distinct from EAGAIN.
      if (e != kErrAgain && e != EWOULDBLOCK) {
        ec = error_code(e, asio::error::get_system_category());
        return 0;
      }
      if (!wait(kPollIn, ec)) return 0;
    }
  }

  // Sends both parts in order, in one system call while the socket takes
  // them.
  void writeAll(std::string_view a, std::string_view b, error_code& ec) {
    ec = {};
    while (!a.empty() || !b.empty()) {
      long r = sockSend2(fd_, a, b);
      if (r > 0) {
        // A partial send is taken first from a, then from b. For example, with a of 10 bytes, b of
        // 20 bytes and 15 sent, a is emptied and b loses its first 5 bytes.
        size_t done = static_cast<size_t>(r);
        size_t fromA = std::min(done, a.size());
        a.remove_prefix(fromA);
        b.remove_prefix(done - fromA);
        continue;
      }
      // A result of 0 is treated like EAGAIN: wait until writable and send again.
      int e = r < 0 ? sockErr() : 0;
      if (r < 0 && e == kErrIntr) continue;
      if (r < 0 && e != kErrAgain && e != EWOULDBLOCK) {
        ec = error_code(e, asio::error::get_system_category());
        return;
      }
      if (!wait(kPollOut, ec)) return;
    }
  }

 private:
  // Until the socket is ready for events, or has an error or hang-up that
  // the next call reports.
  bool wait(short events, error_code& ec) {
    for (;;) {
      // Waits without a time limit; close() shutting the socket down is what wakes it. Readiness,
      // error and hang-up all return true, leaving the next system call to report the failure.
      if (sockPoll(fd_, events, -1) >= 0) return true;
      int e = sockErr();
      if (e != kErrIntr) {
        ec = error_code(e, asio::error::get_system_category());
        return false;
      }
    }
  }

  int fd_;
};

// The rest of a message after its header: what beast's read does, but with
// reads of up to 1 MiB where the body is that long, not 64 KiB (a chunk
// upload is 4 MiB). A large read buffer is given back at the end.
template <class Parser>
void readRest(DirectStream& ds, beast::flat_buffer& buf, Parser& p, error_code& ec) {
  // Bytes already buffered are fed to the parser before any read. need_more means the parser needs
  // more input than is buffered, so the loop reads.
  constexpr size_t kSmallRead = size_t{64} << 10, kLargeRead = size_t{1} << 20;
  ec = {};
  while (!p.is_done()) {
    if (buf.size() > 0) {
      size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec == beast::http::error::need_more) {
        ec = {};
      } else if (ec) {
        break;
      } else if (used > 0) {
        // The parser took some bytes; feeding the rest of the buffer comes before reading again.
        continue;
      }
      if (p.is_done()) break;
    }
    size_t want = kSmallRead;
    // The read size follows the stated body length. With 3 MiB left it reads 1 MiB, with 100 KiB
    // left 100 KiB, with 10 KiB left or an unknown or chunked length 64 KiB.
    if (auto left = p.content_length_remaining(); left && *left > kSmallRead) {
      want = static_cast<size_t>(std::min<uint64_t>(*left, kLargeRead));
    }
    auto room = buf.prepare(want);
    size_t n = ds.recvSome(room.data(), room.size(), ec);
    if (ec == asio::error::eof) {
      // put_eof ends a body delimited by the close, and otherwise sets an error such as
      // partial_message.
      p.put_eof(ec);
      break;
    }
    if (ec) break;
    buf.commit(n);
  }
  // Gives back the memory of a large read, so a kept-alive connection does not go on holding a
  // buffer of up to 1 MiB.
  if (buf.capacity() > kSmallRead + 4096) buf.shrink_to_fit();
}

// A host with a colon is taken as IPv6 and bracketed: ("::1", 443) gives "[::1]:443".
std::string hostPort(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

}  // namespace

// Turns asio, beast and TLS error codes into the short texts the client's errors carry: "EOF",
// "unexpected EOF", "no such host", and the system's message with its first letter lowercased.
std::string errorText(const error_code& ec) {
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return "EOF";
  if (ec == beast::http::error::partial_message) return "unexpected EOF";
  if (ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return "no such host";
  }
  if (ec == beast::http::error::body_limit) return "body too large";
  if (ec == beast::http::error::header_limit) return "header too large";
  if (ec.category() == asio::error::get_ssl_category()) return "tls: " + lowerFirst(ec.message());
  return lowerFirst(ec.message());
}

Conn::Conn(Socket s) : s_(std::move(s)) {
  error_code ec;
  // Records the peer when the socket is already connected, as for accepted sockets; dial() sets it
  // after connecting.
  auto ep = std::get<0>(s_).remote_endpoint(ec);
  if (!ec) peer_ = hostPort(ep.address().to_string(), ep.port());
}

Conn::Socket& Conn::lowest() {
  // The TCP socket under either form of the connection, used for options, polling, shutdown and
  // the native handle.
  if (s_.index() == 1) return std::get<1>(s_).next_layer();
  return std::get<0>(s_);
}

base::Error Conn::ioError(const error_code& ec, const base::Context& ctx) const {
  // A context that has ended takes precedence, because its cancellation shows up as an abort or
  // EOF of the socket.
  if (ctx.done()) return contextError(ctx);
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == beast::http::error::end_of_stream) {
    return base::Error("EOF").withKind("eof");
  }
  // An abort after close() is reported as use of a closed connection, with kind "closed".
  if (closed_ && ec == asio::error::operation_aborted) {
    return base::Error("use of closed network connection").withKind("closed");
  }
  base::Error e(errorText(ec));
  // System errors keep their errno, so callers can tell causes such as a refused connection apart.
  if (ec.category() == asio::error::get_system_category()) e.setErrno(ec.value());
  return e;
}

// Resolves unless the host is an IP literal, connects, and for TLS does the client handshake. Each
// wait goes through runOnIo, so the context can cancel any step.
base::Result<std::shared_ptr<Conn>> Conn::dial(const std::string& host, uint16_t port,
                                               const tlspin::ContextPtr& tls,
                                               const base::Context& ctx) {
  auto& io = ioContext();
  tcp::resolver::results_type endpoints;
  if (isIPLiteral(host)) {
    endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(asio::ip::make_address(host), port), host, std::to_string(port));
  } else {
    auto resolver = std::make_shared<tcp::resolver>(io);
    auto results = std::make_shared<tcp::resolver::results_type>();
    auto [ec, n] = runOnIo(
        ctx,
        [resolver, results, host, port](Waiter::Done done) {
          resolver->async_resolve(host, std::to_string(port),
                                  [results, done](error_code ec, tcp::resolver::results_type r) {
                                    *results = std::move(r);
                                    done(ec, 0);
                                  });
        },
        [resolver] { resolver->cancel(); });
    (void)n;
    // Checked before ec, since a cancelled lookup also reports an error code.
    if (ctx.done()) return std::unexpected(contextError(ctx));
    if (ec) return base::failf("lookup {}: {}", host, errorText(ec));
    endpoints = *results;
  }

  auto conn = std::make_shared<Conn>(Socket(io));
  std::weak_ptr<Conn> weak = conn;
  error_code ec;
  if (auto control = http::dialControl()) {
    // Each address in turn on a socket opened here, so that the hook sees
    // it before it connects.
    ec = asio::error::host_not_found;
    for (const auto& e : endpoints) {
      auto ep = e.endpoint();
      error_code oec;
      // Closes the socket of the previous attempt before opening one for this address's protocol.
      conn->lowest().close(oec);
      conn->lowest().open(ep.protocol(), oec);
      if (oec) {
        ec = oec;
        continue;
      }
      // A hook error ends the dial at once, with no further address tried, wrapped as "connect
      // host:port".
      if (auto st = (*control)(conn->lowest().native_handle(), ep.address().to_string()); !st) {
        return base::fail(base::Error::wrap(fmt::format("connect {}", hostPort(host, port)), st.error()));
      }
      auto [cec, n] = runOnIo(
          ctx,
          [conn, ep](Waiter::Done done) { conn->lowest().async_connect(ep, [done](error_code ec) { done(ec, 0); }); },
          [weak] {
            if (auto c = weak.lock()) c->close();
          });
      (void)n;
      ec = cec;
      // Stops at the first success or on cancellation; otherwise ec keeps the latest failure and
      // the next address is tried.
      if (!ec || ctx.done()) break;
    }
  } else {
    auto [cec, n] = runOnIo(
        ctx,
        [conn, endpoints](Waiter::Done done) {
          // Tries the resolved addresses in order until one connects.
          asio::async_connect(conn->lowest(), endpoints,
                              [done](error_code ec, const tcp::endpoint&) { done(ec, 0); });
        },
        [weak] {
          if (auto c = weak.lock()) c->close();
        });
    (void)n;
    ec = cec;
  }
  if (ctx.done()) return std::unexpected(contextError(ctx));
  if (ec) return base::failf("connect {}: {}", hostPort(host, port), errorText(ec));
  error_code ignored;
  // Turns off Nagle's delay, so small writes such as a request header go out at once.
  conn->lowest().set_option(tcp::no_delay(true), ignored);
  auto ep = conn->lowest().remote_endpoint(ignored);
  if (!ignored) conn->peer_ = hostPort(ep.address().to_string(), ep.port());
  if (!tls) {
    conn->goDirect();
    return conn;
  }

  // The asio context made from a native handle frees it when destroyed, so an extra reference
  // keeps the caller's ContextPtr valid.
  SSL_CTX_up_ref(tls.get());
  // Kept in the Conn because the TLS stream built next refers to it and must not outlive it.
  conn->sslCtx_ = std::make_unique<asio::ssl::context>(tls.get());
  // The connected socket moves from the plain alternative of the variant into the TLS stream.
  Socket sock = std::move(std::get<0>(conn->s_));
  conn->s_.emplace<1>(std::move(sock), *conn->sslCtx_);
  TlsStream& ts = std::get<1>(conn->s_);
  if (auto st = tlspin::prepareClient(ts.native_handle(), host); !st) {
    return std::unexpected(st.error());
  }
  auto [hec, hn] = runOnIo(
      ctx,
      [conn](Waiter::Done done) {
        std::get<1>(conn->s_).async_handshake(asio::ssl::stream_base::client,
                                              [done](error_code ec) { done(ec, 0); });
      },
      [weak] {
        if (auto c = weak.lock()) c->close();
      });
  (void)hn;
  if (ctx.done()) return std::unexpected(contextError(ctx));
  if (hec) {
    // A pin mismatch has its own message, which replaces the generic handshake error, as the
    // wrong-pin case of the tests shows.
    std::string pinErr = tlspin::verifyError(ts.native_handle());
    conn->close();
    if (!pinErr.empty()) return base::fail(pinErr);
    // A peer that closes during the handshake reads "tls: handshake: EOF" instead of a bare "EOF".
    return base::fail(errorText(hec) == "EOF" ? "tls: handshake: EOF" : errorText(hec));
  }
  return conn;
}

// Server side: wraps an accepted socket. A TLS handshake is not done here but in handshakeServer,
// so the caller can give it a context.
std::shared_ptr<Conn> Conn::accepted(Socket s, const tlspin::ContextPtr& tls) {
  auto conn = std::make_shared<Conn>(std::move(s));
  error_code ignored;
  conn->lowest().set_option(tcp::no_delay(true), ignored);
  if (tls) {
    SSL_CTX_up_ref(tls.get());
    conn->sslCtx_ = std::make_unique<asio::ssl::context>(tls.get());
    Socket sock = std::move(std::get<0>(conn->s_));
    conn->s_.emplace<1>(std::move(sock), *conn->sslCtx_);
  } else {
    conn->goDirect();
  }
  return conn;
}

base::Status Conn::handshakeServer(const base::Context& ctx) {
  // A plain connection has no handshake.
  if (s_.index() != 1) return {};
  auto self = shared_from_this();
  std::weak_ptr<Conn> weak = self;
  auto [ec, n] = runOnIo(
      ctx,
      [self](Waiter::Done done) {
        std::get<1>(self->s_).async_handshake(asio::ssl::stream_base::server,
                                              [done](error_code ec) { done(ec, 0); });
      },
      [weak] {
        if (auto c = weak.lock()) c->close();
      });
  (void)n;
  if (ec || ctx.done()) return std::unexpected(ioError(ec, ctx));
  return {};
}

// Called for plain connections only, so the caller's thread does their I/O through DirectStream.
void Conn::goDirect() {
  // The I/O thread made the socket non-blocking; blocking calls save a
  // poll() and a second call each time the peer has not answered yet.
#if !defined(_WIN32)
  // (Winsock sockets of the I/O thread are never switched to non-blocking.)
  int fd = lowest().native_handle();
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
#endif
  direct_ = true;
}

// Runs once. It is needed before the I/O thread works on a direct connection's socket. Later
// writeAll and readSome calls still take the direct path, with a non-blocking socket, which
// DirectStream handles by waiting in poll().
void Conn::goAsync() {
  if (async_) return;
  async_ = true;
  // A direct connection's socket was made blocking, which would stall the
  // I/O thread.
  if (!direct_) return;
#if !defined(_WIN32)
  int fd = lowest().native_handle();
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
#endif
}

// Runs on the I/O thread, and h is called there. Bytes already in buf_ are handed out first
// without touching the socket. buf must stay valid until h has run.
void Conn::asyncReadSome(std::span<uint8_t> buf, AsyncHandler h) {
  asio::dispatch(ioContext(), [self = shared_from_this(), buf, h = std::move(h)]() mutable {
    if (self->buf_.size() > 0) {
      size_t n = std::min(buf.size(), self->buf_.size());
      std::memcpy(buf.data(), self->buf_.data().data(), n);
      self->buf_.consume(n);
      h(error_code{}, n);
      return;
    }
    if (self->closed_) return h(asio::error::operation_aborted, 0);
    self->goAsync();
    std::visit(
        [&](auto& s) {
          s.async_read_some(asio::buffer(buf.data(), buf.size()),
                            [self, h = std::move(h)](error_code ec, size_t n) { h(ec, n); });
        },
        self->s_);
  });
}

void Conn::asyncWrite(std::span<const uint8_t> data, AsyncHandler h) {
  asio::dispatch(ioContext(), [self = shared_from_this(), data, h = std::move(h)]() mutable {
    // Every byte of data is written before h runs; data must stay valid until then.
    if (self->closed_) return h(asio::error::operation_aborted, 0);
    self->goAsync();
    std::visit(
        [&](auto& s) {
          asio::async_write(s, asio::buffer(data.data(), data.size()),
                            [self, h = std::move(h)](error_code ec, size_t n) { h(ec, n); });
        },
        self->s_);
  });
}

// Runs op on the calling thread. If ctx ends meanwhile, close() shuts the socket down and the
// blocking call returns. The callback holds only a weak pointer, so it does not keep the
// connection alive.
template <class Op>
error_code Conn::onThisThread(const base::Context& ctx, Op&& op) {
  if (ctx.done()) return asio::error::operation_aborted;
  std::weak_ptr<Conn> weak = shared_from_this();
  uint64_t id = ctx.onDone([weak] {
    if (auto c = weak.lock()) c->close();
  });
  error_code ec;
  op(ec);
  ctx.removeOnDone(id);
  // A socket shut down by close() reads as EOF or fails to write.
  if (ec && closed_) ec = asio::error::operation_aborted;
  return ec;
}

base::Status Conn::writeAll(std::string_view data, const base::Context& ctx) {
  return writeAll(data, std::string_view(), ctx);
}

// Sends head and body in order in as few calls as the socket takes, so a small request does not go
// out in two packets.
base::Status Conn::writeAll(std::string_view head, std::string_view body, const base::Context& ctx) {
  if (closed_) return base::fail(base::Error("use of closed network connection").withKind("closed"));
  if (direct_) {
    DirectStream ds(lowest().native_handle());
    error_code ec = onThisThread(ctx, [&](error_code& e) { ds.writeAll(head, body, e); });
    if (ec || ctx.done()) return std::unexpected(ioError(ec, ctx));
    return {};
  }
  auto self = shared_from_this();
  std::weak_ptr<Conn> weak = self;
  auto [ec, n] = runOnIo(
      ctx,
      [self, head, body](Waiter::Done done) {
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                               asio::buffer(body.data(), body.size())};
        std::visit([&](auto& s) { asio::async_write(s, bufs, done); }, self->s_);
      },
      [weak] {
        if (auto c = weak.lock()) c->close();
      });
  (void)n;
  if (ec || ctx.done()) return std::unexpected(ioError(ec, ctx));
  return {};
}

base::Result<size_t> Conn::readSome(std::span<uint8_t> buf, const base::Context& ctx) {
  if (buf.empty()) return size_t{0};
  // Bytes the parser read past a header are returned first, such as the data an upgraded peer
  // sends together with its 101 answer.
  if (buf_.size() > 0) {
    size_t n = std::min(buf.size(), buf_.size());
    std::memcpy(buf.data(), buf_.data().data(), n);
    buf_.consume(n);
    return n;
  }
  if (closed_) return base::fail(base::Error("use of closed network connection").withKind("closed"));
  if (direct_) {
    DirectStream ds(lowest().native_handle());
    size_t n = 0;
    error_code ec = onThisThread(ctx, [&](error_code& e) { n = ds.recvSome(buf.data(), buf.size(), e); });
    if (n > 0) return n;
    // A plain close of the peer becomes an error of kind "eof"; any other failure, or an ended
    // context, goes through ioError.
    if (ctx.done() || ec != asio::error::eof) return std::unexpected(ioError(ec, ctx));
    return base::fail(base::Error("EOF").withKind("eof"));
  }
  auto self = shared_from_this();
  std::weak_ptr<Conn> weak = self;
  auto [ec, n] = runOnIo(
      ctx,
      [self, buf](Waiter::Done done) {
        std::visit([&](auto& s) { s.async_read_some(asio::buffer(buf.data(), buf.size()), done); },
                   self->s_);
      },
      [weak] {
        if (auto c = weak.lock()) c->close();
      });
  // Bytes that arrived count as success even if the operation also reported an error.
  if (n > 0) return n;
  if (ctx.done() || ec) return std::unexpected(ioError(ec, ctx));
  return base::fail(base::Error("EOF").withKind("eof"));
}

// Reads either the header only or the rest of the message into the parser, with buf_ as the
// read-ahead buffer. The I/O-thread path captures p by reference; runOnIo blocks until the read
// has finished.
template <class Parser>
base::Status Conn::readMessage(Parser& p, bool headerOnly, const base::Context& ctx) {
  if (closed_) return base::fail(base::Error("use of closed network connection").withKind("closed"));
  if (direct_) {
    DirectStream ds(lowest().native_handle());
    error_code ec = onThisThread(ctx, [&](error_code& e) {
      if (headerOnly) {
        beast::http::read_header(ds, buf_, p, e);
      } else {
        readRest(ds, buf_, p, e);
      }
    });
    if (ec || ctx.done()) return std::unexpected(ioError(ec, ctx));
    return {};
  }
  auto self = shared_from_this();
  std::weak_ptr<Conn> weak = self;
  auto [ec, n] = runOnIo(
      ctx,
      [self, &p, headerOnly](Waiter::Done done) {
        std::visit(
            [&](auto& s) {
              if (headerOnly) {
                beast::http::async_read_header(s, self->buf_, p, done);
              } else {
                beast::http::async_read(s, self->buf_, p, done);
              }
            },
            self->s_);
      },
      [weak] {
        if (auto c = weak.lock()) c->close();
      });
  (void)n;
  if (ec || ctx.done()) return std::unexpected(ioError(ec, ctx));
  return {};
}

base::Status Conn::readHeader(ResponseParser& p, const base::Context& ctx) {
  return readMessage(p, true, ctx);
}
base::Status Conn::readBody(ResponseParser& p, const base::Context& ctx) {
  // A message whose header already completed it, such as one with no body, needs no further read.
  if (p.is_done()) return {};
  return readMessage(p, false, ctx);
}
base::Status Conn::readHeader(RequestParser& p, const base::Context& ctx) {
  return readMessage(p, true, ctx);
}
base::Status Conn::readBody(RequestParser& p, const base::Context& ctx) {
  if (p.is_done()) return {};
  return readMessage(p, false, ctx);
}

template <class Parser>
base::Result<size_t> Conn::readBodyPart(Parser& p, std::span<uint8_t> out, const base::Context& ctx) {
  if (out.empty()) return size_t{0};
  while (!p.is_done()) {
    if (closed_) return base::fail(base::Error("use of closed network connection").withKind("closed"));
    auto& body = p.get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    error_code ec;
    if (direct_) {
      DirectStream ds(lowest().native_handle());
      ec = onThisThread(ctx, [&](error_code& e) {
        beast::http::read_some(ds, buf_, p, e);
        if (e == beast::http::error::need_buffer) e = {};
      });
    } else {
      auto self = shared_from_this();
      std::weak_ptr<Conn> weak = self;
      auto [aec, n] = runOnIo(
          ctx,
          [self, &p](Waiter::Done done) {
            std::visit([&](auto& s) { beast::http::async_read_some(s, self->buf_, p, done); }, self->s_);
          },
          [weak] {
            if (auto c = weak.lock()) c->close();
          });
      (void)n;
      ec = aec == beast::http::error::need_buffer ? error_code() : aec;
    }
    size_t got = out.size() - p.get().body().size;
    // Cleared so the parser no longer points into the caller's buffer once this returns.
    p.get().body().data = nullptr;
    p.get().body().size = 0;
    if (ec || ctx.done()) return std::unexpected(ioError(ec, ctx));
    if (got > 0) return got;
  }
  // Reached once the body has ended: 0 bytes means end of body.
  return size_t{0};
}

base::Result<size_t> Conn::readBodySome(ResponseBodyParser& p, std::span<uint8_t> out, const base::Context& ctx) {
  return readBodyPart(p, out, ctx);
}
base::Result<size_t> Conn::readBodySome(RequestBodyParser& p, std::span<uint8_t> out, const base::Context& ctx) {
  return readBodyPart(p, out, ctx);
}

// Fills out with exactly n bytes, taking buf_ first and then reading the socket. Only direct
// connections are served.
base::Status Conn::readExact(std::string& out, size_t n, const base::Context& ctx) {
  if (closed_) return base::fail(base::Error("use of closed network connection").withKind("closed"));
  if (!direct_) return base::fail("readExact: not a direct connection");
  size_t got = 0;
  error_code ec;
  out.clear();
  out.resize_and_overwrite(n, [&](char* p, size_t) {
    got = std::min(n, buf_.size());
    if (got > 0) {
      std::memcpy(p, buf_.data().data(), got);
      buf_.consume(got);
    }
    if (got < n) {
      DirectStream ds(lowest().native_handle());
      ec = onThisThread(ctx, [&](error_code& e) {
        while (got < n) {
          size_t k = ds.recvSome(p + got, n - got, e);
          if (e) return;
          got += k;
        }
      });
    }
    // Sets the string's final length to the bytes actually read, which is less than n when the
    // read stopped early.
    return got;
  });
  if (got == n) return {};
  // A close by the peer before n bytes is reported as "unexpected EOF".
  if (!ctx.done() && ec == asio::error::eof) return base::fail("unexpected EOF");
  return std::unexpected(ioError(ec, ctx));
}

void Conn::close() {
  // Only the first call acts; closed_ is atomic, so close() may be called from any thread, such as
  // a context callback.
  if (closed_.exchange(true)) return;
  if (direct_) {
    // Wakes a thread waiting on the socket; the descriptor itself is
    // released with the object, so no other thread can be handed its number
    // while one still uses it.
    sockShutdown(static_cast<int>(lowest().native_handle()));
    return;
  }
  auto self = shared_from_this();
  // On the I/O thread, where asynchronous operations on this socket run; closing aborts any
  // pending operation with operation_aborted.
  asio::post(ioContext(), [self] {
    error_code ignored;
    self->lowest().shutdown(tcp::socket::shutdown_both, ignored);
    self->lowest().close(ignored);
  });
}

bool Conn::idleUsable() {
  // A connection that has unread bytes left in buf_ is not handed out again.
  if (closed_ || buf_.size() > 0) return false;
  if (!lowest().is_open()) return false;
  // A zero-timeout poll of an idle connection. Any readable data or hang-up means the peer sent
  // something or closed it, so only a result of 0 means it can be reused.
  int r = sockPoll(static_cast<int>(lowest().native_handle()), kPollIn | kPollHup, 0);
  return r == 0;
}

}  // namespace merivane::http::detail

namespace merivane::http {

namespace {
// Guards control, which any thread may replace or read.
std::mutex controlMu;
std::shared_ptr<const DialControl> control;
}  // namespace

void setDialControl(DialControl c) {
  std::lock_guard l(controlMu);
  // An empty function stores null, so dial() takes the plain async_connect path with no hook.
  control = c ? std::make_shared<const DialControl>(std::move(c)) : nullptr;
}

std::shared_ptr<const DialControl> dialControl() {
  std::lock_guard l(controlMu);
  // Returns a shared pointer, so a dial keeps the hook it got even if setDialControl replaces it
  // meanwhile.
  return control;
}

}  // namespace merivane::http
