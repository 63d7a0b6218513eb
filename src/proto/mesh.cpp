/*
 * Derives per-network mesh addresses: a /64 IPv6 ULA prefix hashed from the network name, IPv6
 * addresses that carry an IPv4 mesh address in their last four bytes, the reverse mapping, and the
 * resolver address inside the IPv4 prefix.
 */
#include "proto/mesh.h"

#include <openssl/sha.h>

#include <algorithm>
#include <string>

namespace merivane::proto {

std::optional<IPPrefix> meshPrefix6(std::string_view network) {
  if (network.empty()) return std::nullopt;
  // The label includes its trailing NUL, making 16 bytes, so it stays separated from the network
  // name in the hash input.
  static constexpr std::string_view kLabel("merivane-ula-v1\0", 16);
  std::string input;
  input.reserve(kLabel.size() + network.size());
  input.append(kLabel);
  input.append(network);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
  std::array<uint8_t, 16> b{};
  b[0] = 0xfd;
  // 0xfd plus 5 digest bytes fill 48 bits; bytes 6 and 7 stay zero from the initialiser, and the
  // /64 covers bytes 0 to 7.
  std::copy(digest, digest + 5, b.begin() + 1);
  return IPPrefix(IPAddr::from16(b), 64);
}

std::optional<IPAddr> meshAddr6(std::string_view network, const IPAddr& ip4) {
  auto prefix = meshPrefix6(network);
  if (!prefix || !ip4.is4()) return std::nullopt;
  std::array<uint8_t, 16> b = prefix->addr().as16();
  std::fill(b.begin() + 8, b.end(), 0);
  auto v4 = ip4.as4();
  std::copy(v4.begin(), v4.end(), b.begin() + 12);
  return IPAddr::from16(b);
}

std::pair<IPAddr, bool> meshAddr4(const std::optional<IPPrefix>& prefix6, const IPAddr& ip) {
  // Anything outside the prefix, plain IPv4 or v4-mapped is returned unchanged with false.
  if (!prefix6 || !ip.is6() || ip.is4In6() || !prefix6->contains(ip)) return {ip, false};
  auto b = ip.as16();
  if (b[8] || b[9] || b[10] || b[11]) return {ip, false};
  return {IPAddr::from4({b[12], b[13], b[14], b[15]}), true};
}

IPAddr resolverAddr(const IPPrefix& prefix4) {
  if (!prefix4.isValid() || !prefix4.addr().is4()) return {};
  constexpr IPAddr kService = IPAddr::v4(100, 100, 100, 100);
  // Otherwise the address is the one just before the prefix's last().
  if (prefix4.contains(kService)) return kService;
  return prefix4.last().prev();
}

}  // namespace merivane::proto
