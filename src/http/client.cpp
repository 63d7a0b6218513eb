/*
 * Sends HTTP/1.1 requests over connections pooled by scheme and host. send and open build the
 * head, take an idle connection or dial one, write the request and parse the answer. If a reused
 * connection fails before any streamed body was pulled and before any answer byte came back, they
 * retry once on a new connection. Keep-alive connections go back to the pool: send does this at
 * once, while open does it from the body reader after its last byte. upgrade always dials a new
 * connection and hands it over as a Stream on status 101. The pool lives in Impl, guarded by its
 * mutex, and connections are closed outside the lock.
 */
#include "http/client.h"

#include <deque>
#include <map>
#include <charconv>
#include <mutex>

#include "base/text.h"
#include "http/conn.h"
#include "http/wire.h"

namespace merivane::http {

using detail::Conn;
using detail::ResponseParser;

namespace {

using Clock = std::chrono::steady_clock;

// "Get", "Post": the method as the first word of an error.
std::string opName(std::string_view method) {
  // Example: "POST" becomes "Post"; only the rest is lowered, so the first character stays as
  // given.
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + base::toLower(method.substr(1));
}

// A caller's Host header wins over the URL's. Content-Length and Transfer-Encoding from the caller
// are dropped so bodyFraming alone decides framing. The head returned here has no closing blank
// line.
std::string head(std::string_view method, const URL& u, const Header& h) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, u.target());
  if (!h.has("Host")) out += "Host: " + u.hostHeader() + "\r\n";
  for (const auto& [k, v] : h.fields()) {
    if (base::equalFold(k, "Content-Length") || base::equalFold(k, "Transfer-Encoding")) continue;
    out += k + ": " + v + "\r\n";
  }
  return out;
}

Response responseOf(ResponseParser& p) {
  auto msg = p.release();
  Response r;
  r.status = static_cast<int>(msg.result_int());
  r.reason = std::string(msg.reason());
  r.header = detail::headerOf(msg);
  r.body = std::move(msg.body());
  return r;
}

// The head's framing lines for req's body, and the end of the head.
std::string bodyFraming(const Request& req, std::string_view method) {
  // Streamed body: Content-Length when contentLength is 0 or more, chunked when it is negative.
  // Buffered body: a GET with no body gets no length line, while a POST with no body gets
  // "Content-Length: 0".
  if (req.bodyReader) {
    if (req.contentLength >= 0) return fmt::format("Content-Length: {}\r\n\r\n", req.contentLength);
    return "Transfer-Encoding: chunked\r\n\r\n";
  }
  bool bodyless = method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
                  method == "TRACE";
  if (!req.body.empty() || !bodyless) return fmt::format("Content-Length: {}\r\n\r\n", req.body.size());
  return "\r\n";
}

// Sends the head and the body. pulled tells whether any of a streamed body
// was taken (the request can then not be sent again).
base::Status writeRequest(Conn& c, const std::string& wire, const Request& req, const base::Context& ctx,
                          bool& pulled) {
  // A buffered body goes out together with the head in one write.
  if (!req.bodyReader) return c.writeAll(wire, req.body, ctx);
  if (auto st = c.writeAll(wire, ctx); !st) return st;
  const bool chunked = req.contentLength < 0;
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t sent = 0;
  for (;;) {
    // Set before calling the reader, so even a reader that fails or yields nothing marks the
    // request as not resendable.
    pulled = true;
    auto n = req.bodyReader(buf);
    if (!n) return base::fail(base::Error::wrap("read the request body", n.error()));
    if (*n == 0) break;
    // Example: stated length 10, 8 bytes sent, 4 more read: 12 > 10, so the request stops before
    // those bytes go out.
    if (!chunked && sent + *n > static_cast<uint64_t>(req.contentLength)) {
      return base::fail("the request body is longer than its stated length");
    }
    // A chunk's closing line goes out with the next chunk's size.
    std::string frame = chunked ? fmt::format("{}{:x}\r\n", sent == 0 ? "" : "\r\n", *n) : "";
    sent += *n;
    if (auto st = c.writeAll(frame, std::string_view(reinterpret_cast<const char*>(buf.data()), *n), ctx); !st) {
      return st;
    }
  }
  if (!chunked && sent != static_cast<uint64_t>(req.contentLength)) {
    return base::failf("the request body ended after {} of {} bytes", sent, req.contentLength);
  }
  // Ends with "\r\n0\r\n\r\n" to close the last chunk's data, or just "0\r\n\r\n" when the stream
  // was empty.
  if (chunked) return c.writeAll(sent > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n", ctx);
  return {};
}

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  std::mutex mu;
  struct Idle {
    std::shared_ptr<Conn> conn;
    Clock::time_point since;
  };
  std::map<std::string, std::deque<Idle>> idle;

  tlspin::ContextPtr tlsFor(const URL& u) const {
    if (!u.tls()) return nullptr;
    return opts.tls ? opts.tls : tlspin::clientContext();
  }

  std::shared_ptr<Conn> takeIdle(const std::string& key) {
    std::vector<std::shared_ptr<Conn>> stale;
    std::shared_ptr<Conn> found;
    {
      std::lock_guard lk(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& q = it->second;
      while (!q.empty()) {
        Idle i = std::move(q.back());
        q.pop_back();
        // Expired or unusable entries are closed after unlocking. Entries older than the first
        // usable one stay queued.
        if (Clock::now() - i.since < opts.idleTimeout && i.conn->idleUsable()) {
          found = std::move(i.conn);
          break;
        }
        stale.push_back(std::move(i.conn));
      }
    }
    for (auto& c : stale) c->close();
    return found;
  }

  void putIdle(const std::string& key, std::shared_ptr<Conn> c) {
    std::shared_ptr<Conn> drop;
    {
      std::lock_guard lk(mu);
      auto& q = idle[key];
      q.push_back(Idle{std::move(c), Clock::now()});
      if (q.size() > opts.maxIdlePerHost) {
        drop = std::move(q.front().conn);
        q.pop_front();
      }
    }
    if (drop) drop->close();
  }

  // The error of a failed step: the caller's context, the time limit, or
  // the failure itself.
  base::Error stepError(base::Error e, const base::Context& ctx) const {
    // Only "context" errors are reworded. If the caller's context ended, its own error is
    // reported; otherwise the per-request limit from opts.timeout ran out.
    if (!e.is("context")) return e;
    if (ctx.done()) return base::Error(ctx.err()).withKind("context");
    return base::Error(fmt::format("request timed out after {}", base::formatDuration(opts.timeout)))
        .withKind("timeout");
  }

  base::Context limited(const base::Context& ctx) const {
    // A timeout of zero or less adds no limit, only a cancelable child.
    return opts.timeout.count() > 0 ? ctx.withTimeout(opts.timeout) : ctx.withCancel();
  }
};

// Impl is shared so body readers from open keep the pool reachable after the Client is gone.
Client::Client(ClientOptions opts) : impl_(std::make_shared<Impl>()) { impl_->opts = std::move(opts); }

Client::~Client() { closeIdle(); }

const ClientOptions& Client::options() const { return impl_->opts; }

// The map is swapped out under the lock and its connections are closed outside it.
void Client::closeIdle() {
  std::map<std::string, std::deque<Impl::Idle>> all;
  {
    std::lock_guard lk(impl_->mu);
    all.swap(impl_->idle);
  }
  for (auto& [k, q] : all) {
    for (auto& i : q) i.conn->close();
  }
}

base::Result<Response> Client::get(const std::string& url, const base::Context& ctx) {
  Request r;
  r.url = url;
  return send(r, ctx);
}

// A maxBodyBytes of 0 means the limit from the options.
base::Result<Response> Client::send(const Request& req, const base::Context& ctx) { return send(req, ctx, 0); }

base::Result<Response> Client::send(const Request& req, const base::Context& ctx, size_t maxBodyBytes) {
  return send(req, ctx, maxBodyBytes, std::string());
}

// room is storage the caller gives for the answer's body, reused as the parser's body buffer.
base::Result<Response> Client::send(const Request& req, const base::Context& ctx, size_t maxBodyBytes,
                                    std::string&& room) {
  Impl& im = *impl_;
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string op = fmt::format("{} {}", opName(method), base::quote(req.url));
  auto u = parseURL(req.url);
  if (!u) {
    // Errors whose text begins with "parse " are returned as they are; others get the op prefix,
    // such as Get "url".
    if (base::startsWith(u.error().message(), "parse ")) return std::unexpected(u.error());
    return base::wrapErr(op, u.error());
  }
  if (!detail::validToken(method)) return base::failf("net/http: invalid method {}", base::quote(method));
  if (auto st = detail::checkHeader(req.header); !st) return base::wrapErr(op, st.error());

  std::string wire = head(method, *u, req.header) + bodyFraming(req, method);

  const std::string key = fmt::format("{}://{}", u->scheme, u->hostHeader());
  // A request that asks for Connection: close never returns its connection to the pool.
  const bool wantClose = req.header.hasToken("Connection", "close");
  // One limited context spans both attempts, while stepError judges errors against the caller's
  // context.
  base::Context rctx = im.limited(ctx);
  auto failed = [&](base::Error e) { return base::wrapErr(op, im.stepError(std::move(e), ctx)); };

  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only the first attempt looks in the pool; the retry always dials.
    std::shared_ptr<Conn> conn = attempt == 0 ? im.takeIdle(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto d = Conn::dial(u->host, u->port, im.tlsFor(*u), rctx);
      if (!d) return failed(d.error());
      conn = std::move(*d);
    }
    // A reused connection that the server had already closed fails before
    // any byte of the answer: try once more on a new one.
    bool pulled = false;
    auto retryable = [&](const base::Error& e) {
      return reused && attempt == 0 && !rctx.done() && !e.is("context") && !pulled;
    };
    if (auto st = writeRequest(*conn, wire, req, rctx, pulled); !st) {
      conn->close();
      if (retryable(st.error())) continue;
      return failed(st.error());
    }
    ResponseParser p;
    p.header_limit(1u << 20);
    // The answer's body goes into the caller's room (init keeps it when it
    // is large enough for the stated length).
    p.get().body() = std::move(room);
    p.get().body().clear();
    const size_t bodyLimit = maxBodyBytes ? maxBodyBytes : im.opts.maxBodyBytes;
    p.body_limit(bodyLimit);
    if (method == "HEAD") p.skip(true);
    auto tooLarge = [&](const base::Error& e) {
      return e.message() == "body too large" ? base::Error(fmt::format("response body larger than {} bytes", bodyLimit))
                                             : e;
    };
    if (auto st = conn->readHeader(p, rctx); !st) {
      conn->close();
      // A header read is retried only if no byte of the answer arrived.
      if (retryable(st.error()) && !p.got_some()) continue;
      return failed(tooLarge(st.error()));
    }
    // Computed now for the direct path; the parser path recomputes it after reading the body.
    bool keep = p.get().keep_alive() && !p.need_eof() && !wantClose;
    std::string body;
    // A body of stated length on a plain connection goes from the socket
    // straight into the answer; otherwise the parser reads it.
    auto len = p.content_length_remaining();
    // The direct path needs an unfinished message and a direct connection. It also needs a stated,
    // unchunked length of which no byte is buffered yet. Example: Content-Length 1000 with nothing
    // buffered, so readExact reads 1000 bytes.
    if (!p.is_done() && conn->direct() && len && len == p.content_length() && !p.get().chunked()) {
      if (*len > bodyLimit) {  // the parser checks this too, with the header
        conn->close();
        return failed(base::Error(fmt::format("response body larger than {} bytes", bodyLimit)));
      }
      body = std::move(p.get().body());
      if (auto st = conn->readExact(body, static_cast<size_t>(*len), rctx); !st) {
        conn->close();
        return failed(st.error());
      }
    } else {
      if (auto st = conn->readBody(p, rctx); !st) {
        conn->close();
        return failed(tooLarge(st.error()));
      }
      keep = p.get().keep_alive() && !p.need_eof() && !wantClose;
      body = std::move(p.get().body());
    }
    Response resp = responseOf(p);
    // Replaces the empty body responseOf took from the parser with the one read above.
    resp.body = std::move(body);
    if (keep) {
      im.putIdle(key, std::move(conn));
    } else {
      conn->close();
    }
    return resp;
  }
  return failed(base::Error("connection lost"));  // not reached: the second attempt returns
}

namespace {

// The answer body of Client::open with its connection.
struct OpenBody {
  std::shared_ptr<Client::Impl> im;
  std::shared_ptr<Conn> conn;
  std::unique_ptr<detail::ResponseBodyParser> parser;
  std::string key, op;
  base::Context ctx = base::Context::background();
  base::Context rctx = base::Context::background();
  bool keep = false;
  bool done = false;
  std::mutex mu;

  ~OpenBody() {
    if (!done) conn->close();
  }
};

}  // namespace

base::Result<Response> Client::open(const Request& req, const base::Context& ctx) {
  Impl& im = *impl_;
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string op = fmt::format("{} {}", opName(method), base::quote(req.url));
  auto u = parseURL(req.url);
  if (!u) {
    if (base::startsWith(u.error().message(), "parse ")) return std::unexpected(u.error());
    return base::wrapErr(op, u.error());
  }
  if (!detail::validToken(method)) return base::failf("net/http: invalid method {}", base::quote(method));
  if (auto st = detail::checkHeader(req.header); !st) return base::wrapErr(op, st.error());
  std::string wire = head(method, *u, req.header) + bodyFraming(req, method);

  const std::string key = fmt::format("{}://{}", u->scheme, u->hostHeader());
  const bool wantClose = req.header.hasToken("Connection", "close");
  base::Context rctx = im.limited(ctx);
  auto failed = [&](base::Error e) { return base::wrapErr(op, im.stepError(std::move(e), ctx)); };

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Conn> conn = attempt == 0 ? im.takeIdle(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto d = Conn::dial(u->host, u->port, im.tlsFor(*u), rctx);
      if (!d) return failed(d.error());
      conn = std::move(*d);
    }
    bool pulled = false;
    auto retryable = [&](const base::Error& e) {
      return reused && attempt == 0 && !rctx.done() && !e.is("context") && !pulled;
    };
    if (auto st = writeRequest(*conn, wire, req, rctx, pulled); !st) {
      conn->close();
      if (retryable(st.error())) continue;
      return failed(st.error());
    }
    ResponseParser p;
    p.header_limit(1u << 20);
    p.body_limit(boost::none);  // the caller reads the body piece by piece
    if (method == "HEAD") p.skip(true);
    if (auto st = conn->readHeader(p, rctx); !st) {
      conn->close();
      if (retryable(st.error()) && !p.got_some()) continue;
      return failed(st.error());
    }
    Response r;
    const auto& msg = p.get();
    r.status = static_cast<int>(msg.result_int());
    r.reason = std::string(msg.reason());
    r.header = detail::headerOf(msg);
    // contentLength is set only when the whole trimmed header value parses as an integer. Example:
    // "123" sets 123, while "12a" or a missing header leaves it unset.
    if (!msg.chunked()) {
      int64_t n = 0;
      std::string cl(base::trimSpace(r.header.get("Content-Length")));
      auto res = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (!cl.empty() && res.ec == std::errc() && res.ptr == cl.data() + cl.size()) r.contentLength = n;
    }
    auto body = std::make_shared<OpenBody>();
    body->im = impl_;
    body->conn = conn;
    body->keep = msg.keep_alive() && !p.need_eof() && !wantClose;
    body->parser = std::make_unique<detail::ResponseBodyParser>(std::move(p));
    body->parser->body_limit(boost::none);
    body->key = key;
    body->op = op;
    body->ctx = ctx;
    body->rctx = rctx;
    // Each call returns some body bytes. At the end it pools or closes the connection and returns
    // 0, and every later call also returns 0. An error closes the connection and marks the body
    // done.
    r.bodyReader = [body](std::span<uint8_t> buf) -> base::Result<size_t> {
      std::lock_guard lk(body->mu);
      if (body->done) return size_t{0};
      if (!body->parser->is_done()) {
        auto n = body->conn->readBodySome(*body->parser, buf, body->rctx);
        if (!n) {
          body->conn->close();
          body->done = true;
          return base::wrapErr(body->op, body->im->stepError(n.error(), body->ctx));
        }
        if (*n > 0) return *n;
      }
      body->done = true;
      if (body->keep) {
        body->im->putIdle(body->key, body->conn);
      } else {
        body->conn->close();
      }
      return size_t{0};
    };
    return r;
  }
  return failed(base::Error("connection lost"));  // not reached: the second attempt returns
}

base::Result<std::unique_ptr<Stream>> Client::upgrade(const std::string& url, const std::string& protocol,
                                                      const Header& headers, const base::Context& ctx) {
  Impl& im = *impl_;
  const std::string op = fmt::format("Get {}", base::quote(url));
  auto u = parseURL(url);
  if (!u) {
    if (base::startsWith(u.error().message(), "parse ")) return std::unexpected(u.error());
    return base::wrapErr(op, u.error());
  }
  if (!detail::validToken(protocol)) return base::failf("invalid upgrade protocol {}", base::quote(protocol));
  Header h = headers;
  h.set("Connection", "Upgrade");
  h.set("Upgrade", protocol);
  if (auto st = detail::checkHeader(h); !st) return base::wrapErr(op, st.error());
  // The head ends here with the blank line; an upgrade request has no body.
  std::string wire = head("GET", *u, h) + "\r\n";

  base::Context rctx = im.limited(ctx);
  auto failed = [&](base::Error e) { return base::wrapErr(op, im.stepError(std::move(e), ctx)); };
  auto d = Conn::dial(u->host, u->port, im.tlsFor(*u), rctx);
  if (!d) return failed(d.error());
  std::shared_ptr<Conn> conn = std::move(*d);
  if (auto st = conn->writeAll(wire, rctx); !st) {
    conn->close();
    return failed(st.error());
  }
  ResponseParser p;
  p.header_limit(1u << 20);
  if (auto st = conn->readHeader(p, rctx); !st) {
    conn->close();
    return failed(st.error());
  }
  // On 101 the connection belongs to the stream and never enters the pool.
  if (p.get().result_int() == 101) {
    std::unique_ptr<Stream> s = std::make_unique<detail::ConnStream>(std::move(conn));
    return s;
  }
  // Not switched: report the status and the start of the answer.
  p.body_limit(64u << 10);
  (void)conn->readBody(p, rctx);
  conn->close();
  Response r;
  r.status = static_cast<int>(p.get().result_int());
  r.reason = std::string(p.get().reason());
  std::string body = p.get().body().substr(0, 500);
  return base::fail(base::Error(fmt::format("{}: {}", r.statusLine(), base::trimSpace(body)))
                        .withHttpStatus(r.status));
}

}  // namespace merivane::http
