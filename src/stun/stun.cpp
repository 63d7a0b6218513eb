/*
 * Builds and parses the STUN messages declared in stun.h with big-endian helpers that write fixed
 * byte layouts. ParseResponse walks the attributes inside the declared length, returns the first
 * XOR-MAPPED-ADDRESS that decodes and otherwise falls back to the last MAPPED-ADDRESS that
 * decoded. SuccessResponse writes the XOR form that ParseResponse reads, with the same key of
 * cookie and transaction ID. decodeAddr serves both attribute types, with or without that key.
 */
#include "stun/stun.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include <openssl/rand.h>

namespace merivane::stun {

namespace {

namespace ip = boost::asio::ip;

// All multi-byte fields are read and written in network byte order, most significant byte first.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Turns ::ffff:a.b.c.d into the IPv4 address a.b.c.d and returns any other address unchanged, so
// both directions compare as IPv4.
ip::address unmap(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Decodes an address value; xorKey (cookie + transaction ID, 16 bytes) is
// applied when given. nullopt when the value is short or of another family.
std::optional<AddrPort> decodeAddr(std::span<const uint8_t> v, const uint8_t* xorKey) {
  if (v.size() < 4) {
    return std::nullopt;
  }
  // v[0] is a reserved byte and is not read.
  uint8_t family = v[1];
  uint16_t port = be16(&v[2]);
  if (xorKey) {
    // Only the top 16 bits of the cookie, 0x2112, are applied to the port.
    port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  }
  if (family == 1) {
    if (v.size() < 8) {
      return std::nullopt;
    }
    ip::address_v4::bytes_type a;
    for (size_t i = 0; i < 4; i++) {
      // IPv4 takes only the first 4 key bytes (the cookie); IPv6 below takes all 16, cookie and
      // transaction ID.
      a[i] = v[4 + i] ^ (xorKey ? xorKey[i] : 0);
    }
    return AddrPort(ip::address_v4(a), port);
  }
  if (family == 2) {
    if (v.size() < 20) {
      return std::nullopt;
    }
    ip::address_v6::bytes_type a;
    for (size_t i = 0; i < 16; i++) {
      a[i] = v[4 + i] ^ (xorKey ? xorKey[i] : 0);
    }
    return AddrPort(unmap(ip::address_v6(a)), port);
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::array<uint8_t, kRequestLen>, TxID> Request() {
  TxID tx;
  if (RAND_bytes(tx.data(), static_cast<int>(tx.size())) != 1) {
    std::abort();  // the random source cannot fail with valid sizes
  }
  std::array<uint8_t, kRequestLen> b{};
  put16(&b[0], kBindingRequest);
  // 24 covers the 4-byte PADDING header and its 20-byte value, so 20 + 24 = 44 = kRequestLen; b{}
  // leaves the padding value all zeros.
  put16(&b[2], 24);
  put32(&b[4], kMagicCookie);
  std::memcpy(&b[8], tx.data(), tx.size());
  put16(&b[20], kAttrPadding);
  put16(&b[22], 20);
  return {b, tx};
}

bool Is(std::span<const uint8_t> b) {
  // b[0] < 64 means the two top bits of the message type are clear; neither the declared length
  // nor the type is checked here.
  return b.size() >= kHeaderLen && b[0] < 64 && be32(&b[4]) == kMagicCookie;
}

base::Result<Response> ParseResponse(std::span<const uint8_t> b) {
  // Is runs first, so every header read below stays within the 20 bytes it guarantees.
  if (!Is(b) || be16(&b[0]) != kBindingSuccess) {
    return base::fail("not a binding success");
  }
  size_t declared = be16(&b[2]);
  // Bytes after header plus declared length are never looked at.
  if (b.size() < kHeaderLen + declared) {
    return base::fail("short message");
  }
  Response r;
  std::memcpy(r.txID.data(), &b[8], r.txID.size());
  // Cookie followed by the transaction ID: the XOR key of RFC 5389 15.2.
  const uint8_t* xorKey = &b[4];

  std::optional<AddrPort> mapped;
  std::span<const uint8_t> attrs = b.subspan(kHeaderLen, declared);
  while (attrs.size() >= 4) {
    uint16_t type = be16(&attrs[0]);
    size_t len = be16(&attrs[2]);
    // An attribute that runs past the declared region ends the walk and keeps whatever
    // MAPPED-ADDRESS was found before it.
    if (len > attrs.size() - 4) {
      break;
    }
    std::span<const uint8_t> value = attrs.subspan(4, len);
    if (type == kAttrXorMappedAddress) {
      // The first XOR attribute that decodes returns at once; one that does not decode is passed
      // over and the walk goes on.
      if (auto a = decodeAddr(value, xorKey)) {
        r.mapped = *a;
        return r;
      }
    } else if (type == kAttrMappedAddress) {
      if (auto a = decodeAddr(value, nullptr)) {
        // Each MAPPED-ADDRESS that decodes replaces the previous one, so the last one wins.
        mapped = a;
      }
    }
    // Values are padded to 4 bytes: len 5 gives a step of 4 + 8 = 12; the min lets a final
    // unpadded attribute empty the span and end the loop.
    size_t step = 4 + ((len + 3) & ~size_t(3));
    attrs = attrs.subspan(std::min(step, attrs.size()));
  }
  if (!mapped) {
    return base::fail("no mapped address");
  }
  r.mapped = *mapped;
  return r;
}

base::Result<TxID> ParseRequest(std::span<const uint8_t> b) {
  if (!Is(b) || be16(&b[0]) != kBindingRequest) {
    return base::fail("not a binding request");
  }
  if (b.size() < kHeaderLen + be16(&b[2])) {
    return base::fail("short message");
  }
  TxID tx;
  std::memcpy(tx.data(), &b[8], tx.size());
  return tx;
}

std::vector<uint8_t> SuccessResponse(const TxID& tx, const AddrPort& mapped) {
  ip::address a = unmap(mapped.address());
  // IPv4 gives an 8-byte value and a 32-byte message with declared length 12; IPv6 gives 20, 44
  // and 24.
  size_t addrLen = a.is_v4() ? 4 : 16;
  size_t valueLen = 4 + addrLen;
  std::vector<uint8_t> b(kHeaderLen + 4 + valueLen);
  put16(&b[0], kBindingSuccess);
  put16(&b[2], static_cast<uint16_t>(4 + valueLen));
  put32(&b[4], kMagicCookie);
  std::memcpy(&b[8], tx.data(), tx.size());
  uint8_t* attr = &b[kHeaderLen];
  put16(&attr[0], kAttrXorMappedAddress);
  put16(&attr[2], static_cast<uint16_t>(valueLen));
  // Reserved byte, then family 1 for IPv4 or 2 for IPv6, matching decodeAddr.
  attr[4] = 0;
  attr[5] = a.is_v4() ? 1 : 2;
  put16(&attr[6], mapped.port() ^ static_cast<uint16_t>(kMagicCookie >> 16));
  // The key is the cookie and transaction ID already written at b[4] to b[19], which is why the
  // header is filled in first.
  const uint8_t* xorKey = &b[4];
  if (a.is_v4()) {
    auto raw = a.to_v4().to_bytes();
    for (size_t i = 0; i < 4; i++) {
      attr[8 + i] = raw[i] ^ xorKey[i];
    }
  } else {
    auto raw = a.to_v6().to_bytes();
    for (size_t i = 0; i < 16; i++) {
      attr[8 + i] = raw[i] ^ xorKey[i];
    }
  }
  return b;
}

}  // namespace merivane::stun
