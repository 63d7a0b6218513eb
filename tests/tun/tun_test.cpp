// The TUN adapter end to end, inside a network namespace that the test
// creates and removes: creation, address and MTU set-up through ip, a UDP
// datagram from the system arriving on the filtered device's read side, and
// a packet built here and written with toOS reaching a system socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "agent/adapter.h"
#include "agent/tunwrap.h"
#include "platform/command.h"

namespace merivane::agent {
namespace {

using namespace std::chrono_literals;
using proto::IPAddr;

IPAddr ip(std::string_view s) { return *proto::parseIPAddr(s); }

platform::CommandResult run(std::vector<std::string> args) {
  return platform::systemRunner()->run(platform::Command{"ip", std::move(args), {}, 20s});
}

// Moves this thread (the test's only one so far) into a fresh namespace and
// back out again, deleting it.
class Netns {
 public:
  bool enter() {
    name_ = "mvtun" + std::to_string(::getpid());
    if (auto r = run({"netns", "add", name_}); r.err) {
      why_ = "ip netns add: " + r.err->message() + ": " + r.output;
      name_.clear();
      return false;
    }
    orig_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = orig_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) why_ = "setns failed";
    return ok;
  }
  ~Netns() {
    if (orig_ >= 0) {
      ::setns(orig_, CLONE_NEWNET);
      ::close(orig_);
    }
    if (!name_.empty()) run({"netns", "del", name_});
  }
  const std::string& why() const { return why_; }

 private:
  std::string name_, why_;
  int orig_ = -1;
};

struct NoResolver : meshResolver {
  bool handlePacket(std::span<const uint8_t>, std::vector<uint8_t>&) override { return false; }
  IPAddr address() const override { return ip("100.100.100.100"); }
};

TEST(TunAdapter, InANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  Netns ns;
  if (!ns.enter()) GTEST_SKIP() << ns.why();

  const std::string name = "mvtun0";
  const IPAddr self = ip("100.64.0.1"), peer = ip("100.64.0.2");
  const auto prefix = *proto::parseIPPrefix("100.64.0.0/10");
  const IPAddr self6 = ip("fd11:2233:4455::6440:1");
  const auto prefix6 = *proto::parseIPPrefix("fd11:2233:4455::/64");

  auto dev = createTUN(name);
  ASSERT_TRUE(dev) << dev.error().message();
  // Another MTU beforehand: set-up must still end with 1280.
  ASSERT_FALSE(run({"link", "set", "dev", name, "mtu", "1400"}).err);

  auto& runner = *platform::systemRunner();
  auto st = configureInterface(runner, name, self, prefix);
  ASSERT_TRUE(st) << st.error().message();
  auto st6 = configureInterface6(runner, name, self6, prefix6);
  ASSERT_TRUE(st6) << st6.error().message();
  // Running it again (a restart) leaves one address of each kind.
  ASSERT_TRUE(configureInterface(runner, name, self, prefix));
  ASSERT_TRUE(configureInterface6(runner, name, self6, prefix6));

  auto link = run({"-o", "link", "show", "dev", name});
  EXPECT_NE(link.output.find(" mtu 1280 "), std::string::npos) << link.output;
  EXPECT_NE(link.output.find(",UP"), std::string::npos) << link.output;
  EXPECT_EQ(*(*dev)->mtu(), 1280);
  auto a4 = run({"-o", "-4", "address", "show", "dev", name});
  EXPECT_NE(a4.output.find("inet 100.64.0.1/10 "), std::string::npos) << a4.output;
  EXPECT_EQ(a4.output.find('\n'), a4.output.rfind('\n')) << "one IPv4 address:\n" << a4.output;
  auto a6 = run({"-o", "-6", "address", "show", "dev", name});
  EXPECT_NE(a6.output.find("inet6 fd11:2233:4455::6440:1/64 "), std::string::npos) << a6.output;
  EXPECT_EQ(a6.output.find("tentative"), std::string::npos) << a6.output;

  auto filter = std::make_shared<packetFilter>(base::Logf::discard(), self, prefix6, self6);
  filteredTUN tun(*dev, filter, std::make_shared<NoResolver>(), self, self6);

  // The system sends a datagram to a peer's mesh address: it comes out of
  // the wrapper's read side (among whatever else the system sends, such as
  // IPv6 neighbour traffic).
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  to.sin_addr.s_addr = htonl(peer.as4Uint());
  const std::string hello = "hello through the tunnel";
  ASSERT_EQ(::sendto(s, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(hello.size()));
  ::close(s);

  auto reader = std::async(std::launch::async, [&]() -> std::optional<std::vector<uint8_t>> {
    std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(wg::kHeadroom + 2000));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(4);
    for (int reads = 0; reads < 100; ++reads) {
      auto n = tun.read(bufs, sizes, wg::kHeadroom);
      if (!n) return std::nullopt;
      for (size_t i = 0; i < *n; ++i) {
        std::vector<uint8_t> p(store[i].begin() + wg::kHeadroom, store[i].begin() + wg::kHeadroom + sizes[i]);
        if (p.size() >= 28 && p[0] == 0x45 && p[9] == 17) return p;
      }
    }
    return std::nullopt;
  });
  if (reader.wait_for(20s) != std::future_status::ready) {
    (void)tun.close();  // ends the blocked read
    reader.wait();
    FAIL() << "no UDP packet came out of the tunnel device";
  }
  auto got = reader.get();
  ASSERT_TRUE(got);
  auto& p = *got;
  EXPECT_EQ(IPAddr::from4(std::array<uint8_t, 4>{p[12], p[13], p[14], p[15]}), self);
  EXPECT_EQ(IPAddr::from4(std::array<uint8_t, 4>{p[16], p[17], p[18], p[19]}), peer);
  EXPECT_EQ(p[22] << 8 | p[23], 9999);
  EXPECT_EQ(std::string(p.begin() + 28, p.end()), hello);

  // The other way: a packet built here and written with toOS reaches a
  // socket on this device's mesh address.
  int r = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(r, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(8888);
  at.sin_addr.s_addr = htonl(self.as4Uint());
  ASSERT_EQ(::bind(r, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  timeval tv{20, 0};
  ::setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string back = "hello from the mesh";
  tun.toOS(buildUDP4(7777, 8888, std::vector<uint8_t>(back.begin(), back.end()), peer, self));
  char buf[256];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ssize_t n = ::recvfrom(r, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  ::close(r);
  ASSERT_GT(n, 0) << "nothing arrived: " << std::strerror(errno);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), back);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), peer.as4Uint());
  EXPECT_EQ(ntohs(from.sin_port), 7777);

  ASSERT_TRUE(tun.close());
}

}  // namespace
}  // namespace merivane::agent
