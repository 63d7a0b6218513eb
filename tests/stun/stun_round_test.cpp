// A STUN round on a real UDP socket on loopback: against the development
// relay (which answers STUN on its UDP port), and against coturn's
// turnserver when it is installed. The client must learn the socket's own
// address as its public address and publish it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "magicsock/stunclient.h"

namespace merivane::magicsock {
namespace {

using namespace std::chrono_literals;

// A child process started from an argument list (no shell), stopped by its
// PID when the test ends.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  // stdoutToPipe: the child's standard output can be read with line();
  // otherwise it goes to logPath.
  bool start(std::vector<std::string> args, bool stdoutToPipe, const std::string& logPath = "/dev/null") {
    int fds[2] = {-1, -1};
    if (stdoutToPipe && pipe(fds) != 0) return false;
    pid_t p = fork();
    if (p < 0) return false;
    if (p == 0) {
      if (stdoutToPipe) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
      } else {
        FILE* f = std::fopen(logPath.c_str(), "w");
        if (f) {
          dup2(fileno(f), 1);
          dup2(fileno(f), 2);
        }
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    pid = p;
    if (stdoutToPipe) {
      close(fds[1]);
      out = fdopen(fds[0], "r");
    }
    return true;
  }
  std::string line() {
    char buf[512];
    if (!out || !fgets(buf, sizeof buf, out)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  bool running() {
    if (pid <= 0) return false;
    int st;
    return waitpid(pid, &st, WNOHANG) == 0;
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st;
      waitpid(pid, &st, 0);
      pid = -1;
    }
  }
  ~Child() {
    stop();
    if (out) fclose(out);
  }
};

// A UDP socket on 127.0.0.1 with a random port.
struct Socket {
  int fd = -1;
  uint16_t port = 0;
  Socket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  base::Status send(std::span<const uint8_t> b, const IPPort& to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port());
    sa.sin_addr.s_addr = htonl(to.addr().as4Uint());
    if (sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      return base::fail(base::sysError("send", errno));
    }
    return {};
  }
  // Hands every datagram that arrives within `wait` to the client, until
  // `done` holds.
  void pump(StunClient& c, std::chrono::milliseconds wait, const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) return;
      IPPort src(IPAddr::from4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
      if (stun::Is(std::span<const uint8_t>(buf, size_t(n)))) c.handleSTUN(std::span<const uint8_t>(buf, size_t(n)), src);
      if (done()) return;
    }
  }
};

struct Recorder {
  std::vector<std::vector<std::string>> published;
  std::vector<std::string> logs;
};

std::unique_ptr<StunClient> newClient(Socket& s, Recorder& r, std::vector<IPPort> relays) {
  StunClient::Env env;
  env.send = [&s](std::span<const uint8_t> b, const IPPort& to) { return s.send(b, to); };
  env.localPort = [&s] { return s.port; };
  env.relays = [relays] { return relays; };
  env.onEndpoints = [&r](const std::vector<std::string>& eps) { r.published.push_back(eps); };
  env.logf = base::Logf([&r](std::string_view l) { r.logs.emplace_back(l); });
  return std::make_unique<StunClient>(std::move(env));
}

// Whether target answered the latest round.
bool answered(StunClient& c, const IPPort& target) {
  auto seen = c.results();
  auto it = seen.find(target);
  return it != seen.end() && it->second.round == c.currentRound();
}

// Runs rounds until target answered one, a few times at most (a server
// that is still starting misses the first ones).
bool roundsUntilAnswered(Socket& s, StunClient& c, const IPPort& target) {
  for (int i = 0; i < 25; i++) {
    c.round();
    s.pump(c, 200ms, [&] { return answered(c, target); });
    if (answered(c, target)) return true;
  }
  return false;
}

TEST(StunRound, AgainstTheDevelopmentRelay) {
  Child relay;
  ASSERT_TRUE(relay.start({RELAY_BINARY, "--listen", "127.0.0.1:0"}, true));
  std::string first = relay.line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"(relay: listening on udp (127\.0\.0\.1:\d+))"))) << first;
  IPPort relayAddr = *proto::parseIPPort(m[1].str());

  Socket s;
  ASSERT_NE(s.port, 0);
  Recorder r;
  // The relay is both the STUN server and the first relay: two requests,
  // two answers.
  auto c = newClient(s, r, {relayAddr});
  c->setServer(relayAddr);
  ASSERT_TRUE(roundsUntilAnswered(s, *c, relayAddr));
  s.pump(*c, 200ms, [&] { return c->pendingRequests() == 0; });  // the second answer
  ASSERT_EQ(c->pendingRequests(), 0u);
  IPPort self(IPAddr::v4(127, 0, 0, 1), s.port);
  EXPECT_EQ(c->stunMapped(), self);
  auto seen = c->results();
  ASSERT_EQ(seen.count(relayAddr), 1u);
  EXPECT_EQ(seen[relayAddr].mapped, self);
  EXPECT_EQ(c->natType(), "");  // loopback says nothing about a NAT
  ASSERT_FALSE(r.published.empty());
  EXPECT_THAT(r.published.back(), ::testing::Contains(self.string()));
  EXPECT_THAT(r.logs, ::testing::Contains("magicsock: public address (STUN) is " + self.string()));
}

TEST(StunRound, AgainstCoturn) {
  const char* bin = "/usr/bin/turnserver";
  if (access(bin, X_OK) != 0) {
    GTEST_SKIP() << "coturn's turnserver is not installed (scripts/setup installs it)";
  }
  // A free port for the server: taken from a socket that is then closed.
  uint16_t port;
  {
    Socket probe;
    port = probe.port;
  }
  ASSERT_NE(port, 0);
  auto dir = std::filesystem::temp_directory_path() / ("stun-round-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Child server;
  ASSERT_TRUE(server.start({bin, "-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
                            "--stun-only", "--no-tls", "--no-dtls", "--no-cli", "--no-tcp", "--log-file=stdout",
                            "--simple-log", "--pidfile=" + (dir / "pid").string(), "--db=" + (dir / "db").string()},
                           false, (dir / "log.txt").string()));

  Socket s;
  Recorder r;
  auto c = newClient(s, r, {});
  IPPort serverAddr(IPAddr::v4(127, 0, 0, 1), port);
  c->setServer(serverAddr);
  bool ok = roundsUntilAnswered(s, *c, serverAddr);
  bool alive = server.running();
  server.stop();

  EXPECT_TRUE(alive) << "turnserver exited; see " << (dir / "log.txt").string();
  ASSERT_TRUE(ok) << "no answer from turnserver; see " << (dir / "log.txt").string();
  IPPort self(IPAddr::v4(127, 0, 0, 1), s.port);
  EXPECT_EQ(c->stunMapped(), self);
  EXPECT_EQ(c->results()[serverAddr].mapped, self);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace merivane::magicsock
