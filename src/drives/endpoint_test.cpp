// The local endpoint against a stand-in for the server's WebDAV service:
// what it refuses, how a forwarded request looks on the server, the 502 when
// the server is away, and bodies streamed both ways without being held.
#include "drives/endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace merivane::drives {
namespace {

using namespace std::chrono_literals;

// AddressSanitizer keeps freed memory in quarantine (256 MiB by default),
// so peak memory says nothing about streaming in that build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMemoryMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature rather than __SANITIZE_ADDRESS__, so both
// are checked before the memory bound below is trusted.
constexpr bool kPeakMemoryMeaningful = false;
#else
constexpr bool kPeakMemoryMeaningful = true;
#endif
#else
// A compiler with neither macro is taken to be building without the sanitizer.
constexpr bool kPeakMemoryMeaningful = true;
#endif

// Peak resident memory of this process, in KiB.
int64_t peakRSSKiB() {
  // Reads the Linux status file. A line such as "VmHWM:    51200 kB" yields 51200, because stoll
  // skips the leading blanks and stops at the space before "kB". Without the file or the line the
  // result is -1, and a difference taken from it means nothing.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// What one request looked like on arrival at the fake server. cond is the "If" header, and
// bodyBytes counts the request body as it was read.
struct Seen {
  std::string method, target, host, auth, dest, cond;
  uint64_t bodyBytes = 0;
};

// The server's WebDAV service: records what reaches it; "/base/dav/big"
// answers with kBig bytes of unknown length; "/base/dav/slow" sends a first
// piece and waits for the gate before the rest.
struct FakeServer {
  // 192 MiB, larger than the 64 MiB that peak memory may grow by in LongBodiesStreamBothWays.
  static constexpr uint64_t kBig = 192ull << 20;
  http::Server srv{[] {
    http::ServerOptions o;
    o.log = base::Logf::discard();
    return o;
  }()};
  std::mutex mu;
  std::condition_variable cv;
  Seen seen;
  // Guarded by mu and set by the test to release the second half of "/base/dav/slow".
  bool gateOpen = false;

  FakeServer() {
    // The handler is registered as streaming, so the request body comes through bodyReader in
    // pieces. It is drained and counted before the answer, so even a 256 MiB upload is never held
    // whole.
    srv.handleStreaming("", "/base/dav/", [this](const http::ServerRequest& r) {
      Seen s{r.method,         r.target, r.header.get("Host"), r.header.get("Authorization"),
             r.header.get("Destination"), r.header.get("If")};
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        auto n = r.bodyReader(buf);
        // A read error or 0 ends the count, so bodyBytes is whatever arrived.
        if (!n || *n == 0) break;
        s.bodyBytes += *n;
      }
      {
        std::lock_guard lk(mu);
        // The record is replaced whole under mu, because handlers run on server threads while the
        // test reads last().
        seen = s;
      }
      http::Response a;
      if (r.path == "/base/dav/big") {
        // The remaining count lives in a shared_ptr so that every call of the copied reader sees
        // it. No length is set, so the answer goes out with an unknown length.
        auto left = std::make_shared<uint64_t>(kBig);
        a.bodyReader = [left](std::span<uint8_t> b) -> base::Result<size_t> {
          // Each call fills min(left, buffer) bytes. Once left reaches 0 it returns 0, which ends
          // the body.
          size_t n = std::min<uint64_t>(*left, b.size());
          std::memset(b.data(), 'x', n);
          *left -= n;
          return n;
        };
        return a;
      }
      if (r.path == "/base/dav/slow") {
        auto step = std::make_shared<int>(0);
        // The first call bumps step to 1 and returns "first" at once. The second makes it 2, waits
        // for the gate and returns "rest". The third makes it 3 and returns 0.
        a.bodyReader = [this, step](std::span<uint8_t> b) -> base::Result<size_t> {
          if ((*step)++ == 0) {
            std::memcpy(b.data(), "first", 5);
            return size_t{5};
          }
          std::unique_lock lk(mu);
          // The predicate form returns after 20 s even if the gate never opens, so a failing test
          // cannot hang here.
          cv.wait_for(lk, 20s, [&] { return gateOpen; });
          if (*step == 2) {
            std::memcpy(b.data(), "rest", 4);
            return size_t{4};
          }
          return size_t{0};
        };
        return a;
      }
      // Any other path gets 201 for MOVE and 207 otherwise. The body is the received byte count,
      // so the test can check that an upload arrived whole.
      a.status = r.method == "MOVE" ? 201 : 207;
      a.body = std::to_string(s.bodyBytes);
      return a;
    });
    // Port 0 lets the system pick a free port; srv.addr() reports the one chosen.
    EXPECT_TRUE(srv.listen("127.0.0.1:0"));
  }
  Seen last() {
    std::lock_guard lk(mu);
    return seen;
  }
};

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lk(mu);
      // upURL and token are read under mu by the endpoint's source on its own threads, and the
      // tests change them while it runs.
      upURL = "http://" + up.srv.addr() + "/base/";
      token = "tok-1";
    }
    ep = std::make_unique<Endpoint>(
        [this] {
          std::lock_guard lk(mu);
          return Upstream{upURL, token};
        },
        base::Logf::discard());
    ASSERT_TRUE(ep->listen("127.0.0.1:0"));
    url = "http://" + ep->addr();
  }
  base::Result<http::Response> send(http::Request r) {
    // Tests give only a path; the endpoint's base URL goes in front.
    r.url = url + r.url;
    return client.send(r, base::Context::background());
  }

  // up is declared first, so it exists before SetUp reads its address. ep comes after mu, so the
  // endpoint is destroyed before the mutex its source locks.
  FakeServer up;
  std::mutex mu;
  std::string upURL, token;
  std::unique_ptr<Endpoint> ep;
  std::string url;
  http::Client client;
};

// Requests naming a non-loopback host, coming from a web page, using "..", or whose Destination
// leaves the host or /dav/ are answered by the endpoint itself. A path outside /dav/ is a 404.
TEST_F(EndpointTest, RefusesWhatIsNotForIt) {
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/dav/Finance/a.txt", {{"Host", "192.168.1.5:5005"}}, 403, "use http://127.0.0.1\n"},
      {"GET", "/dav/Finance/a.txt", {{"Host", "evil.example:5005"}}, 403, "use http://127.0.0.1\n"},
      {"GET", "/dav/Finance/a.txt", {{"Origin", "http://127.0.0.1:5005"}}, 403, "not for web pages\n"},
      {"PROPFIND", "/dav/", {{"Sec-Fetch-Site", "cross-site"}}, 403, "not for web pages\n"},
      {"GET", "/dav/Finance/../../api/v1/netmap", {}, 400, "bad path\n"},
      {"GET", "/dav/Finance/%2e%2E/x", {}, 400, "bad path\n"},
      {"MOVE", "/dav/Finance/a.txt", {{"Destination", "http://192.0.2.1/dav/Finance/b.txt"}}, 403,
       "destination on another host\n"},
      {"COPY", "/dav/Finance/a.txt", {{"Destination", "http://127.0.0.1:5005/api/v1/netmap"}}, 400,
       "bad destination\n"},
      {"COPY", "/dav/Finance/a.txt", {{"Destination", "http://localhost/dav/x/../../api"}}, 400,
       "bad destination\n"},
      {"GET", "/other", {}, 404, "404 page not found\n"},
      {"GET", "/dav", {}, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::Request r;
    r.method = c.method;
    r.url = c.path;
    for (const auto& [k, v] : c.header) r.header.set(k, v);
    auto a = send(r);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
  }
  // seen is still default-constructed, so an empty method proves no case reached the fake server.
  EXPECT_EQ(up.last().method, "");  // nothing reached the server

  http::Request root;
  root.url = "/";
  auto a = send(root);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 302);
  EXPECT_EQ(a->header.get("Location"), "/dav/");
}

TEST_F(EndpointTest, ForwardsWithTheDevicesCredentials) {
  // Both loopback names and the bracketed IPv6 form are accepted.
  for (const char* host : {"127.0.0.1:5005", "localhost:5005", "[::1]:5005"}) {
    SCOPED_TRACE(host);
    http::Request r;
    r.method = "MOVE";
    r.url = "/dav/Finance/a%20b.txt?x=1";
    r.header.set("Host", host);
    // The caller's own credentials must not pass; the server sees only the device token.
    r.header.set("Authorization", "Bearer someone-elses");
    r.header.set("Destination", "http://127.0.0.1:5005/dav/Finance/b.txt");
    r.header.set("Overwrite", "F");
    r.header.set("If", "<http://127.0.0.1:5005/dav/Finance/a%20b.txt> (<opaquelocktoken:1-2> [\"etag\"])");
    auto a = send(r);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 201);
    Seen s = up.last();
    EXPECT_EQ(s.method, "MOVE");
    // The escaping and query are kept as sent, and the upstream path "/base" is put in front.
    EXPECT_EQ(s.target, "/base/dav/Finance/a%20b.txt?x=1");
    EXPECT_EQ(s.host, up.srv.addr());
    EXPECT_EQ(s.auth, "Bearer tok-1");
    EXPECT_EQ(s.dest, "http://" + up.srv.addr() + "/base/dav/Finance/b.txt");
    // URLs inside the "If" header are rewritten like Destination.
    EXPECT_EQ(s.cond, "<http://" + up.srv.addr() + "/base/dav/Finance/a%20b.txt> (<opaquelocktoken:1-2> [\"etag\"])");
  }

  // A "#" is part of the name, not a fragment to drop.
  {
    // A raw socket is used because an HTTP client would drop "#ment" as a fragment before sending.
    // Here the "#" goes onto the wire.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ep->port());
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // With "Connection: close" the endpoint closes after answering, so the recv loop below ends.
    std::string req = "DELETE /dav/Finance/frag/#ment HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[512];
    // The answer is drained to the end, so the forward has finished before last() is read.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    // The "#" reaches the server escaped as %23, so it stays part of the name.
    EXPECT_EQ(up.last().target, "/base/dav/Finance/frag/%23ment");
  }

  // A new token (a key rotation) applies to the next request.
  {
    std::lock_guard lk(mu);
    token = "tok-2";
  }
  http::Request r;
  r.method = "PUT";
  r.url = "/dav/Finance/c.txt";
  r.body = "hello";
  auto a = send(r);
  ASSERT_TRUE(a);
  // The fake answers with the bytes it counted: "hello" is 5.
  EXPECT_EQ(a->body, "5");
  EXPECT_EQ(up.last().auth, "Bearer tok-2");
  EXPECT_EQ(up.last().bodyBytes, 5u);
}

TEST_F(EndpointTest, ServerAwayIs502) {
  {
    std::lock_guard lk(mu);
    // Nothing is expected to listen on loopback port 1, so connecting fails.
    upURL = "http://127.0.0.1:1/";
  }
  http::Request r;
  r.method = "PROPFIND";
  r.url = "/dav/Finance/";
  auto a = send(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
  EXPECT_TRUE(a->body.starts_with("can't reach the Merivane server: ")) << a->body;
  // The endpoint runs on.
  {
    std::lock_guard lk(mu);
    // This time there is no trailing slash, unlike the URL set in SetUp; both forms must lead to
    // the same paths.
    upURL = "http://" + up.srv.addr() + "/base";
  }
  a = send(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 207);
}

TEST_F(EndpointTest, AnswerPiecesPassOnAsTheyArrive) {
  http::Request r;
  r.url = url + "/dav/slow";
  // open returns once the headers arrive, leaving the body to be read piece by piece.
  auto a = client.open(r, base::Context::background().withTimeout(20s));
  ASSERT_TRUE(a) << a.error().message();
  std::vector<uint8_t> buf(64);
  // If the endpoint held the whole answer, this read would return "firstrest" only after the 20 s
  // wait, and the check would fail.
  auto n = a->bodyReader(buf);  // before the server sends the rest
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "first");
  {
    std::lock_guard lk(up.mu);
    up.gateOpen = true;
  }
  up.cv.notify_all();
  std::string rest;
  for (;;) {
    auto m = a->bodyReader(buf);
    ASSERT_TRUE(m);
    if (*m == 0) break;
    rest.append(buf.begin(), buf.begin() + *m);
  }
  EXPECT_EQ(rest, "rest");
}

// 256 MiB up twice and 192 MiB down: everything
// arrives, and the process's peak memory grows by far less than either.
TEST_F(EndpointTest, LongBodiesStreamBothWays) {
  // VmHWM is a high-water mark, so only new peaks above this figure count as growth.
  const int64_t before = peakRSSKiB();
  constexpr uint64_t kUp = 256ull << 20;
  // In chunks of unknown total, then with its length stated (far above the
  // limit of bodies taken whole).
  for (int64_t len : {int64_t{-1}, static_cast<int64_t>(kUp)}) {
    uint64_t left = kUp;
    http::Request r;
    r.method = "PUT";
    r.url = url + "/dav/Finance/endless.bin";
    r.contentLength = len;
    // The reader shares left by reference, and left is reset to kUp for each round.
    r.bodyReader = [&left](std::span<uint8_t> b) -> base::Result<size_t> {
      size_t n = std::min<uint64_t>(left, b.size());
      std::memset(b.data(), 'y', n);
      left -= n;
      return n;
    };
    auto a = client.send(r, base::Context::background().withTimeout(120s));
    ASSERT_TRUE(a) << a.error().message();
    // The fake's count, 268435456, proves all 256 MiB arrived.
    EXPECT_EQ(a->body, std::to_string(kUp));
    EXPECT_EQ(up.last().bodyBytes, kUp);
  }

  http::Request g;
  g.url = url + "/dav/big";
  auto d = client.open(g, base::Context::background().withTimeout(120s));
  ASSERT_TRUE(d);
  // The fake states no length, and the endpoint passes the answer on without inventing one.
  EXPECT_EQ(d->contentLength, -1);
  std::vector<uint8_t> buf(1 << 20);
  uint64_t got = 0;
  for (;;) {
    auto n = d->bodyReader(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, FakeServer::kBig);
  const int64_t grown = peakRSSKiB() - before;
  if (kPeakMemoryMeaningful) {
    // 64 × 1024 KiB is 64 MiB, well below both the 256 MiB sent and the 192 MiB received.
    EXPECT_LT(grown, 64 * 1024) << "peak memory grew by " << grown << " KiB";
  }
}

TEST(Endpoint, ServeDrivesLogsAndStopsWithItsContext) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::Logf log([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  // A port in use: logged, and the function returns at once.
  http::Server busy;
  // busy holds the port, so the listen inside serveDrives fails.
  ASSERT_TRUE(busy.listen("127.0.0.1:0"));
  // The failure is logged and serveDrives returns, so the call comes back on this thread.
  serveDrives(base::Context::background(), busy.addr(), [] { return Upstream{}; }, log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("drives: listen tcp " + busy.addr())) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" (shared folders won't be available as drives)")) << lines[0];

  auto ctx = base::Context::background().withCancel();
  std::thread t([&] { serveDrives(ctx, "127.0.0.1:0", [] { return Upstream{}; }, log); });
  // The loop polls for up to 200 × 10 ms, two seconds, for the startup line.
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lk(mu);
      if (lines.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Cancelling the context is what ends serveDrives, so the join can return.
  ctx.cancel();
  t.join();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("drives: shared folders at http://127.0.0.1:")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("/dav/<share>")) << lines[1];
  // The logged address carries the port actually bound, not the 0 asked for.
  EXPECT_EQ(lines[1].find(":0/"), std::string::npos) << lines[1];
}

TEST(Endpoint, HostsAndPaths) {
  EXPECT_EQ(hostOnly("127.0.0.1:5005"), "127.0.0.1");
  // hostOnly strips the brackets and port, and it lowercases the name.
  EXPECT_EQ(hostOnly("[::1]:5005"), "::1");
  EXPECT_EQ(hostOnly("LOCALHOST"), "localhost");
  // An unbracketed "::1" is not split at a colon.
  EXPECT_EQ(hostOnly("::1"), "::1");
  EXPECT_TRUE(hasDotDot("/dav/a/../b"));
  EXPECT_TRUE(hasDotDot("/dav/a/%2e%2e"));
  // Only a whole segment equal to ".." counts, so "a..b" and "..c" pass.
  EXPECT_FALSE(hasDotDot("/dav/a..b/..c/"));
}

}  // namespace
}  // namespace merivane::drives
