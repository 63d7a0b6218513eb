/*
 * Keeps a longest-prefix-match table from IPv4 and IPv6 prefixes to opaque owner pointers. There
 * is one hash map per prefix length, keyed by the masked address as a host-order integer.
 * Prefix::parse produces prefixes with their host bits cleared, and insert and remove index them
 * by length. Every mutation rebuilds the lists of lengths in use. lookup walks those lists from
 * longest to shortest, masking the query address at each length, so the first hit is the most
 * specific owner. forEach turns the maps back into Prefix values for the listing calls.
 */
#include "wg/allowedips.h"

#include "base/inet.h"

#include <charconv>
#include <cstring>

namespace merivane::wg {
namespace {

// A big-endian IPv4 address from bytes that need not be aligned.
uint32_t load32(const uint8_t* p) {
  // memcpy avoids a misaligned load, and ntohl turns network order into a host integer so that
  // masks apply to its high bits.
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return ntohl(v);
}

uint32_t mask32(uint32_t v, unsigned bits) {
  return bits == 0 ? 0 : v & (~uint32_t(0) << (32 - bits));
}

}  // namespace

std::optional<Prefix> Prefix::parse(std::string_view text) {
  std::string_view addrText = text;
  std::optional<unsigned> bits;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addrText = text.substr(0, slash);
    std::string_view b = text.substr(slash + 1);
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
    if (b.empty() || ec != std::errc() || ptr != b.data() + b.size()) return std::nullopt;
    bits = v;
  }
  // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
  std::string a(addrText);
  Prefix p;
  if (inet_pton(AF_INET, a.c_str(), p.addr.data()) == 1) {
    p.v6 = false;
    // Checked before the cast to uint8_t, so a length like 300 fails instead of wrapping.
    if (bits.value_or(32) > 32) return std::nullopt;
    p.bits = uint8_t(bits.value_or(32));
    uint32_t v = load32(p.addr.data());
    v = htonl(mask32(v, p.bits));
    std::memcpy(p.addr.data(), &v, 4);
    return p;
  }
  if (inet_pton(AF_INET6, a.c_str(), p.addr.data()) == 1) {
    p.v6 = true;
    if (bits.value_or(128) > 128) return std::nullopt;
    p.bits = uint8_t(bits.value_or(128));
    for (unsigned i = 0; i < 16; ++i) {
      // Example: for /20, bytes 0 and 1 keep 8 bits, byte 2 keeps 4 (mask 0xf0), and bytes 3
      // onward are cleared.
      unsigned keep = p.bits > i * 8 ? std::min(8u, p.bits - i * 8) : 0;
      p.addr[i] &= keep == 0 ? 0 : uint8_t(0xff << (8 - keep));
    }
    return p;
  }
  return std::nullopt;
}

std::string Prefix::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

AllowedIps::U128 AllowedIps::toU128(const uint8_t* p) {
  U128 u;
  // Big-endian, so the first byte lands at the top of hi, matching how mask128 keeps high bits.
  for (int i = 0; i < 8; ++i) u.hi = u.hi << 8 | p[i];
  for (int i = 8; i < 16; ++i) u.lo = u.lo << 8 | p[i];
  return u;
}

AllowedIps::U128 AllowedIps::mask128(U128 v, unsigned bits) {
  // Zero bits returns all zeros because shifting a 64-bit value by 64 is undefined.
  if (bits == 0) return {};
  if (bits <= 64) return {v.hi & (~uint64_t(0) << (64 - bits)), 0};
  if (bits == 128) return v;
  return {v.hi, v.lo & (~uint64_t(0) << (128 - bits))};
}

void AllowedIps::refreshLengths() {
  lengths4_.clear();
  lengths6_.clear();
  // Rebuilt from scratch after each change; lookup relies on the longest-first order.
  for (int b = 32; b >= 0; --b)
    if (!v4_[b].empty()) lengths4_.push_back(uint8_t(b));
  for (int b = 128; b >= 0; --b)
    if (!v6_[b].empty()) lengths6_.push_back(uint8_t(b));
}

void AllowedIps::insert(const Prefix& p, Owner owner) {
  if (p.v6) {
    // Assignment overwrites any existing owner, which moves the prefix. Keys must have host bits
    // clear, as parse leaves them, because lookup masks only the query address.
    v6_[p.bits][toU128(p.addr.data())] = owner;
  } else {
    v4_[p.bits][load32(p.addr.data())] = owner;
  }
  refreshLengths();
}

void AllowedIps::remove(const Prefix& p, Owner owner) {
  if (p.v6) {
    auto& m = v6_[p.bits];
    auto it = m.find(toU128(p.addr.data()));
    // An owner mismatch leaves the entry in place; the lengths are refreshed either way.
    if (it != m.end() && it->second == owner) m.erase(it);
  } else {
    auto& m = v4_[p.bits];
    auto it = m.find(load32(p.addr.data()));
    if (it != m.end() && it->second == owner) m.erase(it);
  }
  refreshLengths();
}

void AllowedIps::removeOwner(Owner owner) {
  for (auto& m : v4_) std::erase_if(m, [&](const auto& kv) { return kv.second == owner; });
  for (auto& m : v6_) std::erase_if(m, [&](const auto& kv) { return kv.second == owner; });
  refreshLengths();
}

void AllowedIps::clear() {
  for (auto& m : v4_) m.clear();
  for (auto& m : v6_) m.clear();
  refreshLengths();
}

AllowedIps::Owner AllowedIps::lookup(std::span<const uint8_t> addr) const {
  if (addr.size() == 4) {
    // Built big-endian like load32 so that keys compare equal. Other sizes fall through to
    // nullptr.
    uint32_t v = uint32_t(addr[0]) << 24 | uint32_t(addr[1]) << 16 | uint32_t(addr[2]) << 8 | addr[3];
    for (uint8_t b : lengths4_) {
      const auto& m = v4_[b];
      if (auto it = m.find(mask32(v, b)); it != m.end()) return it->second;
    }
  } else if (addr.size() == 16) {
    U128 v = toU128(addr.data());
    for (uint8_t b : lengths6_) {
      const auto& m = v6_[b];
      if (auto it = m.find(mask128(v, b)); it != m.end()) return it->second;
    }
  }
  return nullptr;
}

template <class F>
void AllowedIps::forEach(F&& fn) const {
  // Within one length, the order follows unordered_map iteration, not address order.
  for (int b = 0; b <= 32; ++b) {
    for (const auto& [k, o] : v4_[b]) {
      Prefix p;
      uint32_t n = htonl(k);
      std::memcpy(p.addr.data(), &n, 4);
      p.bits = uint8_t(b);
      fn(o, p);
    }
  }
  for (int b = 0; b <= 128; ++b) {
    for (const auto& [k, o] : v6_[b]) {
      Prefix p;
      p.v6 = true;
      for (int i = 0; i < 8; ++i) p.addr[i] = uint8_t(k.hi >> (56 - 8 * i));
      for (int i = 0; i < 8; ++i) p.addr[8 + i] = uint8_t(k.lo >> (56 - 8 * i));
      p.bits = uint8_t(b);
      fn(o, p);
    }
  }
}

std::vector<Prefix> AllowedIps::prefixesOf(Owner owner) const {
  std::vector<Prefix> out;
  forEach([&](Owner o, const Prefix& p) {
    if (o == owner) out.push_back(p);
  });
  return out;
}

std::unordered_map<AllowedIps::Owner, std::vector<Prefix>> AllowedIps::prefixesByOwner() const {
  std::unordered_map<Owner, std::vector<Prefix>> out;
  // operator[] creates an owner's vector when that owner's first prefix arrives.
  forEach([&](Owner o, const Prefix& p) { out[o].push_back(p); });
  return out;
}

size_t AllowedIps::size() const {
  size_t n = 0;
  for (const auto& m : v4_) n += m.size();
  for (const auto& m : v6_) n += m.size();
  return n;
}

}  // namespace merivane::wg
