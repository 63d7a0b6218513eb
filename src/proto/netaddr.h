// IP addresses, prefixes and address:port pairs as small values.
//
// An IPv4 address is kept as such; an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) stays a distinct IPv6 value until unmap() turns it into
// plain IPv4, which callers do before they compare or store an address that
// came from a socket.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace merivane::proto {

class IPAddr {
 public:
  enum class Family : uint8_t { none, v4, v6 };

  constexpr IPAddr() = default;  // the invalid (zero) address
  static constexpr IPAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IPAddr r;
    r.fam_ = Family::v4;
    r.b_[12] = a;
    r.b_[13] = b;
    r.b_[14] = c;
    r.b_[15] = d;
    return r;
  }
  static IPAddr from4(std::array<uint8_t, 4> b);
  static IPAddr from4(uint32_t hostOrder);
  // An IPv6 address; an IPv4-mapped one stays IPv6 (see unmap).
  static IPAddr from16(const std::array<uint8_t, 16>& b);

  bool isValid() const { return fam_ != Family::none; }
  bool is4() const { return fam_ == Family::v4; }
  bool is6() const { return fam_ == Family::v6; }
  bool is4In6() const;
  // Plain IPv4 for an IPv4-mapped IPv6 address, else the address itself.
  IPAddr unmap() const;
  int bitLen() const { return is4() ? 32 : is6() ? 128 : 0; }

  // For IPv4 the four bytes; for IPv6 the last four bytes.
  std::array<uint8_t, 4> as4() const { return {b_[12], b_[13], b_[14], b_[15]}; }
  uint32_t as4Uint() const;
  // IPv6 bytes; IPv4 as its mapped IPv6 form.
  std::array<uint8_t, 16> as16() const;
  // The address bytes: 4 for IPv4, 16 for IPv6.
  size_t byteLen() const { return is4() ? 4 : is6() ? 16 : 0; }
  const uint8_t* bytes() const { return is4() ? b_.data() + 12 : b_.data(); }

  bool isUnspecified() const;
  bool isLoopback() const;
  bool isMulticast() const;
  bool isLinkLocalUnicast() const;
  bool isPrivate() const;

  // The next and previous address; invalid past either end.
  IPAddr next() const;
  IPAddr prev() const;

  // "1.2.3.4", "fd00::1", "::ffff:1.2.3.4"; "invalid IP" for the zero value.
  std::string string() const;
  std::string marshalText() const { return isValid() ? string() : ""; }
  base::Status unmarshalText(std::string_view s);

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  // IPv4 before IPv6, then by bytes.
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
    if (auto c = a.fam_ <=> b.fam_; c != 0) return c;
    return a.b_ <=> b.b_;
  }

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 in the last four bytes, rest zero
  Family fam_ = Family::none;
  friend struct std::hash<IPAddr>;
};

// Dotted IPv4 ("1.2.3.4", no leading zeros) or IPv6 text (no zone); fails
// with "invalid IP address %q".
base::Result<IPAddr> parseIPAddr(std::string_view s);

class IPPrefix {
 public:
  constexpr IPPrefix() = default;
  // bits must be 0..addr.bitLen(); otherwise the prefix is invalid.
  IPPrefix(IPAddr addr, int bits);

  bool isValid() const { return addr_.isValid(); }
  IPAddr addr() const { return addr_; }
  int bits() const { return bits_; }
  // The prefix with the host bits cleared.
  IPPrefix masked() const;
  bool isSingleIP() const { return isValid() && bits_ == addr_.bitLen(); }
  // Whether ip lies inside; never across families (so an IPv4-mapped IPv6
  // address is not inside an IPv4 prefix).
  bool contains(const IPAddr& ip) const;
  bool overlaps(const IPPrefix& o) const;
  // The highest address inside the prefix.
  IPAddr last() const;

  // "10.64.0.0/10"; the address as given, not masked.
  std::string string() const;
  std::string marshalText() const { return isValid() ? string() : ""; }
  base::Status unmarshalText(std::string_view s);

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
  friend auto operator<=>(const IPPrefix&, const IPPrefix&) = default;

 private:
  IPAddr addr_;
  int bits_ = 0;
};

// "addr/bits" with decimal bits; fails with "invalid prefix %q".
base::Result<IPPrefix> parseIPPrefix(std::string_view s);

class IPPort {
 public:
  constexpr IPPort() = default;
  IPPort(IPAddr a, uint16_t p) : addr_(a), port_(p) {}
  bool isValid() const { return addr_.isValid(); }
  IPAddr addr() const { return addr_; }
  uint16_t port() const { return port_; }
  // "1.2.3.4:80", "[fd00::1]:80".
  std::string string() const;
  std::string marshalText() const { return isValid() ? string() : ""; }
  base::Status unmarshalText(std::string_view s);

  friend bool operator==(const IPPort&, const IPPort&) = default;
  friend auto operator<=>(const IPPort&, const IPPort&) = default;

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

// "1.2.3.4:80" or "[v6]:80"; fails with "invalid address:port %q".
base::Result<IPPort> parseIPPort(std::string_view s);

}  // namespace merivane::proto

template <>
struct std::hash<merivane::proto::IPAddr> {
  size_t operator()(const merivane::proto::IPAddr& a) const noexcept {
    uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(a.fam_);
    for (uint8_t b : a.b_) h = (h ^ b) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

template <>
struct std::hash<merivane::proto::IPPort> {
  size_t operator()(const merivane::proto::IPPort& p) const noexcept {
    return std::hash<merivane::proto::IPAddr>{}(p.addr()) * 31 + p.port();
  }
};
