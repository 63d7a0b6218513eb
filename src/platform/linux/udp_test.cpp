// The UDP socket layer over loopback, and endpoint texts.
#include <gtest/gtest.h>

#include "platform/linux/udp.h"
#include "platform/linux/udp_offload.h"

namespace merivane::platform {
namespace {

// Each text must parse to its canonical form or fail. Failures: no colon, a port above 65535, a
// non-numeric port, an unclosed bracket (whose host is then tried as IPv4) and a host name. An
// IPv4-mapped address prints as IPv4.
TEST(UdpEndpoint, Texts) {
  struct Case {
    const char* in;
    const char* out;  // null: parse error
  };
  for (Case c : std::initializer_list<Case>{{"127.0.0.1:51820", "127.0.0.1:51820"},
                                            {"[::1]:7", "[::1]:7"},
                                            {"[::ffff:10.1.2.3]:9", "10.1.2.3:9"},
                                            {"10.0.0.1", nullptr},
                                            {"10.0.0.1:99999", nullptr},
                                            {"pk:abcd", nullptr},
                                            {"[::1:7", nullptr},
                                            {"host.example:1", nullptr}}) {
    UdpBind b;
    auto ep = b.parseEndpoint(c.in);
    if (!c.out) {
      EXPECT_FALSE(ep) << c.in;
    } else {
      ASSERT_TRUE(ep) << c.in;
      EXPECT_EQ((*ep)->dstToString(), c.out);
    }
  }
}

// For each family, five datagrams of 100 to 104 bytes, each filled with its index, are sent and
// read back through that family's receive function.
TEST(UdpBind, BatchOverLoopback) {
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    UdpBind a, b;
    auto ra = a.open(0);
    auto rb = b.open(0);
    ASSERT_TRUE(ra && rb);
    // The first open's sockets are still held, so a second open is refused.
    EXPECT_FALSE(a.open(0)) << "second open fails";
    auto to = b.parseEndpoint(fmt::format("{}:{}", host, rb->port));
    ASSERT_TRUE(to);
    std::vector<std::vector<uint8_t>> pkts;
    std::vector<std::span<const uint8_t>> spans;
    for (int i = 0; i < 5; ++i) pkts.push_back(std::vector<uint8_t>(100 + i, uint8_t(i)));
    for (auto& p : pkts) spans.emplace_back(p);
    ASSERT_TRUE(a.send(spans, **to));
    std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(2000));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    size_t sizes[8];
    wg::EndpointPtr eps[8];
    size_t got = 0;
    // open puts the IPv4 receiver first and the IPv6 one second.
    int fnIndex = std::string(host) == "127.0.0.1" ? 0 : 1;
    ASSERT_GT(rb->receivers.size(), size_t(fnIndex));
    while (got < 5) {
      // Subspans let calls that return fewer than five fill the remaining slots in order.
      auto n = rb->receivers[fnIndex](std::span(bufs).subspan(got), std::span(sizes).subspan(got), std::span(eps).subspan(got));
      ASSERT_TRUE(n);
      got += *n;
    }
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(sizes[i], 100u + i);
      EXPECT_EQ(store[i][0], i);
      // The source is the sender's port on the same loopback address, in normalized text.
      EXPECT_EQ(eps[i]->dstToString(), fmt::format("{}:{}", host, ra->port));
    }
    // Close wakes a blocked receive with the closed error.
    std::thread t([&] {
      auto r = rb->receivers[0](bufs, sizes, eps);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_TRUE(wg::isClosed(r.error()));
      }
    });
    // Gives the thread time to enter the receive; if it has not yet, it still sees closing_ on
    // entry and gets the same error.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(b.close());
    t.join();
  }
}

// Each case lists the expected groups as first index, count and segment size.
TEST(UdpOffload, GroupsForSegmentedSends) {
  using udpoffload::Group;
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    std::vector<Group> want;
  };
  // 150 equal datagrams split at the 64-segment limit into 64, 64 and 22.
  std::vector<size_t> many(150, 1000);
  // Two 30000-byte datagrams make 60000, within 65507; a third would make 90000, so it starts its
  // own group.
  std::vector<size_t> big(3, 30000);
  std::vector<Case> cases = {
      {"one datagram", {1452}, {{0, 1, 1452}}},
      {"equal run", {1452, 1452, 1452}, {{0, 3, 1452}}},
      {"a shorter last one ends the run", {1452, 1452, 300, 1452}, {{0, 3, 1452}, {3, 1, 1452}}},
      {"a larger one starts a new run", {300, 1452, 1452}, {{0, 1, 300}, {1, 2, 1452}}},
      {"two short ones", {1452, 100, 100}, {{0, 2, 1452}, {2, 1, 100}}},
      {"at most 64 per run", many, {{0, 64, 1000}, {64, 64, 1000}, {128, 22, 1000}}},
      {"within the byte limit", big, {{0, 2, 30000}, {2, 1, 30000}}},
      {"an empty datagram goes alone", {0, 0, 100}, {{0, 1, 0}, {1, 1, 0}, {2, 1, 100}}},
      {"nothing", {}, {}},
  };
  for (auto& c : cases) {
    std::vector<Group> out(c.sizes.size());
    size_t n = udpoffload::group(c.sizes, out);
    ASSERT_EQ(n, c.want.size()) << c.what;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i].first, c.want[i].first) << c.what << " group " << i;
      EXPECT_EQ(out[i].count, c.want[i].count) << c.what << " group " << i;
      EXPECT_EQ(out[i].segment, c.want[i].segment) << c.what << " group " << i;
    }
  }
}

TEST(UdpOffload, SplitsCoalescedBuffers) {
  struct Case {
    size_t len, segment;
    std::vector<size_t> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {1452, 0, {1452}},                     // not coalesced
           {1452, 1452, {1452}},                  // one datagram
           {1000, 1452, {1000}},                  // one short datagram
           {4356, 1452, {1452, 1452, 1452}},      // divides
           {3204, 1452, {1452, 1452, 300}},       // last one short
           {2905, 1452, {1452, 1452, 1}},         // last one a single byte
           {0, 0, {0}},                           // an empty datagram
       }) {
    // Seventy slots, more than any case needs.
    std::vector<size_t> lens(70);
    size_t n = udpoffload::split(c.len, c.segment, lens);
    lens.resize(n);
    EXPECT_EQ(lens, c.want) << c.len << "/" << c.segment;
    EXPECT_EQ(udpoffload::segments(c.len, c.segment), c.want.size());
  }
  std::vector<size_t> two(2);
  // 5000 bytes in 1000-byte segments would be five pieces, but only two fit.
  EXPECT_EQ(udpoffload::split(5000, 1000, two), 2u) << "no more than there is room for";
}

// Runs of equal datagrams with a shorter last one, then mixed sizes, through
// real sockets with segmentation and coalescing on and off at each end; the
// receiver takes them a few at a time into buffers smaller than a coalesced
// run, and gets every datagram, in order, intact.
TEST(UdpOffload, LoopbackWithAndWithoutOffloads) {
  // Each combination uses new sockets, so neither side's offload state carries over.
  for (bool sendOn : {true, false}) {
    for (bool recvOn : {true, false}) {
      for (const char* host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(fmt::format("send offload {} receive offload {} {}", sendOn, recvOn, host));
        UdpBind a, b;
        a.setOffload(sendOn);
        b.setOffload(recvOn);
        auto ra = a.open(0);
        auto rb = b.open(0);
        ASSERT_TRUE(ra && rb);
        auto to = a.parseEndpoint(fmt::format("{}:{}", host, rb->port));
        ASSERT_TRUE(to);
        // Expected send groups: 64 and 37 of 1200 (the 700 ends the second), then 1300, 1300 and
        // 20 as a group of 3, then 1 and 1300 alone, so 104 datagrams go out in segmented sends.
        std::vector<size_t> sizes(100, 1200);
        sizes.push_back(700);
        for (size_t s : {1300, 1300, 20, 1, 1300}) sizes.push_back(s);
        std::vector<std::vector<uint8_t>> pkts;
        std::vector<std::span<const uint8_t>> spans;
        for (size_t i = 0; i < sizes.size(); ++i) {
          std::vector<uint8_t> p(sizes[i]);
          // Each datagram's bytes depend on its index, so a swap, loss or truncation shows up as a
          // mismatch.
          for (size_t k = 0; k < p.size(); ++k) p[k] = uint8_t(i * 7 + k);
          pkts.push_back(std::move(p));
        }
        for (auto& p : pkts) spans.emplace_back(p);
        ASSERT_TRUE(a.send(spans, **to));

        // Seven 2000-byte buffers hold fewer datagrams than one coalesced run, so the coalescing
        // receiver hands a run out over several calls.
        std::vector<std::vector<uint8_t>> store(7, std::vector<uint8_t>(2000));
        std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
        size_t got[7];
        wg::EndpointPtr eps[7];
        size_t next = 0;
        auto& fn = rb->receivers[std::string(host) == "127.0.0.1" ? 0 : 1];
        while (next < pkts.size()) {
          auto n = fn(bufs, got, eps);
          ASSERT_TRUE(n);
          for (size_t i = 0; i < *n; ++i, ++next) {
            ASSERT_LT(next, pkts.size());
            ASSERT_EQ(got[i], pkts[next].size()) << "datagram " << next;
            EXPECT_TRUE(std::equal(pkts[next].begin(), pkts[next].end(), store[i].begin())) << "datagram " << next;
            EXPECT_EQ(eps[i]->dstToString(), fmt::format("{}:{}", host, ra->port));
          }
        }
        // With send offload on, the test expects segmented sends in use and at least the 100 equal
        // datagrams counted.
        if (sendOn) {
          EXPECT_TRUE(a.gsoActive());
          EXPECT_GE(a.segmentedSent(), 100u);
        } else {
          EXPECT_FALSE(a.gsoActive());
          EXPECT_EQ(a.segmentedSent(), 0u);
        }
        int family = std::string(host) == "127.0.0.1" ? AF_INET : AF_INET6;
        EXPECT_EQ(b.groActive(family), recvOn);
        if (sendOn && recvOn) {
          EXPECT_GE(b.coalescedReceived(), 100u);
        }
        if (!recvOn) {
          EXPECT_EQ(b.coalescedReceived(), 0u);
        }
      }
    }
  }
}

// Checks how the switch is parsed, then that a bind built while it is 0 opens with neither
// offload, and restores the variable afterwards.
TEST(UdpOffload, EnvironmentSwitch) {
  const char* old = std::getenv("MERIVANE_UDP_OFFLOAD");
  std::string saved = old ? old : "";
  for (auto [v, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"0", false}, {"off", false}, {"false", false}, {"1", true}, {"", true}}) {
    setenv("MERIVANE_UDP_OFFLOAD", v, 1);
    EXPECT_EQ(udpoffload::enabledByEnvironment(), want) << v;
  }
  setenv("MERIVANE_UDP_OFFLOAD", "0", 1);
  // The switch is read in the constructor, so it must be set before this line.
  UdpBind off;
  ASSERT_TRUE(off.open(0));
  EXPECT_FALSE(off.gsoActive());
  EXPECT_FALSE(off.groActive(AF_INET));
  if (old) setenv("MERIVANE_UDP_OFFLOAD", saved.c_str(), 1);
  else unsetenv("MERIVANE_UDP_OFFLOAD");
}

}  // namespace
}  // namespace merivane::platform
