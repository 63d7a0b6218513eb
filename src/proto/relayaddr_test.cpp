/*
 * Tests the relay-address field and the length-prefixed tunnel frames declared in
 * proto/relayaddr.h. MemStream feeds the synchronous frame reader and writer through
 * read_some/write_some. ByteStream wraps it behind the span-based read/write interface, so each
 * framing case runs against both interfaces and must give the same bytes and errors. Each write
 * call is kept as its own entry, which lets the tests check that a frame leaves in one call. The
 * last test runs a writer and a reader coroutine on one io_context over a loopback TCP pair.
 */
#include "proto/relayaddr.h"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace merivane::proto {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Bytes = std::vector<uint8_t>;

// A synchronous stream over a byte vector: reads hand out what is left (at
// most `chunk` bytes per call) and then end; writes are recorded per call.
struct MemStream {
  Bytes in;
  size_t pos = 0;
  // At most three bytes per read, so a two-byte length and its payload arrive over several calls
  // and the readers must keep reading until a frame is complete.
  size_t chunk = 3;
  std::vector<Bytes> writes;

  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    // eof comes only once all of in has been handed out; a call that still has bytes returns them
    // with no error.
    if (pos == in.size()) {
      ec = asio::error::eof;
      return 0;
    }
    auto buf = *asio::buffer_sequence_begin(bufs);
    // Only the first buffer of the sequence is filled. With 5 bytes left and a 16-byte buffer, the
    // calls return 3, then 2, then eof.
    size_t n = std::min({buf.size(), in.size() - pos, chunk});
    std::memcpy(buf.data(), in.data() + pos, n);
    pos += n;
    ec = {};
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    Bytes w;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      auto p = static_cast<const uint8_t*>(it->data());
      w.insert(w.end(), p, p + it->size());
    }
    // One entry per call, joined across the sequence's buffers, so a prefix and payload written
    // together show as a single entry.
    writes.push_back(w);
    ec = {};
    return w.size();
  }
};

// The same over the blocking byte-stream interface of upgraded connections.
struct ByteStream {
  MemStream m;
  base::Result<size_t> read(std::span<uint8_t> b) {
    boost::system::error_code ec;
    size_t n = m.read_some(asio::buffer(b.data(), b.size()), ec);
    if (ec) {
      // Any read error, which MemStream only gives as eof, becomes an error of kind "eof" with
      // message "EOF", matching what the read tests expect from both streams.
      return base::fail(base::Error("EOF").withKind("eof"));
    }
    return n;
  }
  base::Status write(std::span<const uint8_t> b, const base::Context&) {
    boost::system::error_code ec;
    m.write_some(asio::buffer(b.data(), b.size()), ec);
    return {};
  }
};

TEST(RelayAddrTest, PutAndRead) {
  struct Case {
    const char* addr;
    uint16_t port;
    Bytes want;
    const char* back;
  } cases[] = {
      {"1.2.3.4", 3478, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0x0d, 0x96}, "1.2.3.4"},
      {"::ffff:10.0.0.1", 65535, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0xff, 0xff}, "10.0.0.1"},
      {"2001:db8::1", 1, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    // Two spare bytes of 0xee after the 18-byte field reveal any write past it.
    Bytes dst(20, 0xee);
    PutRelayAddr(dst, ip::make_address(c.addr), c.port);
    // The field is 16 address bytes, with IPv4 in its ::ffff: mapped form, then the port
    // big-endian: 3478 is 0x0d96.
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 18), c.want) << c.addr;
    EXPECT_EQ(dst[18], 0xee) << "wrote past the field: " << c.addr;
    auto back = ReadRelayAddr(dst);
    ASSERT_TRUE(back.has_value()) << c.addr;
    EXPECT_EQ(*back, ip::udp::endpoint(ip::make_address(c.back), c.port)) << c.addr;
  }
  EXPECT_FALSE(ReadRelayAddr(Bytes(17, 0)).has_value());
}

TEST(TunnelFrameTest, WriteIsOneCall) {
  struct Case {
    size_t len;
    std::string err;
  } cases[] = {{0, ""}, {1, ""}, {65535, ""}, {65536, "frame too large"}};
  for (const auto& c : cases) {
    MemStream s;
    Bytes payload(c.len, 0x5a);
    auto st = WriteTunnelFrame(s, payload);
    if (!c.err.empty()) {
      ASSERT_FALSE(st.has_value()) << c.len;
      EXPECT_EQ(st.error().message(), c.err);
      // The size check comes before any write, so a refused frame leaves nothing on the stream.
      EXPECT_TRUE(s.writes.empty()) << "wrote before refusing";
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.len;
    ASSERT_EQ(s.writes.size(), 1u) << c.len;
    const Bytes& w = s.writes[0];
    ASSERT_EQ(w.size(), c.len + 2);
    // The prefix is the length big-endian: 65535 gives 0xff 0xff, and 1 gives 0x00 0x01.
    EXPECT_EQ(w[0], uint8_t(c.len >> 8));
    EXPECT_EQ(w[1], uint8_t(c.len));

    // Reading it back gives the payload, even when the stream hands it out
    // in small pieces.
    MemStream r;
    r.in = w;
    Bytes buf(kMaxTunnelFrame);
    auto f = ReadTunnelFrame(r, buf);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    // The frame returned is a view into the caller's buffer, not a copy.
    EXPECT_EQ(f->data(), buf.data());
    EXPECT_EQ(Bytes(f->begin(), f->end()), payload);

    ByteStream bs;
    ASSERT_TRUE(WriteTunnelFrame(bs, payload).has_value());
    ASSERT_EQ(bs.m.writes.size(), 1u);
    EXPECT_EQ(bs.m.writes[0], w);
    bs.m.in = w;
    auto g = ReadTunnelFrame(bs, buf);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(Bytes(g->begin(), g->end()), payload);
  }
}

TEST(TunnelFrameTest, ReadErrors) {
  struct Case {
    const char* name;
    Bytes in;
    size_t bufLen;
    std::string err;
  } cases[] = {
      {"nothing", {}, 16, "EOF"},
      {"half a length", {0}, 16, "unexpected EOF"},
      {"length, then nothing", {0, 4}, 16, "EOF"},
      {"part of the payload", {0, 4, 1, 2}, 16, "unexpected EOF"},
      {"longer than the buffer", {0, 17, 1, 2, 3}, 16, "frame too large"},
  };
  // The expected messages show that an end after part of the length or part of the payload is
  // "unexpected EOF", while an end before any byte or right after a whole length is plain "EOF". A
  // length of 17 against a 16-byte buffer is "frame too large".
  for (const auto& c : cases) {
    MemStream s;
    s.in = c.in;
    Bytes buf(c.bufLen);
    auto f = ReadTunnelFrame(s, buf);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().message(), c.err) << c.name;

    ByteStream bs;
    bs.m.in = c.in;
    auto g = ReadTunnelFrame(bs, buf);
    ASSERT_FALSE(g.has_value()) << c.name << " (byte stream)";
    EXPECT_EQ(g.error().message(), c.err) << c.name << " (byte stream)";
  }
  // Frames follow each other with nothing between them.
  MemStream s;
  // Three frames back to back: "ab", an empty one and "c". The empty frame reads as a zero-length
  // payload and does not end the loop.
  s.in = {0, 2, 'a', 'b', 0, 0, 0, 1, 'c'};
  Bytes buf(8);
  std::vector<std::string> got;
  for (;;) {
    auto f = ReadTunnelFrame(s, buf);
    if (!f) {
      EXPECT_EQ(f.error().message(), "EOF");
      EXPECT_TRUE(f.error().is("eof"));
      break;
    }
    got.emplace_back(f->begin(), f->end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "", "c"}));
}

TEST(TunnelFrameTest, AsyncOverSocketPair) {
  // A connected pair over loopback TCP (Windows has no socketpair).
  asio::io_context io;
  // Port 0 lets the system choose a free port; local_endpoint then hands it to the connect.
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  std::vector<std::string> got;
  std::string lastErr;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The 70000-byte frame is over the limit: its write fails into lastErr, and the loop goes
        // on to send the 65535-byte one.
        for (const std::string& s : std::vector<std::string>{"hello", "", std::string(70000, 'x'), std::string(65535, 'y')}) {
          auto st = co_await asyncWriteTunnelFrame(a, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
          if (!st) {
            lastErr = st.error().message();
          }
        }
        // Closing a makes the reader's next frame end with EOF, which ends the reader coroutine.
        a.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Bytes buf(kMaxTunnelFrame);
        for (;;) {
          auto f = co_await asyncReadTunnelFrame(b, buf);
          if (!f) {
            got.push_back("error: " + f.error().message());
            co_return;
          }
          got.emplace_back(f->begin(), f->end());
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(lastErr, "frame too large");
  // Four entries: the three frames that were sent and the final EOF error.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "hello");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], std::string(65535, 'y'));
  EXPECT_EQ(got[3], "error: EOF");
}

}  // namespace
}  // namespace merivane::proto
