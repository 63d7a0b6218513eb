/*
 * Parses, formats and classifies IP addresses, prefixes and address:port pairs. IPAddr keeps each
 * address in a 16-byte array plus a family tag. IPv4 sits in the last four bytes with the first
 * twelve left zero, so the byte-wise predicates, next/prev and the prefix bit loops share one
 * layout with IPv6. parseIPAddr picks the dotted-quad reader or inet_pton by whether the text has
 * a colon, and parseIPPrefix and parseIPPort split their text at the last '/' or ':' before
 * reusing it. IPPrefix masks and fills bits in the 16-byte form, then rebuilds the family it
 * started with.
 */
#include "proto/netaddr.h"

#include "base/inet.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace merivane::proto {
namespace {

// The twelve leading bytes of an IPv4-mapped IPv6 address (::ffff:0:0/96).
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Reads exactly four dot-separated decimal parts and nothing after them.
bool parse4(std::string_view s, std::array<uint8_t, 4>& out) {
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned v = 0;
    // At most three digits are taken per part. A fourth digit is then left where a '.' or the end
    // must be, so "1234.0.0.1" fails.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      i++;
    }
    size_t n = i - start;
    // This rejects an empty part ("1..3.4"), a value over 255 ("256") and a leading zero ("01" has
    // n=2 and starts with '0'). A lone "0" is still allowed.
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
  }
  // Trailing text such as a space or a fifth part makes this false.
  return i == s.size();
}

bool parse6(std::string_view s, std::array<uint8_t, 16>& out) {
  if (s.size() > 45) return false;  // the longest IPv6 text form
  // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
  std::string z(s);
  return inet_pton(AF_INET6, z.c_str(), out.data()) == 1;
}

void append4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i) out.push_back('.');
    out += std::to_string(b[i]);
  }
}

}  // namespace

IPAddr IPAddr::from4(std::array<uint8_t, 4> b) { return v4(b[0], b[1], b[2], b[3]); }

// The high byte comes first, so 0x0A000001 gives 10.0.0.1.
IPAddr IPAddr::from4(uint32_t v) {
  return v4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
}

IPAddr IPAddr::from16(const std::array<uint8_t, 16>& b) {
  IPAddr r;
  r.fam_ = Family::v6;
  r.b_ = b;
  return r;
}

bool IPAddr::is4In6() const {
  // Only an IPv6 value can match. A plain IPv4 value has the same zero bytes but no 0xff pair.
  return is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b_.begin());
}

IPAddr IPAddr::unmap() const { return is4In6() ? from4(as4()) : *this; }

uint32_t IPAddr::as4Uint() const {
  // Built from the last four bytes, big-endian. For IPv6 these are the low 32 bits.
  return (uint32_t{b_[12]} << 24) | (uint32_t{b_[13]} << 16) | (uint32_t{b_[14]} << 8) |
         uint32_t{b_[15]};
}

std::array<uint8_t, 16> IPAddr::as16() const {
  if (!is4()) return b_;
  std::array<uint8_t, 16> r{};
  // Bytes 0..11 of an IPv4 value are zero, so only the prefix and the last four bytes need
  // copying.
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), r.begin());
  std::copy(b_.begin() + 12, b_.end(), r.begin() + 12);
  return r;
}

bool IPAddr::isUnspecified() const {
  // For IPv4 the first twelve bytes are always zero, so this is true for 0.0.0.0.
  return isValid() && std::all_of(b_.begin(), b_.end(), [](uint8_t x) { return x == 0; });
}

bool IPAddr::isLoopback() const {
  if (is4()) return b_[12] == 127;
  return is6() && *this == from16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

bool IPAddr::isMulticast() const {
  if (is4()) return (b_[12] & 0xf0) == 0xe0;
  return is6() && b_[0] == 0xff;
}

bool IPAddr::isLinkLocalUnicast() const {
  if (is4()) return b_[12] == 169 && b_[13] == 254;
  // fe80::/10: byte 0 is 0xfe and the top two bits of byte 1 are 10.
  return is6() && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IPAddr::isPrivate() const {
  if (is4()) {
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) ||
           (b_[12] == 192 && b_[13] == 168);
  }
  // fc00::/7: the low bit of the first byte is ignored.
  return is6() && (b_[0] & 0xfe) == 0xfc;
}

IPAddr IPAddr::next() const {
  if (!isValid()) return {};
  IPAddr r = *this;
  size_t first = is4() ? 12 : 0;
  for (size_t i = 16; i-- > first;) {
    if (++r.b_[i] != 0) return r;
  }
  // Every byte wrapped to 0, so the address was the highest of its family.
  return {};
}

IPAddr IPAddr::prev() const {
  if (!isValid()) return {};
  IPAddr r = *this;
  size_t first = is4() ? 12 : 0;
  for (size_t i = 16; i-- > first;) {
    if (r.b_[i]-- != 0) return r;
  }
  return {};
}

std::string IPAddr::string() const {
  std::string out;
  if (is4()) {
    append4(out, b_.data() + 12);
    return out;
  }
  if (!is6()) return "invalid IP";
  if (is4In6()) {
    // A mapped address is printed with its IPv4 tail in dotted form.
    out = "::ffff:";
    append4(out, b_.data() + 12);
    return out;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>((b_[2 * i] << 8) | b_[2 * i + 1]);
  // The longest run of two or more zero groups is written as "::" (the
  // first such run on a tie).
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      out += "::";
      // Jumps past the rest of the run. The loop's i++ then lands on the first group after it.
      i += bestLen - 1;
      continue;
    }
    // The group right after "::" and the first group get no separator, because "::" already ends
    // with a colon.
    if (i > 0 && i != bestStart + bestLen) out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[i] >> shift) & 15;
      // Leading zero digits are dropped, but shift 0 always prints, so a zero group is "0".
      if (d || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
  }
  return out;
}

base::Status IPAddr::unmarshalText(std::string_view s) {
  if (s.empty()) {
    *this = {};
    return {};
  }
  auto a = parseIPAddr(s);
  if (!a) return std::unexpected(a.error());
  *this = *a;
  return {};
}

base::Result<IPAddr> parseIPAddr(std::string_view s) {
  // Text without ':' goes to the IPv4 reader, so a name like "host" fails there.
  if (s.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b;
    if (parse4(s, b)) return IPAddr::from4(b);
  } else {
    std::array<uint8_t, 16> b;
    if (parse6(s, b)) return IPAddr::from16(b);
  }
  return base::failf("invalid IP address {}", base::quote(s));
}

IPPrefix::IPPrefix(IPAddr addr, int bits) {
  // Out-of-range bits or an invalid address leave the default, invalid prefix.
  if (addr.isValid() && bits >= 0 && bits <= addr.bitLen()) {
    addr_ = addr;
    bits_ = bits;
  }
}

IPPrefix IPPrefix::masked() const {
  if (!isValid()) return {};
  std::array<uint8_t, 16> b = addr_.as16();
  int first = addr_.is4() ? 96 : 0;
  for (int i = first + bits_; i < 128; i++) b[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  IPAddr a = addr_.is4() ? IPAddr::from4({b[12], b[13], b[14], b[15]}) : IPAddr::from16(b);
  return IPPrefix(a, bits_);
}

bool IPPrefix::contains(const IPAddr& ip) const {
  if (!isValid() || !ip.isValid() || ip.is4() != addr_.is4()) return false;
  // Masks ip to the same length and compares the network addresses. Families must match first,
  // since as16 would make an IPv4 and its mapped form agree.
  return IPPrefix(ip, bits_).masked().addr() == masked().addr();
}

bool IPPrefix::overlaps(const IPPrefix& o) const {
  if (!isValid() || !o.isValid() || addr_.is4() != o.addr_.is4()) return false;
  // Two prefixes overlap exactly when they agree on the shorter length's network.
  int bits = std::min(bits_, o.bits_);
  return IPPrefix(addr_, bits).masked() == IPPrefix(o.addr_, bits).masked();
}

IPAddr IPPrefix::last() const {
  if (!isValid()) return {};
  std::array<uint8_t, 16> b = addr_.as16();
  int first = addr_.is4() ? 96 : 0;
  for (int i = first + bits_; i < 128; i++) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return addr_.is4() ? IPAddr::from4({b[12], b[13], b[14], b[15]}) : IPAddr::from16(b);
}

std::string IPPrefix::string() const {
  if (!isValid()) return "invalid Prefix";
  return addr_.string() + "/" + std::to_string(bits_);
}

base::Status IPPrefix::unmarshalText(std::string_view s) {
  if (s.empty()) {
    *this = {};
    return {};
  }
  auto p = parseIPPrefix(s);
  if (!p) return std::unexpected(p.error());
  *this = *p;
  return {};
}

base::Result<IPPrefix> parseIPPrefix(std::string_view s) {
  auto bad = [&] { return base::failf("invalid prefix {}", base::quote(s)); };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return bad();
  auto a = parseIPAddr(s.substr(0, slash));
  if (!a) return bad();
  std::string_view bs = s.substr(slash + 1);
  // Decimal digits only, no sign and no leading zeros.
  if (bs.empty() || bs.size() > 3 || (bs.size() > 1 && bs[0] == '0') ||
      bs.find_first_not_of("0123456789") != bs.npos) {
    return bad();
  }
  int bits = 0;
  auto [ptr, ec] = std::from_chars(bs.data(), bs.data() + bs.size(), bits);
  // The family's bit length caps the value, which rejects /33 for IPv4 and /129 for IPv6.
  if (ec != std::errc() || ptr != bs.data() + bs.size() || bits > a->bitLen()) return bad();
  return IPPrefix(*a, bits);
}

std::string IPPort::string() const {
  // Brackets keep the port's colon apart from the colons inside IPv6 text.
  if (addr_.is6()) return "[" + addr_.string() + "]:" + std::to_string(port_);
  return addr_.string() + ":" + std::to_string(port_);
}

base::Status IPPort::unmarshalText(std::string_view s) {
  if (s.empty()) {
    *this = {};
    return {};
  }
  auto p = parseIPPort(s);
  if (!p) return std::unexpected(p.error());
  *this = *p;
  return {};
}

base::Result<IPPort> parseIPPort(std::string_view s) {
  auto bad = [&] { return base::failf("invalid address:port {}", base::quote(s)); };
  // The last colon separates the port, since IPv6 text has colons of its own.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = s.substr(0, colon);
  std::string_view ps = s.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto a = parseIPAddr(host);
  if (!a || a->is6() != bracketed) return bad();
  // Digits only, so "+8" and an empty port fail. The five-digit cap keeps from_chars in range, and
  // 65535 is checked next.
  if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != ps.npos) return bad();
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ec != std::errc() || ptr != ps.data() + ps.size() || port > 65535) return bad();
  return IPPort(*a, static_cast<uint16_t>(port));
}

}  // namespace merivane::proto
