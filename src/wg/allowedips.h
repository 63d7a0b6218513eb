// The allowed-IPs table: IPv4 and IPv6 prefixes, each owned by one peer.
// Outgoing packets go to the owner of the longest prefix that holds their
// destination; an incoming packet is accepted only when the longest prefix
// holding its source belongs to the peer it came from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace merivane::wg {

struct Prefix {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes; host bits zero
  uint8_t bits = 0;

  // "10.0.0.0/8", "fd00::/64", or an address alone (a host prefix). The host
  // bits are cleared.
  static std::optional<Prefix> parse(std::string_view text);
  std::string toString() const;
  bool operator==(const Prefix&) const = default;
};

class AllowedIps {
 public:
  using Owner = const void*;

  // Inserts or moves the prefix to owner.
  void insert(const Prefix& p, Owner owner);
  // Removes the prefix if owner has it.
  void remove(const Prefix& p, Owner owner);
  void removeOwner(Owner owner);
  void clear();
  // The owner of the longest prefix holding the address (4 or 16 bytes).
  Owner lookup(std::span<const uint8_t> addr) const;
  std::vector<Prefix> prefixesOf(Owner owner) const;
  // Every owner's prefixes, in one pass over the table.
  std::unordered_map<Owner, std::vector<Prefix>> prefixesByOwner() const;
  size_t size() const;

 private:
  struct U128 {
    uint64_t hi = 0, lo = 0;
    bool operator==(const U128&) const = default;
  };
  struct U128Hash {
    size_t operator()(const U128& u) const { return std::hash<uint64_t>()(u.hi * 0x9e3779b97f4a7c15ULL ^ u.lo); }
  };
  static U128 toU128(const uint8_t* p);
  static U128 mask128(U128 v, unsigned bits);
  void refreshLengths();
  // Calls fn(owner, prefix) for every prefix, shorter ones first.
  template <class F>
  void forEach(F&& fn) const;

  std::array<std::unordered_map<uint32_t, Owner>, 33> v4_;
  std::array<std::unordered_map<U128, Owner, U128Hash>, 129> v6_;
  std::vector<uint8_t> lengths4_, lengths6_;  // present lengths, longest first
};

}  // namespace merivane::wg
