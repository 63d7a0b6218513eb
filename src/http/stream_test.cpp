// Bodies that travel piece by piece: streaming handlers, request bodies of
// unknown length, answers read as they arrive, and what happens to the
// connection when a body is left unread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "http/client.h"
#include "http/server.h"

namespace merivane::http {
namespace {

using namespace std::chrono_literals;

BodyReader pieces(std::vector<std::string> parts) {
  auto left = std::make_shared<std::vector<std::string>>(std::move(parts));
  return [left](std::span<uint8_t> buf) -> base::Result<size_t> {
    if (left->empty()) return size_t{0};
    std::string p = left->front();
    left->erase(left->begin());
    size_t n = std::min(p.size(), buf.size());
    std::memcpy(buf.data(), p.data(), n);
    return n;
  };
}

std::string readAll(const BodyReader& r) {
  std::string s;
  std::vector<uint8_t> buf(7);  // small, so that pieces are split
  for (;;) {
    auto n = r(buf);
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) return s;
    s.append(buf.begin(), buf.begin() + *n);
  }
}

// A raw exchange: sends text, reads until the peer closes or 2 s pass.
std::string raw(const std::string& addr, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes the body with its framing; "/skip" reads none of it; "/len"
    // answers with a stated length.
    srv.handleStreaming("", "/echo", [](const ServerRequest& r) {
      std::string body;
      std::vector<uint8_t> buf(5);
      for (;;) {
        auto n = r.bodyReader(buf);
        if (!n) return Response::text(400, n.error().message());
        if (*n == 0) break;
        body.append(buf.begin(), buf.begin() + *n);
      }
      Response a;
      a.header.set("X-Framing", r.header.has("Content-Length") ? "length" : r.header.get("Transfer-Encoding"));
      a.bodyReader = pieces({body.substr(0, body.size() / 2), body.substr(body.size() / 2)});
      return a;
    });
    srv.handleStreaming("POST", "/skip", [](const ServerRequest&) { return Response::text(403, "no\n"); });
    srv.handleStreaming("", "/len", [](const ServerRequest&) {
      Response a;
      a.contentLength = 11;
      a.bodyReader = pieces({"hello", " world"});
      return a;
    });
    srv.handle("GET", "/odd", [](const ServerRequest&) { return Response::text(299, ""); });
    srv.handle("POST", "/whole", [](const ServerRequest& r) { return Response::text(200, r.body); });
    ASSERT_TRUE(srv.listen("127.0.0.1:0"));
    base = "http://" + srv.addr();
  }
  Server srv;
  Client client;
  std::string base;
};

TEST_F(StreamTest, RequestBodiesOfKnownAndUnknownLength) {
  for (int64_t len : {int64_t{-1}, int64_t{17}}) {
    SCOPED_TRACE(len);
    Request r;
    r.method = "PUT";
    r.url = base + "/echo";
    r.bodyReader = pieces({"seventeen", " bytes..", ""});
    r.contentLength = len;
    auto a = client.open(r, base::Context::background().withTimeout(10s));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header.get("X-Framing"), len < 0 ? "chunked" : "length");
    EXPECT_EQ(a->contentLength, -1);
    EXPECT_EQ(readAll(a->bodyReader), "seventeen bytes..");
  }
  // A body shorter than its stated length fails the request.
  Request r;
  r.method = "PUT";
  r.url = base + "/echo";
  r.bodyReader = pieces({"short"});
  r.contentLength = 10;
  auto a = client.send(r, base::Context::background().withTimeout(10s));
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message().find("the request body ended after 5 of 10 bytes"), std::string::npos);
  // Ordinary handlers take streamed bodies whole.
  r.url = base + "/whole";
  r.method = "POST";
  r.bodyReader = pieces({"a", "b", "c"});
  r.contentLength = -1;
  auto w = client.send(r, base::Context::background().withTimeout(10s));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->body, "abc");
}

TEST_F(StreamTest, AnswersKeepTheirLengthAndTheConnection) {
  Request r;
  r.url = base + "/len";
  for (int i = 0; i < 3; i++) {
    auto a = client.open(r, base::Context::background().withTimeout(10s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->contentLength, 11);
    EXPECT_EQ(readAll(a->bodyReader), "hello world");
  }
  EXPECT_EQ(srv.connectionsAccepted(), 1u);  // read to the end: reused
  {
    auto a = client.open(r, base::Context::background().withTimeout(10s));
    ASSERT_TRUE(a);
  }  // dropped unread: that connection is closed
  auto a = client.send(r, base::Context::background().withTimeout(10s));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "hello world");
  EXPECT_EQ(srv.connectionsAccepted(), 2u);

  r.method = "HEAD";
  auto h = client.open(r, base::Context::background().withTimeout(10s));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->contentLength, 11);
  EXPECT_EQ(readAll(h->bodyReader), "");
}

TEST_F(StreamTest, WireFraming) {
  // 100-continue before the body; a chunked answer.
  std::string got = raw(srv.addr(),
                        "PUT /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
                        "Connection: close\r\n\r\nabcd");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n")) << got;
  // An unread body ends the connection after the answer.
  got = raw(srv.addr(), "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden\r\n")) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  // Bodies above the server's limit: a streaming handler takes them, an
  // ordinary one gets 413 at once.
  got = raw(srv.addr(), "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\nabc");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden\r\n")) << got;
  got = raw(srv.addr(), "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\nabc");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  // HTTP/1.0: no chunks; the answer ends with the connection.
  got = raw(srv.addr(), "GET /echo HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
  // A status without a known reason keeps the space of the status line.
  got = raw(srv.addr(), "GET /odd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 299 \r\n")) << got;
}

}  // namespace
}  // namespace merivane::http
