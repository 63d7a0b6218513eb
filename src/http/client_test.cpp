/*
 * Runs the HTTP client against the project's own Server, over plain TCP and TLS, and against a
 * hand-written raw-socket server for connection reuse. The fixture makes one self-signed
 * certificate for the whole suite, and start() builds a fresh server with a fixed set of routes
 * for each test. Most checks go through connectionsAccepted() and the exact text of the client's
 * errors. Gate lets a test hold the /slow handler inside a request, wait until it is there, and
 * then let it finish. That is how time limits, cancellation and graceful stop are exercised.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http/server.h"
#include "tlspin/tlspin.h"

namespace merivane::http {
namespace {

using base::Context;
using namespace std::chrono_literals;

// A latch a handler waits on until the test opens it.
struct Gate {
  // mu guards entered and open; cv wakes both the handler waiting to be released and the test
  // waiting for the handler to arrive.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void wait() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    // The wait is capped at 20 seconds, so a test that never calls release() still lets the
    // handler thread finish. Once open is set it stays set, so a released Gate no longer blocks
    // anyone.
    cv.wait_for(lk, 20s, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock lk(mu);
    // Has no time limit; it returns as soon as some handler has called wait(), even if that
    // handler was released long ago.
    cv.wait(lk, [&] { return entered; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = tlspin::makeSelfSigned({"localhost", "127.0.0.1", "::1"});
    ASSERT_TRUE(c);
    // Kept on the heap behind a static pointer that TearDownTestSuite frees, because the tests
    // read its PEMs and pins.
    cert = new tlspin::SelfSigned(*c);
  }
  static void TearDownTestSuite() {
    delete cert;
    cert = nullptr;
  }

  // A server with the test routes; TLS with the self-signed certificate.
  std::unique_ptr<Server> start(bool tls, std::function<void(SSL_CTX*)> tlsSetup = {},
                                std::string addr = "127.0.0.1:0") {
    ServerOptions o;
    if (tls) {
      o.certPem = cert->certPem;
      o.keyPem = cert->keyPem;
      o.tlsSetup = std::move(tlsSetup);
    }
    // A 1000-byte request body limit, so the 2000-byte POST in ServerRoutingAndLimits is answered
    // with 413.
    o.maxBodyBytes = 1000;
    auto s = std::make_unique<Server>(o);
    s->handle("GET", "/hello", [](const ServerRequest&) { return Response::text(200, "hello"); });
    s->handle("POST", "/echo", [](const ServerRequest& r) {
      Response resp = Response::text(201, r.body);
      // Echoes X-Test and the Content-Length the server received, joined by "|". For the 7-byte
      // "payload" this gives "yes|7".
      resp.header.set("X-Got", r.header.get("X-Test") + "|" + r.header.get("Content-Length"));
      return resp;
    });
    // A 100-byte answer, measured against the client limits of 10, 50 and 100 bytes in the Errors
    // test.
    s->handle("GET", "/big", [](const ServerRequest&) { return Response::text(200, std::string(100, 'x')); });
    // Captures this, so the handler blocks on the Gate of the running test until that test
    // releases it.
    s->handle("GET", "/slow", [this](const ServerRequest&) {
      gate.wait();
      return Response::text(200, "late");
    });
    // A prefix route. r.path carries no query string: "/files/a/b?x=1" comes back as
    // "files:/files/a/b".
    s->handle("GET", "/files/", [](const ServerRequest& r) { return Response::text(200, "files:" + r.path); });
    s->handle("GET", "/tunnel", [](const ServerRequest& r) {
      // Any other protocol is refused with a normal answer. The client reports it as "403
      // Forbidden: not allowed", without the trailing newline.
      if (r.upgradeProtocol() != "merivane-relay") return Response::text(403, "not allowed\n");
      std::string auth = r.header.get("Authorization");
      return Response::switchProtocols("merivane-relay", [auth](std::unique_ptr<Stream> s) {
        // Greets at once (the client may get it together with the 101), then
        // echoes what arrives until the client closes.
        if (!s->write(auth + "|")) return;
        uint8_t buf[256];
        for (;;) {
          auto n = s->read(buf);
          if (!n) return;
          if (!s->write("echo:" + std::string(reinterpret_cast<char*>(buf), *n))) return;
        }
      });
    });
    // Port 0 lets the system pick a free port; s->addr() then reports the real address used to
    // build URLs.
    if (auto st = s->listen(addr); !st) {
      ADD_FAILURE() << st.error().message();
      return nullptr;
    }
    return s;
  }

  std::string url(const Server& s, bool tls, const std::string& path) {
    return (tls ? "https://" : "http://") + s.addr() + path;
  }

  // Gives a client its own TLS context built from a comma-separated pin list. An empty list gives
  // ordinary certificate verification, which fails against the self-signed certificate.
  static ClientOptions pinned(std::string pins) {
    ClientOptions o;
    o.tls = tlspin::makeClientContext(pins);
    return o;
  }

  static inline tlspin::SelfSigned* cert = nullptr;
  // One Gate per test, since gtest builds a new fixture object for each test.
  Gate gate;
};

TEST_F(HttpTest, CertificateCheck) {
  auto srv = start(true);
  ASSERT_TRUE(srv);
  auto other = tlspin::makeSelfSigned();
  ASSERT_TRUE(other);
  const std::string wrongPinMsg =
      "the server's certificate (fingerprint " + cert->pins.hex +
      ") is not the one this device was set up with; if the server really changed its "
      "certificate, reinstall with the new fingerprint";
  struct Case {
    std::string name, pins;
    bool ok;
    std::string errSuffix;
  };
  const Case cases[] = {
      {"no pins", "", false, ": tls: failed to verify certificate: self-signed certificate"},
      {"hex pin", cert->pins.hex, true, ""},
      {"spki pin", cert->pins.spki, true, ""},
      {"one of several", other->pins.hex + "," + cert->pins.spki, true, ""},
      {"wrong pin", other->pins.hex, false, ": " + wrongPinMsg},
  };
  for (const auto& c : cases) {
    // A new client for each case, so no kept-alive connection from an earlier case skips the
    // handshake being tested.
    Client cl(pinned(c.pins));
    auto r = cl.get(url(*srv, true, "/hello"), Context::background());
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->body, "hello") << c.name;
    } else {
      EXPECT_EQ(r.error().message(), "Get \"" + url(*srv, true, "/hello") + "\"" + c.errSuffix) << c.name;
    }
  }

  // The process's shared configuration: normal check until pins are
  // installed, then the pinned certificate is accepted too.
  tlspin::resetClientContext();
  // Has no tls option, so each new connection uses the shared context as it is at dial time. That
  // is why Install takes effect for this same client.
  Client shared;
  EXPECT_FALSE(shared.get(url(*srv, true, "/hello"), Context::background()));
  ASSERT_TRUE(tlspin::Install(cert->pins.hex));
  auto r = shared.get(url(*srv, true, "/hello"), Context::background());
  EXPECT_TRUE(r) << r.error().message();
  tlspin::resetClientContext();
}

TEST_F(HttpTest, OldTLSRefused) {
  // The server accepts only TLS 1.1, with its security level lowered so old ciphers are allowed.
  auto srv = start(true, [](SSL_CTX* ctx) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  });
  ASSERT_TRUE(srv);
  // The server does speak TLS 1.1 to a client that allows it.
  tlspin::ContextPtr old(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_security_level(old.get(), 0);
  SSL_CTX_set_cipher_list(old.get(), "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(old.get(), TLS1_1_VERSION);
  ClientOptions lax;
  lax.tls = old;
  auto ok = Client(lax).get(url(*srv, true, "/hello"), Context::background());
  ASSERT_TRUE(ok) << ok.error().message();

  auto r = Client(pinned(cert->pins.hex)).get(url(*srv, true, "/hello"), Context::background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("protocol version"), std::string::npos) << r.error().message();
}

TEST_F(HttpTest, KeepAliveReusesOneConnection) {
  for (bool tls : {false, true}) {
    auto srv = start(tls);
    ASSERT_TRUE(srv);
    // The pinned context is passed for http too; it is only used when the URL is https.
    Client cl(pinned(cert->pins.hex));
    auto a = cl.get(url(*srv, tls, "/hello"), Context::background());
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "hello");
    EXPECT_EQ(a->header.get("content-type"), "text/plain; charset=utf-8");

    Request post;
    post.method = "POST";
    post.url = url(*srv, tls, "/echo");
    post.header.set("X-Test", "yes");
    post.body = "payload";
    auto b = cl.send(post, Context::background());
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->status, 201);
    EXPECT_EQ(b->statusLine(), "201 Created");
    EXPECT_EQ(b->body, "payload");
    EXPECT_EQ(b->header.get("X-Got"), "yes|7");
    // The GET and the POST used the same connection.
    EXPECT_EQ(srv->connectionsAccepted(), 1u) << (tls ? "https" : "http");

    // A request that asks to close is not followed by reuse.
    Request closing;
    closing.url = url(*srv, tls, "/hello");
    closing.header.set("Connection", "close");
    // The request that asks to close still reuses the first connection, so the count stays at 1
    // until the next GET dials a second one.
    ASSERT_TRUE(cl.send(closing, Context::background()));
    ASSERT_TRUE(cl.get(url(*srv, tls, "/hello"), Context::background()));
    EXPECT_EQ(srv->connectionsAccepted(), 2u);
  }
}

// Bodies of several MiB go out in one piece and come in through large reads,
// in both directions; one over the server's limit is refused.
TEST_F(HttpTest, LargeBodies) {
  for (bool tls : {false, true}) {
    ServerOptions o;
    if (tls) {
      o.certPem = cert->certPem;
      o.keyPem = cert->keyPem;
    }
    // The 4 MiB server limit admits the 3 MiB + 12345 byte body and refuses the 4 MiB + 1 byte
    // one.
    o.maxBodyBytes = 4 << 20;
    Server srv(o);
    srv.handle("POST", "/echo", [](const ServerRequest& r) { return Response::text(200, r.body); });
    ASSERT_TRUE(srv.listen("127.0.0.1:0"));
    Client cl(pinned(cert->pins.hex));
    std::string body((3 << 20) + 12345, '\0');
    // A varying byte pattern, so any dropped, repeated or misplaced piece makes the echo differ.
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 7919) >> 3);
    for (int round = 0; round < 2; round++) {  // the second on the kept connection
      auto r = cl.send(Request{"POST", url(srv, tls, "/echo"), {}, body}, Context::background());
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      // The comparison sits inside EXPECT_TRUE so a failure does not print both multi-MiB strings.
      EXPECT_TRUE(r->body == body) << (tls ? "https" : "http") << " round " << round;
    }
    EXPECT_EQ(srv.connectionsAccepted(), 1u);
    auto big = cl.send(Request{"POST", url(srv, tls, "/echo"), {}, std::string((4 << 20) + 1, 'x')},
                       Context::background());
    // The server answers and closes before the body is in: the client sees
    // the answer, or its write fails first.
    if (big) {
      EXPECT_EQ(big->status, 413);
    }
  }
}

// A server of raw sockets: answers the first request on each connection and
// keeps it open; the second request on a connection is read and answered by
// closing it, as a server that dropped the idle connection at that moment.
TEST_F(HttpTest, StaleReusedConnectionRetriedOnce) {
  // A loopback listener on a system-chosen port, whose number getsockname reads back into sa.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::atomic<int> accepted{0};
  // Read once when each connection is accepted, so a change only affects connections accepted
  // after it.
  std::atomic<bool> dropAll{false};
  std::thread srv([&] {
    std::vector<std::thread> conns;
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) break;
      accepted++;
      conns.emplace_back([fd, drop = dropAll.load()] {
        char buf[4096];
        // Reads until the blank line that ends a header; the requests here have no body.
        auto readRequest = [&] {
          std::string got;
          while (got.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            got.append(buf, static_cast<size_t>(n));
          }
          return true;
        };
        // The first request gets a 2-byte answer. The thread then reads the second request and
        // closes without answering it.
        if (readRequest() && !drop) {
          const char* resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)!::write(fd, resp, strlen(resp));
          (void)readRequest();
        }
        ::close(fd);
      });
    }
    for (auto& t : conns) t.join();
  });

  Client cl;
  // Requests 2 and 3 each find the kept connection dead after sending on it. The client then
  // retries once on a new connection, which answers.
  for (int i = 0; i < 3; ++i) {
    auto r = cl.get(base + "/x", Context::background());
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  // First: new connection. Second and third: the reused one fails without
  // an answer, and a new one serves.
  EXPECT_EQ(accepted.load(), 3);

  // A new connection that fails without an answer is not retried.
  cl.closeIdle();
  // From now on every new connection is closed right after its request is read, with no answer.
  dropAll = true;
  // A fresh client has nothing idle, so the request goes out on a new connection. That failure is
  // reported as is, here "EOF".
  auto r = Client().get(base + "/x", Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + base + "/x\": EOF");
  // Exactly one more accept, so no retry was made on the new connection.
  EXPECT_EQ(accepted.load(), 4);
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  // Shutting the listener down makes accept() fail, which ends the accept loop; the thread then
  // joins all connection threads.
  srv.join();
}

TEST_F(HttpTest, TimeLimitAndCancellation) {
  auto srv = start(false);
  ASSERT_TRUE(srv);
  const std::string u = url(*srv, false, "/slow");

  ClientOptions o;
  // The limit is written into the error text as "200ms".
  o.timeout = 200ms;
  auto r = Client(o).get(u, Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + u + "\": request timed out after 200ms");
  EXPECT_TRUE(r.error().is("timeout"));
  // Releasing the first handler lets stop() finish. The gate stays open afterward, so the next
  // part needs a Gate of its own.
  gate.release();
  srv->stop();

  Gate second;
  Server s2;
  s2.handle("GET", "/slow", [&](const ServerRequest&) {
    second.wait();
    return Response::text(200, "late");
  });
  ASSERT_TRUE(s2.listen("127.0.0.1:0"));
  Context ctx = Context::background().withCancel();
  // Cancels only once the handler is inside the request, so the cancellation hits a request in
  // progress, not one that has not started.
  std::thread canceller([&] {
    second.waitEntered();
    ctx.cancel();
  });
  auto c = Client().get(url(s2, false, "/slow"), ctx);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Get \"" + url(s2, false, "/slow") + "\": context canceled");
  second.release();

  // A context that has already ended stops the request before it starts.
  Context ended = Context::background().withCancel();
  // The context has ended before the request begins, so no connection should be made and the error
  // names the cancellation.
  ended.cancel();
  auto d = Client().get(url(s2, false, "/slow"), ended);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("context canceled"), std::string::npos);
}

TEST_F(HttpTest, Errors) {
  auto srv = start(false);
  ASSERT_TRUE(srv);
  // A port with nothing listening: bind one and close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  ClientOptions small;
  // A 10-byte answer limit, which the 100-byte /big answer exceeds.
  small.maxBodyBytes = 10;
  struct Case {
    std::string name;
    Request req;
    std::string err;
  };
  Request badHeader{"GET", url(*srv, false, "/hello"), {}, ""};
  // A CRLF inside a header value is rejected before anything is sent.
  badHeader.header.set("X-Evil", "a\r\nInjected: 1");
  const Case cases[] = {
      {"refused", Request{"GET", "http://" + closed + "/", {}, ""},
       "Get \"http://" + closed + "/\": connect " + closed + ": connection refused"},
      {"scheme", Request{"GET", "ftp://x/", {}, ""}, "Get \"ftp://x/\": unsupported protocol scheme \"ftp\""},
      {"header injection", badHeader,
       "Get \"" + badHeader.url + "\": net/http: invalid header field value for \"X-Evil\""},
      {"method", Request{"GE T", url(*srv, false, "/hello"), {}, ""}, "net/http: invalid method \"GE T\""},
      {"body limit", Request{"GET", url(*srv, false, "/big"), {}, ""},
       "Get \"" + url(*srv, false, "/big") + "\": response body larger than 10 bytes"},
  };
  Client cl(small);
  for (const auto& c : cases) {
    auto r = cl.send(c.req, Context::background());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
  // A request's own limit takes the place of the client's, either way.
  Request big{"GET", url(*srv, false, "/big"), {}, ""};
  auto r = cl.send(big, Context::background(), 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + big.url + "\": response body larger than 50 bytes");
  EXPECT_TRUE(cl.send(big, Context::background(), 100).has_value());
}

TEST_F(HttpTest, ServerRoutingAndLimits) {
  auto srv = start(false);
  ASSERT_TRUE(srv);
  Client cl;
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // HEAD is not routed to the GET handler: it gets 405 with an empty body.
  const Case cases[] = {
      {"GET", "/hello", 200, "hello"},
      {"GET", "/nope", 404, "404 page not found\n"},
      {"DELETE", "/hello", 405, "Method Not Allowed\n"},
      {"GET", "/files/a/b?x=1", 200, "files:/files/a/b"},
      {"HEAD", "/hello", 405, ""},
      {"POST", "/echo", 413, "http: request body too large\n"},
  };
  for (const auto& c : cases) {
    // Only the 413 case sends a body: 2000 bytes, against the server's 1000-byte limit.
    Request r{c.method, url(*srv, false, c.path), {}, c.status == 413 ? std::string(2000, 'x') : ""};
    auto resp = cl.send(r, Context::background());
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(resp->body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(HttpTest, GracefulStop) {
  auto srv = start(false);
  ASSERT_TRUE(srv);
  const std::string base = url(*srv, false, "");
  Client idle;
  // Leaves a kept-alive connection idle inside this client for the last check.
  ASSERT_TRUE(idle.get(base + "/hello", Context::background()));  // leaves an idle connection
  auto inFlight = std::async(std::launch::async, [&] { return Client().get(base + "/slow", Context::background()); });
  gate.waitEntered();
  auto stopped = std::async(std::launch::async, [&] { srv->stop(); });
  // stop waits for the request in progress, which still gets its answer.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  gate.release();
  auto r = inFlight.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "late");
  // An answer given while the server is stopping tells the client to close.
  EXPECT_EQ(r->header.get("Connection"), "close");
  stopped.get();
  EXPECT_FALSE(Client().get(base + "/hello", Context::background()));
  // The idle connection was closed: the client notices and fails to dial.
  auto again = idle.get(base + "/hello", Context::background());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("connection refused"), std::string::npos) << again.error().message();
}

TEST_F(HttpTest, Upgrade) {
  for (bool tls : {false, true}) {
    auto srv = start(tls);
    ASSERT_TRUE(srv);
    // Pins the SPKI form this time.
    Client cl(pinned(cert->pins.spki));
    Header h;
    h.set("Authorization", "Bearer tok");
    auto s = cl.upgrade(url(*srv, tls, "/tunnel"), "merivane-relay", h, Context::background());
    ASSERT_TRUE(s) << s.error().message();
    auto readN = [&](size_t n) {
      std::string out(n, '\0');
      auto st = (*s)->readFull(std::span(reinterpret_cast<uint8_t*>(out.data()), n), Context::background());
      EXPECT_TRUE(st) << (st ? "" : st.error().message());
      return out;
    };
    // 11 bytes: the Authorization value "Bearer tok" followed by "|".
    EXPECT_EQ(readN(11), "Bearer tok|");
    ASSERT_TRUE((*s)->write("hello"));
    EXPECT_EQ(readN(10), "echo:hello");
    std::string big(100000, 'z');
    ASSERT_TRUE((*s)->write(big.substr(0, 200)));
    // 205 = the 5 bytes of "echo:" plus the 200 bytes written.
    EXPECT_EQ(readN(205), "echo:" + big.substr(0, 200));

    // A read that waits is ended by its context, which closes the stream.
    Context ctx = Context::background().withCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      ctx.cancel();
    });
    uint8_t buf[16];
    auto n = (*s)->read(buf, ctx);
    canceller.join();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "context canceled");
    EXPECT_FALSE((*s)->write("more"));
    // Only the first upgrade has been made so far, on its own connection; the refused one comes
    // after this count.
    EXPECT_EQ(srv->connectionsAccepted(), 1u);

    // Another protocol: refused with the status and the answer's text.
    auto no = cl.upgrade(url(*srv, tls, "/tunnel"), "other", {}, Context::background());
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().message(), "403 Forbidden: not allowed");
    EXPECT_EQ(no.error().httpStatus(), 403);
    // Stops this server before the next pass of the loop starts one for the other scheme.
    srv->stop();
  }
}

TEST_F(HttpTest, IPv6Loopback) {
  ServerOptions o;
  Server srv(o);
  srv.handle("GET", "/hello", [](const ServerRequest& r) { return Response::text(200, r.header.get("Host")); });
  // Skipped on hosts without an IPv6 loopback.
  if (!srv.listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  auto r = Client().get("http://" + srv.addr() + "/hello", Context::background());
  ASSERT_TRUE(r) << r.error().message();
  // The Host header the client sent equals the server's address string, which holds the IPv6
  // address in brackets with its port.
  EXPECT_EQ(r->body, srv.addr());
}

}  // namespace
}  // namespace merivane::http
