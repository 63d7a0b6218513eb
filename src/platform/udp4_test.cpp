#include "platform/udp4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace merivane::platform::udp4 {
namespace {

// A socket bound to a free port on 127.0.0.1, closed at the end.
struct Socket {
  int fd = -1;
  sockaddr_in addr{};
  Socket() {
    fd = open();
    EXPECT_GE(fd, 0) << error("socket", lastError()).message();
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(bind(fd, addr)) << error("bind", lastError()).message();
    setBuffers(fd, 4 << 20);
    addr.sin_port = htons(localPort(fd));
  }
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// A datagram of size bytes whose content tells its number.
std::vector<uint8_t> datagram(size_t i, size_t size) {
  std::vector<uint8_t> d(size);
  for (size_t j = 0; j < size; j++) d[j] = static_cast<uint8_t>(i * 31 + j);
  return d;
}

struct Received {
  std::vector<std::vector<uint8_t>> data;
  std::vector<uint16_t> ports;
};

// Receives until want datagrams came (or the waits run out), bufSize bytes
// per buffer, batch buffers per call.
Received receive(int fd, size_t want, size_t bufSize, size_t batch) {
  Received out;
  std::vector<std::vector<uint8_t>> store(batch, std::vector<uint8_t>(bufSize));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(batch);
  std::vector<sockaddr_in> from(batch);
  for (int tries = 0; out.data.size() < want && tries < 200; tries++) {
    auto r = recvBatch(fd, bufs, sizes, from);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) break;
    EXPECT_LE(*r, batch);
    for (size_t i = 0; i < *r; i++) {
      out.data.emplace_back(store[i].begin(), store[i].begin() + static_cast<ptrdiff_t>(sizes[i]));
      out.ports.push_back(from[i].sin_family == AF_INET ? ntohs(from[i].sin_port) : 0);
    }
  }
  return out;
}

TEST(UDP4Test, BatchesArriveWholeInOrderWithTheirSource) {
  // Runs of one size (which a stack that segments sends as one), a shorter
  // last one, sizes that change within the batch, more datagrams than one
  // segmented send carries, and a batch larger than the receiver's.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  std::vector<size_t> many(150, 1000);
  many.push_back(17);
  std::vector<Case> cases = {
      {"one", {1200}},
      {"uniform with a shorter last", {1200, 1200, 1200, 1200, 700}},
      {"mixed", {1, 1400, 1400, 300, 1400, 64, 64, 2000, 9}},
      {"many", many},
  };
  Socket a, b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < c.sizes.size(); i++) sent.push_back(datagram(i, c.sizes[i]));
    std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
    auto st = sendBatch(a.fd, spans, b.addr);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    Received got = receive(b.fd, sent.size(), 2048, 32);
    ASSERT_EQ(got.data.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
      EXPECT_EQ(got.data[i], sent[i]) << "datagram " << i;
      EXPECT_EQ(got.ports[i], ntohs(a.addr.sin_port)) << "datagram " << i;
    }
  }
}

TEST(UDP4Test, ADatagramLargerThanTheBufferIsCutToIt) {
  Socket a, b;
  std::vector<std::vector<uint8_t>> sent = {datagram(0, 3000), datagram(1, 100)};
  std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
  ASSERT_TRUE(sendBatch(a.fd, spans, b.addr).has_value());
  Received got = receive(b.fd, 2, 1500, 4);
  ASSERT_EQ(got.data.size(), 2u);
  EXPECT_EQ(got.data[0], std::vector<uint8_t>(sent[0].begin(), sent[0].begin() + 1500));
  EXPECT_EQ(got.data[1], sent[1]);
}

TEST(UDP4Test, SendOneAndRecvOne) {
  Socket a, b;
  auto d = datagram(7, 500);
  ASSERT_TRUE(sendOne(a.fd, d, b.addr));
  std::vector<uint8_t> buf(2048);
  sockaddr_in from{};
  long n = recvOne(b.fd, buf, from, 5000);
  ASSERT_EQ(n, 500);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), d);
  EXPECT_EQ(ntohs(from.sin_port), ntohs(a.addr.sin_port));
  EXPECT_EQ(recvOne(b.fd, buf, from, 50), -1) << "nothing more: a timeout";
}

}  // namespace
}  // namespace merivane::platform::udp4
