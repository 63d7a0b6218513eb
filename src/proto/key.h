// Curve25519 keys as the coordination protocol and the state file carry
// them: 32 bytes, written as standard Base64 (44 characters).
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace merivane::proto {

struct Key {
  static constexpr size_t kSize = 32;
  std::array<uint8_t, kSize> bytes{};

  Key() = default;
  explicit Key(std::span<const uint8_t, kSize> b) { std::copy(b.begin(), b.end(), bytes.begin()); }

  // Standard Base64 with padding, 44 characters.
  std::string string() const;
  // The first 8 characters of string(), for logs and listings.
  std::string shortString() const;
  // 64 lowercase hexadecimal digits.
  std::string hex() const;
  bool isZero() const;

  std::string marshalText() const { return string(); }
  base::Status unmarshalText(std::string_view s);

  const uint8_t* data() const { return bytes.data(); }
  uint8_t* data() { return bytes.data(); }

  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;
};

// Base64 (with padding) of exactly 32 bytes, else hexadecimal in either
// letter case of exactly 32 bytes; "invalid key" otherwise.
base::Result<Key> parseKey(std::string_view s);

}  // namespace merivane::proto

template <>
struct std::hash<merivane::proto::Key> {
  size_t operator()(const merivane::proto::Key& k) const noexcept {
    // The bytes are uniformly random: the first word is a good hash.
    size_t h;
    std::memcpy(&h, k.bytes.data(), sizeof h);
    return h;
  }
};
