// Two small codecs of the relay path: the 18-byte relay address field that
// names a peer's home relay in a forwarded frame, and the length-prefixed
// frames of the relay tunnel stream.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/context.h"
#include "base/error.h"

namespace merivane::proto {

inline constexpr size_t kRelayAddrLen = 18;
// The largest payload of one tunnel frame.
inline constexpr size_t kMaxTunnelFrame = 65535;

// Writes the relay address field of ip and port into the first 18 bytes of
// dst: the 16-byte IPv6 form of the address (IPv4 as ::ffff:a.b.c.d), then
// the port, big-endian. dst must hold at least 18 bytes.
void PutRelayAddr(std::span<uint8_t> dst, const boost::asio::ip::address& ip, uint16_t port);
inline void PutRelayAddr(std::span<uint8_t> dst, const boost::asio::ip::udp::endpoint& ep) {
  PutRelayAddr(dst, ep.address(), ep.port());
}

// Reads the relay address field from the first 18 bytes of src; an
// IPv4-mapped address comes back as plain IPv4. nullopt when src is shorter.
std::optional<boost::asio::ip::udp::endpoint> ReadRelayAddr(std::span<const uint8_t> src);

// The bytes of one tunnel frame: 2-byte big-endian length, then b.
// "frame too large" when b is longer than 65535 bytes.
base::Result<std::vector<uint8_t>> encodeTunnelFrame(std::span<const uint8_t> b);

// The errors of a stream that ends: "EOF" (kind "eof") when nothing of the
// part being read had arrived, "unexpected EOF" (kind "unexpected_eof") when
// part of it had; other stream errors carry their message and errno.
base::Error tunnelStreamError(const boost::system::error_code& ec, size_t got);

namespace detail {
// A completion condition that hands the whole rest of the frame to each
// write_some call (asio's own conditions cut writes into 64 KiB pieces).
struct WholeRest {
  size_t total;
  size_t operator()(const boost::system::error_code& ec, size_t done) const {
    return ec || done >= total ? 0 : total - done;
  }
};
}  // namespace detail

// Streams the frame functions take: Asio synchronous streams (sockets, TLS
// streams), and blocking byte streams with read(span) -> Result<size_t>
// (at least one byte, or an error such as "EOF") and write(span, Context) ->
// Status (all of it, or an error), as upgraded HTTP connections are.
template <class S>
concept AsioSyncReadStream = requires(S& s, boost::asio::mutable_buffer b, boost::system::error_code& ec) {
  { s.read_some(b, ec) } -> std::convertible_to<size_t>;
};
template <class S>
concept AsioSyncWriteStream = requires(S& s, boost::asio::const_buffer b, boost::system::error_code& ec) {
  { s.write_some(b, ec) } -> std::convertible_to<size_t>;
};
template <class S>
concept ByteReader = requires(S& s, std::span<uint8_t> b) {
  { s.read(b) } -> std::convertible_to<base::Result<size_t>>;
};
template <class S>
concept ByteWriter = requires(S& s, std::span<const uint8_t> b, const base::Context& ctx) {
  { s.write(b, ctx) } -> std::convertible_to<base::Status>;
};

// Writes one frame with a single write call on the stream. Callers that
// share a stream serialise their calls.
template <AsioSyncWriteStream S>
base::Status WriteTunnelFrame(S& s, std::span<const uint8_t> b) {
  auto frame = encodeTunnelFrame(b);
  if (!frame) {
    return std::unexpected(std::move(frame.error()));
  }
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(*frame), detail::WholeRest{frame->size()}, ec);
  if (ec) {
    return std::unexpected(tunnelStreamError(ec, 0));
  }
  return {};
}

template <ByteWriter S>
base::Status WriteTunnelFrame(S& s, std::span<const uint8_t> b) {
  auto frame = encodeTunnelFrame(b);
  if (!frame) {
    return std::unexpected(std::move(frame.error()));
  }
  return s.write(std::span<const uint8_t>(*frame), base::Context::background());
}

// Reads one frame into buf and returns the filled prefix of buf (it aliases
// buf). A length larger than buf gives "frame too large"; the stream is then
// out of step and the caller drops it. A stream that ends inside a frame
// gives "EOF" when nothing of the part being read (length or payload) had
// arrived, "unexpected EOF" when some of it had.
template <AsioSyncReadStream S>
base::Result<std::span<uint8_t>> ReadTunnelFrame(S& s, std::span<uint8_t> buf) {
  std::array<uint8_t, 2> hdr;
  boost::system::error_code ec;
  size_t n = boost::asio::read(s, boost::asio::buffer(hdr), ec);
  if (ec) {
    return std::unexpected(tunnelStreamError(ec, n));
  }
  size_t len = size_t(hdr[0]) << 8 | hdr[1];
  if (len > buf.size()) {
    return base::fail("frame too large");
  }
  if (len > 0) {
    n = boost::asio::read(s, boost::asio::buffer(buf.data(), len), ec);
    if (ec) {
      return std::unexpected(tunnelStreamError(ec, n));
    }
  }
  return buf.first(len);
}

namespace detail {
// Fills b from a byte stream; the end of the stream after part of b is
// "unexpected EOF".
template <ByteReader S>
base::Status readFull(S& s, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    base::Result<size_t> n = s.read(b.subspan(got));
    if (!n) {
      if (got > 0 && n.error().is("eof")) {
        return base::fail(base::Error("unexpected EOF").withKind("unexpected_eof"));
      }
      return std::unexpected(std::move(n.error()));
    }
    got += *n;
  }
  return {};
}
}  // namespace detail

template <ByteReader S>
base::Result<std::span<uint8_t>> ReadTunnelFrame(S& s, std::span<uint8_t> buf) {
  std::array<uint8_t, 2> hdr;
  if (auto st = detail::readFull(s, hdr); !st) {
    return std::unexpected(std::move(st.error()));
  }
  size_t len = size_t(hdr[0]) << 8 | hdr[1];
  if (len > buf.size()) {
    return base::fail("frame too large");
  }
  if (auto st = detail::readFull(s, buf.first(len)); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return buf.first(len);
}

// The same two operations for asynchronous streams, as coroutines.
template <class AsyncWriteStream>
boost::asio::awaitable<base::Status> asyncWriteTunnelFrame(AsyncWriteStream& s, std::span<const uint8_t> b) {
  auto frame = encodeTunnelFrame(b);
  if (!frame) {
    co_return std::unexpected(std::move(frame.error()));
  }
  boost::system::error_code ec;
  co_await boost::asio::async_write(s, boost::asio::buffer(*frame), detail::WholeRest{frame->size()},
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) {
    co_return std::unexpected(tunnelStreamError(ec, 0));
  }
  co_return base::Status{};
}

template <class AsyncReadStream>
boost::asio::awaitable<base::Result<std::span<uint8_t>>> asyncReadTunnelFrame(AsyncReadStream& s,
                                                                               std::span<uint8_t> buf) {
  std::array<uint8_t, 2> hdr;
  boost::system::error_code ec;
  size_t n = co_await boost::asio::async_read(s, boost::asio::buffer(hdr),
                                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) {
    co_return std::unexpected(tunnelStreamError(ec, n));
  }
  size_t len = size_t(hdr[0]) << 8 | hdr[1];
  if (len > buf.size()) {
    co_return base::fail("frame too large");
  }
  if (len > 0) {
    n = co_await boost::asio::async_read(s, boost::asio::buffer(buf.data(), len),
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      co_return std::unexpected(tunnelStreamError(ec, n));
    }
  }
  co_return buf.first(len);
}

}  // namespace merivane::proto
