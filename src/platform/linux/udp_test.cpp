// The UDP socket layer over loopback, and endpoint texts.
#include <gtest/gtest.h>

#include "platform/linux/udp.h"

namespace merivane::platform {
namespace {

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

TEST(UdpBind, BatchOverLoopback) {
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    UdpBind a, b;
    auto ra = a.open(0);
    auto rb = b.open(0);
    ASSERT_TRUE(ra && rb);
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
    int fnIndex = std::string(host) == "127.0.0.1" ? 0 : 1;
    ASSERT_GT(rb->receivers.size(), size_t(fnIndex));
    while (got < 5) {
      auto n = rb->receivers[fnIndex](std::span(bufs).subspan(got), std::span(sizes).subspan(got), std::span(eps).subspan(got));
      ASSERT_TRUE(n);
      got += *n;
    }
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(sizes[i], 100u + i);
      EXPECT_EQ(store[i][0], i);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(b.close());
    t.join();
  }
}

}  // namespace
}  // namespace merivane::platform
