/*
 * Checks the TCP-table parser against fixed IPv4 and IPv6 text laid out like the kernel's tcp
 * tables. It then checks listeningTCP against a real listening socket and that a host name is
 * found.
 */
#include "platform/hostinfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace merivane::platform {
namespace {

TEST(TCPTable, ListeningEntries) {
  // There are four rows: two with state 0A, one with state 01 and one that cannot be parsed. The
  // test expects only the first two back, in order. Ports are hex, so 0CEA is 3306 and 18EB is
  // 6379.
  std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   104        0 31234 1 0 100 0 0 10 0\n"
      "   1: 00000000:18EB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 999 1 0 100 0 0 10 0\n"
      "   2: 0100007F:0CEA 0100007F:D3A4 01 00000000:00000000 00:00000000 00000000   104        0 31240 1 0 20 4 30 10 -1\n"
      "   3: garbage\n";
  auto e = parseTCPTable(v4, false);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].addr, "127.0.0.1");
  EXPECT_EQ(e[0].port, 3306);
  EXPECT_EQ(e[0].inode, 31234u);
  EXPECT_EQ(e[1].addr, "0.0.0.0");
  EXPECT_EQ(e[1].port, 6379);

  // All three rows are in state 0A. The expected ports follow from hex, so 0016 is 22 and 1F90 is
  // 8080.
  std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 1111 1 0 100 0 0 10 0\n"
      "   1: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 2222 1 0 100 0 0 10 0\n"
      "   2: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 3333 1 0 100 0 0 10 0\n";
  auto e6 = parseTCPTable(v6, true);
  ASSERT_EQ(e6.size(), 3u);
  EXPECT_EQ(e6[0].addr, "::");
  EXPECT_EQ(e6[0].port, 22);
  EXPECT_EQ(e6[1].addr, "::1");
  EXPECT_EQ(e6[2].addr, "127.0.0.1");  // IPv4-mapped, as plain IPv4
  EXPECT_EQ(e6[2].port, 8080);
}

TEST(TCPTable, SeesOurListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from value-initialisation, so the kernel picks a free port, which
  // getsockname reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t port = ntohs(sa.sin_port);

  // The list is taken while the socket still listens, and the descriptor is closed before any
  // assertion can return early.
  auto l = listeningTCP();
  ::close(fd);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  bool found = false;
  for (const auto& s : *l) {
    if (s.port == port && s.addr == "127.0.0.1") {
      found = true;
      // Our own sockets are always ours to see.
      EXPECT_FALSE(s.process.empty());
    }
  }
  EXPECT_TRUE(found) << "port " << port;
  EXPECT_FALSE(hostName().empty());
}

}  // namespace
}  // namespace merivane::platform
