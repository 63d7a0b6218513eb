/*
 * Runs the HTTP/1.1 server declared in server.h on the shared io context, with OpenSSL for TLS.
 * listen builds the TLS configuration, binds the acceptor and posts acceptNext, which keeps
 * accepting and gives each socket to spawn. spawn runs serve on one thread per connection: serve
 * reads each request, picks a route through match, calls the handler through dispatch and writes
 * the answer, looping while the connection is kept alive. The mutex mu guards stopping,
 * acceptEnded, the connection list and each entry's state. This lets stop close idle and upgraded
 * connections at once, let busy ones finish their request, wait for the accept loop to end and
 * join every thread.
 */
#include "http/server.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/text.h"
#include "http/conn.h"
#include "http/wire.h"

namespace merivane::http {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::Conn;
using detail::RequestParser;
using tcp = asio::ip::tcp;

std::string ServerRequest::upgradeProtocol() const {
  // hasToken ignores case and reads comma lists, so "Connection: keep-alive, Upgrade" counts as an
  // upgrade request.
  if (!header.hasToken("Connection", "upgrade")) return "";
  return std::string(base::trimSpace(header.get("Upgrade")));
}

std::string ServerRequest::queryValue(std::string_view name) const {
  return http::queryValue(query, name);
}

namespace {

// Builds the TLS configuration from the options: the first PEM block is the certificate, any later
// blocks in the same text become its chain, and the key must match the certificate.
base::Result<tlspin::ContextPtr> serverContext(const ServerOptions& o) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return base::fail("tls: cannot make a server configuration");
  tlspin::ContextPtr ctx(raw, SSL_CTX_free);
  // TLS 1.2 is the floor; tlsSetup runs last, so it can change this.
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);

  BIO* cb = BIO_new_mem_buf(o.certPem.data(), static_cast<int>(o.certPem.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  // SSL_CTX_use_certificate takes its own reference, so the leaf is freed here whether or not it
  // was accepted.
  bool ok = leaf && SSL_CTX_use_certificate(raw, leaf) == 1;
  X509_free(leaf);
  // Reads chain certificates until no more PEM blocks parse; that final failed read leaves an
  // error queued, which is cleared below.
  while (ok) {
    X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    if (!extra) break;
    // add0 takes ownership only on success, so the certificate is freed here only when adding it
    // failed.
    if (SSL_CTX_add0_chain_cert(raw, extra) != 1) X509_free(extra);
  }
  BIO_free(cb);
  ERR_clear_error();
  if (!ok) return base::fail("tls: the certificate is not a PEM certificate");

  BIO* kb = BIO_new_mem_buf(o.keyPem.data(), static_cast<int>(o.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ok = key && SSL_CTX_use_PrivateKey(raw, key) == 1 && SSL_CTX_check_private_key(raw) == 1;
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!ok) return base::fail("tls: the private key is not a PEM key that matches the certificate");

  // Walks the client's ALPN list of length-prefixed names. For example, "\x02h2\x08http/1.1" skips
  // "h2" (3 bytes) and matches at offset 3. NOACK continues the handshake without ALPN instead of
  // failing it.
  SSL_CTX_set_alpn_select_cb(
      raw,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) -> int {
        for (unsigned int i = 0; i < inlen;) {
          unsigned int n = in[i];
          // A length byte that runs past the end of the list stops the walk.
          if (i + 1 + n > inlen) break;
          if (n == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
            *out = in + i + 1;
            *outlen = 8;
            return SSL_TLSEXT_ERR_OK;
          }
          i += 1 + n;
        }
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  if (o.tlsSetup) o.tlsSetup(raw);
  return ctx;
}

// Splits at the last colon, so "[::1]:8443" gives host "::1" and an empty host (":8080") means
// every IPv4 address. The port is 1 to 5 digits up to 65535: "99999" passes the length check and
// fails the range check.
base::Result<tcp::endpoint> parseListenAddr(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::failf("listen {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (base::startsWith(host, "[") && base::endsWith(host, "]")) host = host.substr(1, host.size() - 2);
  unsigned p = 0;
  if (port.empty() || port.size() > 5) return base::failf("listen {}: invalid port", addr);
  for (char c : port) {
    if (c < '0' || c > '9') return base::failf("listen {}: invalid port", addr);
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return base::failf("listen {}: invalid port", addr);
  error_code ec;
  auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
  if (ec) return base::failf("listen {}: {} is not an IP address", addr, host);
  return tcp::endpoint(ip, static_cast<uint16_t>(p));
}

// The head of an answer whose body has bodyLen bytes; nullopt: a body of
// unknown length, sent in chunks (chunked) or up to the connection's end.
std::string responseHead(const Response& r, std::optional<uint64_t> bodyLen, bool keepAlive,
                         bool chunked = false) {
  // The status line keeps its space when a status has no known reason.
  std::string line = r.statusLine();
  if (line.find(' ') == std::string::npos) line += ' ';
  std::string out = fmt::format("HTTP/1.1 {}\r\n", line);
  bool hasType = false;
  // Framing headers from the handler are dropped; Content-Length, Transfer-Encoding and Connection
  // come only from bodyLen, chunked and keepAlive, so they cannot contradict what is sent.
  for (const auto& [k, v] : r.header.fields()) {
    if (base::equalFold(k, "Content-Length") || base::equalFold(k, "Transfer-Encoding") ||
        base::equalFold(k, "Connection")) {
      continue;
    }
    if (base::equalFold(k, "Content-Type")) hasType = true;
    out += k + ": " + v + "\r\n";
  }
  // 1xx, 204 and 304 answers carry no body, so they get no framing headers at all.
  bool noBody = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (!noBody) {
    // The default Content-Type goes only on fixed bodies that are not empty; streamed answers and
    // empty bodies get none.
    if (!hasType && bodyLen && *bodyLen > 0 && !r.bodyReader) out += "Content-Type: text/plain; charset=utf-8\r\n";
    if (bodyLen) {
      out += fmt::format("Content-Length: {}\r\n", *bodyLen);
    } else if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

// Accept callbacks and connection threads hold the Impl through shared_from_this, so it stays
// alive while any of them runs.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  enum class State { busy, idle, upgraded };
  // One entry per connection. The thread sets finished without the lock (hence atomic), so spawn
  // can reap and join finished threads.
  struct Entry {
    std::shared_ptr<Conn> conn;
    State state = State::idle;  // until a request arrives
    std::atomic<bool> finished{false};
    std::thread thread;
  };
  struct Route {
    std::string method, path;
    Handler h;
    bool streaming = false;
  };

  ServerOptions opts;
  tlspin::ContextPtr tls;
  std::vector<Route> routes;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> retryTimer;
  tcp::endpoint bound;
  std::atomic<uint64_t> accepted{0};

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // Starts true so that stop without listen does not wait; listen sets it false before the accept
  // loop begins.
  bool acceptEnded = true;
  std::list<std::shared_ptr<Entry>> conns;

  // Each completion either re-arms the accept or ends the loop through endAccept, which is what
  // stop waits for.
  void acceptNext() {
    auto self = shared_from_this();
    acceptor->async_accept([self](error_code ec, tcp::socket s) {
      if (ec) {
        bool stop;
        {
          std::lock_guard lk(self->mu);
          stop = self->stopping || !self->acceptor->is_open();
        }
        // operation_aborted is what closing the acceptor from stop produces.
        if (stop || ec == asio::error::operation_aborted) {
          self->endAccept();
          return;
        }
        // Out of descriptors and the like: try again shortly.
        self->retryTimer->expires_after(std::chrono::milliseconds(50));
        // stop cancels this timer, so a pending retry also ends the loop instead of accepting
        // again.
        self->retryTimer->async_wait([self](error_code tec) {
          if (tec) {
            self->endAccept();
            return;
          }
          self->acceptNext();
        });
        return;
      }
      self->spawn(std::move(s));
      self->acceptNext();
    });
  }

  void endAccept() {
    {
      std::lock_guard lk(mu);
      acceptEnded = true;
    }
    cv.notify_all();
  }

  // The count grows even for connections closed at once because the server is stopping.
  void spawn(tcp::socket s) {
    accepted++;
    auto e = std::make_shared<Entry>();
    e->conn = Conn::accepted(std::move(s), tls);
    std::vector<std::shared_ptr<Entry>> done;
    {
      std::lock_guard lk(mu);
      // stop has already taken or is about to take the list, so an entry added now might never be
      // joined; the connection is closed instead.
      if (stopping) {
        e->conn->close();
        return;
      }
      // Reaping finished entries on each accept keeps the list from growing; their threads are
      // joined after the lock is released.
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->finished) {
          done.push_back(*it);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      conns.push_back(e);
      auto self = shared_from_this();
      e->thread = std::thread([self, e] {
        self->serve(*e);
        // The connection is closed before finished is set, so a reaped entry never holds an open
        // connection.
        e->conn->close();
        e->finished = true;
      });
    }
    for (auto& d : done) {
      if (d->thread.joinable()) d->thread.join();
    }
  }

  // Moves the connection to state; false when the server is stopping.
  bool setState(Entry& e, State s) {
    std::lock_guard lk(mu);
    // Only the move to idle is refused, so a kept-alive connection ends before waiting for another
    // request, while busy and upgraded are always recorded.
    if (stopping && s == State::idle) return false;
    e.state = s;
    return true;
  }

  // The route of method and path: the longest matching path. pathMatched
  // and allow tell of routes with other methods.
  const Route* match(std::string_view method, std::string_view path, bool* pathMatched = nullptr,
                     std::string* allow = nullptr) const {
    const Route* best = nullptr;
    for (const Route& r : routes) {
      // A path ending in "/" matches by prefix. With routes "/api/" and "/api/x", the path
      // "/api/x" matches both, and the longer one wins; on equal lengths the route added first
      // stays.
      bool m = base::endsWith(r.path, "/") ? base::startsWith(path, r.path) : path == r.path;
      if (!m) continue;
      // An empty route method takes any method. A route that matches the path with another method
      // adds to allow (e.g. "POST, PUT") but is not chosen.
      if (!r.method.empty() && r.method != method) {
        if (pathMatched) *pathMatched = true;
        if (allow) {
          if (!allow->empty()) *allow += ", ";
          *allow += r.method;
        }
        continue;
      }
      if (!best || r.path.size() > best->path.size()) best = &r;
    }
    return best;
  }

  Response dispatch(const ServerRequest& req) {
    bool pathMatched = false;
    std::string allow;
    const Route* best = match(req.method, req.path, &pathMatched, &allow);
    if (!best) {
      if (pathMatched) {
        // The answer is 405 only when no route for any method matched; a matching route on a
        // shorter path still serves the request.
        Response r = Response::text(405, "Method Not Allowed\n");
        r.header.set("Allow", allow);
        return r;
      }
      return Response::text(404, "404 page not found\n");
    }
    // An exception from a handler is logged and becomes a 500; the connection carries on as usual.
    try {
      return best->h(req);
    } catch (const std::exception& ex) {
      opts.log("http: handler for {} {} failed: {}", req.method, req.path, ex.what());
    } catch (...) {
      opts.log("http: handler for {} {} failed", req.method, req.path);
    }
    return Response::text(500, "Internal Server Error\n");
  }

  void serve(Entry& e) {
    Conn& c = *e.conn;
    base::Context bg = base::Context::background();
    // A failed handshake ends the connection without any answer.
    if (tls && !c.handshakeServer(bg.withTimeout(opts.readTimeout))) return;
    for (;;) {
      // The connection is idle while it waits for headers, so stop can close it.
      if (!setState(e, State::idle)) return;
      RequestParser p;
      p.header_limit(1u << 20);
      // The limit of the body applies once the route is known: a streaming
      // handler takes bodies of any length.
      p.body_limit(boost::none);
      // The idle timeout covers the whole wait for the headers, including their arrival.
      auto st = c.readHeader(p, bg.withTimeout(opts.idleTimeout));
      // The connection is busy from here, whether or not the headers arrived, so stop leaves it to
      // finish.
      setState(e, State::busy);
      bool streaming = false;
      if (st) {
        std::string_view target(p.get().target().data(), p.get().target().size());
        // The route is looked up before the body is read, because only the route says whether the
        // body is read now or by the handler.
        const Route* r = match(std::string_view(p.get().method_string().data(), p.get().method_string().size()),
                               target.substr(0, target.find('?')));
        streaming = r && r->streaming;
        if (!streaming) {
          // A declared Content-Length over the limit is refused before any body byte is read; a
          // chunked body is bounded by the parser's limit during readBody.
          if (auto len = p.content_length(); len && *len > opts.maxBodyBytes) {
            st = base::fail("body too large");
          } else {
            p.body_limit(opts.maxBodyBytes);
          }
        }
      }
      if (st && !streaming) st = c.readBody(p, bg.withTimeout(opts.readTimeout));
      if (!st) {
        const base::Error& err = st.error();
        // Silence when nothing arrived, or on end of stream, closing, a timeout or a socket error.
        // Only a request that was received but is malformed or too large gets an answer.
        if (!p.got_some() || err.is("eof") || err.is("closed") || err.is("context") || err.sysErrno()) return;
        // The status depends on the exact error texts "body too large" and "header too large";
        // anything else is 400.
        int code = err.message() == "body too large" ? 413 : err.message() == "header too large" ? 431 : 400;
        Response r = Response::text(code, code == 413 ? "http: request body too large\n"
                                                      : fmt::format("{} {}\n", code, statusText(code)));
        if (!c.writeAll(responseHead(r, r.body.size(), false) + r.body, bg.withTimeout(opts.readTimeout))) return;
        // Closing with the rest of the request unread would reset the
        // connection and the client could lose the answer: what is still
        // coming is read and dropped first, for a short while.
        base::Context linger = bg.withTimeout(std::chrono::seconds(2));
        std::vector<uint8_t> sink(64 * 1024);
        // Draining stops at 64 MiB, at the 2-second limit, or when a read fails or gives nothing.
        for (size_t total = 0; total < (size_t{64} << 20);) {
          auto n = c.readSome(sink, linger);
          if (!n || *n == 0) break;
          total += *n;
        }
        return;
      }
      ServerRequest req;
      // Read before p is moved or released below.
      bool keep = p.get().keep_alive();
      bool http11 = p.get().version() >= 11;
      std::shared_ptr<detail::RequestBodyParser> bodyParser;
      if (streaming) {
        const auto& msg = p.get();
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.header = detail::headerOf(msg);
        // The interim 100 answer is only for HTTP/1.1 clients.
        bool expectContinue = base::equalFold(base::trimSpace(req.header.get("Expect")), "100-continue") && http11;
        // The parser moves into a shared_ptr so the body reader and the check after the handler
        // share it.
        bodyParser = std::make_shared<detail::RequestBodyParser>(std::move(p));
        bodyParser->body_limit(boost::none);
        auto conn = e.conn;
        auto timeout = opts.readTimeout;
        req.bodyReader = [conn, bodyParser, expectContinue, timeout,
                          asked = false](std::span<uint8_t> buf) mutable -> base::Result<size_t> {
          base::Context rctx = base::Context::background().withTimeout(timeout);
          // 100 Continue goes out once, on the first read, and only while body bytes are still
          // due; a handler that never reads never sends it.
          if (expectContinue && !asked && !bodyParser->is_done()) {
            asked = true;
            if (auto st = conn->writeAll("HTTP/1.1 100 Continue\r\n\r\n", rctx); !st) return std::unexpected(st.error());
          }
          return conn->readBodySome(*bodyParser, buf, rctx);
        };
      } else {
        auto msg = p.release();
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.header = detail::headerOf(msg);
        req.body = std::move(msg.body());
      }
      // "/a?x=1" gives path "/a" and query "x=1"; without "?" the path is the whole target and the
      // query stays empty.
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      req.remoteAddr = c.peer();
      req.tls = c.tls();

      Response resp = dispatch(req);
      if (resp.onUpgrade) {
        std::string h = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
                        resp.upgradeProtocol + "\r\n";
        for (const auto& [k, v] : resp.header.fields()) {
          if (base::equalFold(k, "Connection") || base::equalFold(k, "Upgrade")) continue;
          h += k + ": " + v + "\r\n";
        }
        h += "\r\n";
        // The protocol and headers are written into the head as they are, so an invalid value ends
        // the connection without any answer rather than sending a malformed head.
        if (!detail::checkHeader(resp.header) || !detail::validFieldValue(resp.upgradeProtocol)) {
          opts.log("http: handler for {} {} returned an invalid header", req.method, req.path);
          return;
        }
        if (!c.writeAll(h, bg.withTimeout(opts.readTimeout))) return;
        {
          std::lock_guard lk(mu);
          // stop may have begun after the 101 was written; then onUpgrade is not called and the
          // thread closes the connection.
          if (stopping) return;
          e.state = State::upgraded;
        }
        // onUpgrade runs on this connection's thread, and the thread closes the connection once
        // serve returns, so the stream works only while fn runs.
        resp.onUpgrade(std::make_unique<detail::ConnStream>(e.conn));
        return;
      }
      if (auto hs = detail::checkHeader(resp.header); !hs) {
        opts.log("http: handler for {} {} returned an invalid header: {}", req.method, req.path,
                 hs.error().message());
        resp = Response::text(500, "Internal Server Error\n");
      }
      {
        std::lock_guard lk(mu);
        // A request finishing during stop is answered with "Connection: close".
        if (stopping) keep = false;
      }
      // A request body the handler left unread cannot be skipped safely.
      if (bodyParser && !bodyParser->is_done()) keep = false;
      if (resp.bodyReader) {
        if (!writeStreamed(c, req, resp, keep, http11)) return;
        if (!keep) return;
        continue;
      }
      std::string head = responseHead(resp, resp.body.size(), keep);
      // A HEAD request gets the head with the body's Content-Length, but not the body.
      std::string_view body = req.method == "HEAD" ? std::string_view() : std::string_view(resp.body);
      if (!c.writeAll(head, body, bg.withTimeout(opts.readTimeout))) return;
      if (!keep) return;
    }
  }

  // Sends an answer whose body comes from its bodyReader: with its length
  // when known, else in chunks (HTTP/1.1) or up to the connection's end.
  // False when the connection has to end.
  bool writeStreamed(Conn& c, const ServerRequest& req, Response& resp, bool& keep, bool http11) {
    base::Context bg = base::Context::background();
    bool noBody = resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200) ||
                  req.method == "HEAD";
    std::optional<uint64_t> len;
    if (resp.contentLength >= 0) len = static_cast<uint64_t>(resp.contentLength);
    // A length wins; without one, HTTP/1.1 uses chunks, while HTTP/1.0 gets the raw body and the
    // connection ends it.
    bool chunked = !len && !noBody && http11;
    if (!len && !noBody && !http11) keep = false;
    if (!c.writeAll(responseHead(resp, len, keep, chunked), bg.withTimeout(opts.readTimeout))) return false;
    if (noBody) return true;
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t sent = 0;
    for (;;) {
      auto n = resp.bodyReader(buf);
      if (!n) {
        opts.log("http: answer to {} {} cut short: {}", req.method, req.path, n.error().message());
        return false;  // the client sees the answer end early
      }
      if (*n == 0) break;
      std::string_view part(reinterpret_cast<const char*>(buf.data()), *n);
      // A reader giving more bytes than the declared length ends the connection rather than send
      // the excess.
      if (len && sent + *n > *len) return false;
      sent += *n;
      // A chunk's closing line goes out with the next chunk's size.
      std::string frame = chunked ? fmt::format("{}{:x}\r\n", sent == *n ? "" : "\r\n", *n) : "";
      if (!c.writeAll(frame, part, bg.withTimeout(opts.readTimeout))) return false;
    }
    // A body shorter than the Content-Length it declared also ends the connection.
    if (len && sent != *len) return false;
    if (chunked && !c.writeAll(sent > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n", bg.withTimeout(opts.readTimeout))) {
      return false;
    }
    return true;
  }
};

// make_shared is required because Impl uses shared_from_this.
Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>()) { impl_->opts = std::move(opts); }

Server::~Server() { stop(); }

// Routes are read without a lock by connection threads, hence the rule to add them before listen.
void Server::handle(std::string method, std::string path, Handler h) {
  impl_->routes.push_back(Impl::Route{std::move(method), std::move(path), std::move(h)});
}

void Server::handleStreaming(std::string method, std::string path, Handler h) {
  impl_->routes.push_back(Impl::Route{std::move(method), std::move(path), std::move(h), true});
}

base::Status Server::listen(const std::string& addr) {
  Impl& im = *impl_;
  // A server listens only once; a second call fails.
  if (im.acceptor) return base::fail("http: server is already listening");
  // If only one of the two PEM texts is set, serverContext fails on the missing one, so listen
  // reports an error rather than serving plain HTTP.
  if (!im.opts.certPem.empty() || !im.opts.keyPem.empty()) {
    auto ctx = serverContext(im.opts);
    if (!ctx) return std::unexpected(ctx.error());
    im.tls = *ctx;
  }
  auto ep = parseListenAddr(addr);
  if (!ep) return std::unexpected(ep.error());
  auto acc = std::make_unique<tcp::acceptor>(detail::ioContext());
  error_code ec;
  acc->open(ep->protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(*ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::failf("listen tcp {}: {}", addr, detail::errorText(ec));
  // The bound endpoint is read back, so that listening on port 0 reports the port actually chosen.
  im.bound = acc->local_endpoint(ec);
  im.acceptor = std::move(acc);
  im.retryTimer = std::make_unique<asio::steady_timer>(detail::ioContext());
  {
    std::lock_guard lk(im.mu);
    // Set before the accept loop is posted, so a stop that follows waits for the loop to end.
    im.acceptEnded = false;
  }
  auto self = impl_;
  asio::post(detail::ioContext(), [self] { self->acceptNext(); });
  return {};
}

std::string Server::addr() const {
  const auto& b = impl_->bound;
  std::string host = b.address().to_string();
  if (b.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(b.port());
}

uint16_t Server::port() const { return impl_->bound.port(); }

uint64_t Server::connectionsAccepted() const { return impl_->accepted; }

void Server::stop() {
  Impl& im = *impl_;
  std::list<std::shared_ptr<Impl::Entry>> conns;
  {
    std::lock_guard lk(im.mu);
    im.stopping = true;
    for (auto& e : im.conns) {
      if (e->state != Impl::State::busy) e->conn->close();
    }
  }
  if (im.acceptor) {
    auto self = impl_;
    // The acceptor and timer are closed through the io context rather than from this thread; their
    // pending callbacks then call endAccept.
    asio::post(detail::ioContext(), [self] {
      error_code ignored;
      self->acceptor->close(ignored);
      self->retryTimer->cancel();
    });
  }
  {
    std::unique_lock lk(im.mu);
    // Waiting for the accept loop first means no spawn can add an entry after the list is taken.
    im.cv.wait(lk, [&] { return im.acceptEnded; });
    conns.swap(im.conns);
  }
  // A second call to stop finds the list empty and returns once the accept loop is found ended.
  for (auto& e : conns) {
    if (e->thread.joinable()) e->thread.join();
  }
}

}  // namespace merivane::http
