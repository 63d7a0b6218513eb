// The merivane-relay-dev program itself: start-up line, answers on UDP,
// tickets checked against a secret file, exit on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "base/text.h"
#include "http/client.h"
#include "proto/relayaddr.h"
#include "relay/relay.h"
#include "relay/ticket.h"
#include "tlspin/tlspin.h"
#include "stun/stun.h"

namespace merivane::relay {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Bytes = std::vector<uint8_t>;

// A child process with its standard output on a pipe.
struct Child {
  // -1 means no child is left to reap; stop and the destructor check it.
  pid_t pid = -1;
  // Read end of the child's stdout pipe, closed in the destructor.
  FILE* out = nullptr;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // If pipe fails, this returns with pid -1 and out null, so line() then yields "".
  void start(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    pid_t pid = fork();
    if (pid == 0) {
      // In the child, the pipe's write end becomes stdout and both original descriptors are
      // closed. execv uses args[0] as a path with no PATH search, and exit status 127 marks a
      // failed exec.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (auto& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The parent must close its write end, or fgets would never see EOF after the child exits.
    close(fds[1]);
    this->pid = pid;
    out = fdopen(fds[0], "r");
  }
  // Blocks until a full line or EOF; a line is read up to 511 characters and loses its newline,
  // and EOF gives "".
  std::string line() {
    char buf[512];
    if (!out || !fgets(buf, sizeof buf, out)) {
      return "";
    }
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') {
      s.pop_back();
    }
    return s;
  }
  // Sends sig and returns the exit status.
  int stop(int sig) {
    // Returns the raw wait status, so 0 means a normal exit with code 0; pid becomes -1 so the
    // destructor does not signal again.
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Child() {
    if (pid > 0) {
      stop(SIGKILL);
    }
    if (out) {
      fclose(out);
    }
  }
};

std::filesystem::path tempDir() {
  // One directory per test process, keyed by pid and removed in TearDown.
  auto d = std::filesystem::temp_directory_path() / ("relay-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 5 s receive timeout makes a missing answer fail the test instead of blocking forever.
    timeval tv{5, 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  udp::endpoint startRelay(Child& c, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {RELAY_BINARY, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    c.start(args);
    std::string l = c.line();
    std::smatch m;
    std::regex re("^relay: listening on udp 127\\.0\\.0\\.1:([0-9]+)$");
    if (!std::regex_match(l, m, re)) {
      ADD_FAILURE() << "first line: " << l;
      return {};
    }
    return udp::endpoint(ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(m[1])));
  }
  // Sends one datagram and returns the first datagram received, whatever it is.
  Bytes exchange(const Bytes& b, const udp::endpoint& to) {
    sock.send_to(asio::buffer(b), to);
    // recv itself: asio's blocking receive would wait past SO_RCVTIMEO.
    Bytes buf(2048);
    ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) {
      ADD_FAILURE() << "no answer: " << std::strerror(errno);
      return {};
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  std::filesystem::path dir = tempDir();
  asio::io_context io;
  udp::socket sock{io, udp::endpoint(ip::make_address("127.0.0.1"), 0)};
};

TEST_F(ProcessTest, ServesAndStopsOnSignal) {
  // A fresh relay for each signal: STUN must report the test socket's own address, and a probe
  // must come back with its eight bytes unchanged under the answer type.
  for (int sig : {SIGTERM, SIGINT}) {
    Child c;
    udp::endpoint relay = startRelay(c);
    ASSERT_NE(relay.port(), 0);
    auto [req, tx] = stun::Request();
    auto resp = stun::ParseResponse(exchange(Bytes(req.begin(), req.end()), relay));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->mapped, sock.local_endpoint());
    EXPECT_EQ(exchange({kProbe, 1, 2, 3, 4, 5, 6, 7, 8}, relay), (Bytes{kProbeAnswer, 1, 2, 3, 4, 5, 6, 7, 8}));
    int status = c.stop(sig);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
  }
}

TEST_F(ProcessTest, TicketsFromTheSecretFile) {
  auto secret = dir / "secret";
  // 32 characters and a newline; the relay trims the newline, leaving a 32-byte secret.
  std::ofstream(secret) << "0123456789abcdef0123456789abcdef\n";
  const std::string key = std::string(43, 'A') + "=";  // the zero key in Base64

  Child mint;
  mint.start({RELAY_BINARY, "--ticket-secret-file", secret.string(), "--mint-ticket", key});
  std::string hex = mint.line();
  int status = 0;
  waitpid(mint.pid, &status, 0);
  mint.pid = -1;
  // 80 hex characters, so the minted ticket is 40 bytes.
  ASSERT_EQ(hex.size(), 80u) << hex;
  auto ticket = base::hexDecode(hex);
  ASSERT_TRUE(ticket.has_value());

  Child c;
  udp::endpoint relay = startRelay(c, {"--ticket-secret-file", secret.string()});
  ASSERT_NE(relay.port(), 0);
  // The ticket shown in full is not acknowledged; a hello that proves it is.
  auto hello = [](std::span<const uint8_t> tail) {
    // Layout: type byte, 32 key bytes, then the tail at offset 33.
    Bytes b(1 + 32 + tail.size(), 0);  // the zero key
    b[0] = kHello;
    std::copy(tail.begin(), tail.end(), b.begin() + 33);
    return b;
  };
  // This hello carries the full ticket and must get no reply: exchange returns the first datagram
  // to arrive, so an answer to it would be seen in place of the answer to the hello with the
  // proof.
  sock.send_to(asio::buffer(hello(*ticket)), relay);
  Ticket t;
  std::copy(ticket->begin(), ticket->end(), t.begin());
  auto proof = makeHelloProof(t, proto::Key(), 1);
  EXPECT_EQ(exchange(hello(proof), relay), Bytes{kHello}) << "the first answer is the good hello's";
  EXPECT_EQ(c.stop(SIGTERM), 0);
}

TEST_F(ProcessTest, TunnelOverHttps) {
  Child c;
  udp::endpoint relay = startRelay(c, {"--https", "127.0.0.1:0"});
  ASSERT_NE(relay.port(), 0);
  std::smatch m;
  std::string https = c.line();
  // After the UDP line come the HTTPS address and the two pin lines, in the order main prints
  // them.
  ASSERT_TRUE(std::regex_match(https, m, std::regex("^relay: listening on https (127\\.0\\.0\\.1:[0-9]+)$"))) << https;
  std::string url = "https://" + m[1].str() + "/relay-tunnel";
  std::string spki = c.line(), hex = c.line();
  ASSERT_TRUE(std::regex_match(spki, m, std::regex("^relay: certificate pin (sha256//.+)$"))) << spki;
  EXPECT_TRUE(tlspin::Valid(m[1].str()));
  ASSERT_TRUE(std::regex_match(hex, m, std::regex("^relay: certificate pin ([0-9a-f]{64})$"))) << hex;

  http::ClientOptions o;
  // m now holds the hex pin from the last match, and the client trusts only that certificate.
  o.tls = tlspin::makeClientContext(m[1].str());
  http::Client client(o);
  auto s = client.upgrade(url, "merivane-relay", {}, base::Context::background());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // A hello with key bytes 0x33 and no ticket; with no secret file the relay accepts it and
  // answers with a bare hello byte.
  Bytes hello(1 + 32, 0x33);
  hello[0] = kHello;
  ASSERT_TRUE(proto::WriteTunnelFrame(**s, hello).has_value());
  Bytes buf(64);
  auto f = proto::ReadTunnelFrame(**s, buf);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(Bytes(f->begin(), f->end()), Bytes{kHello});
  // Stopping with a tunnel open still ends cleanly.
  EXPECT_EQ(c.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace merivane::relay
