// Symmetric keys for data that leaves the device: derivation of purpose keys
// (HKDF-SHA256), keyed hashes (HMAC-SHA256) and sealed blobs (AES-256-GCM).
//
// A sealed blob is laid out as
//   [0]      format version, always 1
//   [1..13)  12-byte random nonce
//   [13..)   ciphertext followed by the 16-byte tag
// so it is kSealOverhead bytes longer than its plaintext. The additional
// data is not stored; it must be given again to open the blob.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace merivane::secure {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealOverhead = 1 + kNonceSize + kTagSize;  // 29
inline constexpr uint8_t kSealVersion = 1;

// The one error every bad blob gives, whatever is wrong with it.
inline constexpr std::string_view kDecryptionFailed = "decryption failed (wrong key or corrupted data)";

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Key {
  std::array<uint8_t, kKeySize> bytes{};

  // HKDF-SHA256 of the key, no salt, info "merivane/" + label: the first 32
  // bytes.
  Key Derive(std::string_view label) const;

  // HMAC-SHA256 of data under the key.
  std::array<uint8_t, 32> MAC(std::span<const uint8_t> data) const;

  // A fresh blob sealing plaintext with ad as additional data.
  std::vector<uint8_t> Seal(std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) const;
  // The same into out, which must hold plaintext.size() + kSealOverhead
  // bytes. plaintext either does not overlap out or lies exactly where the
  // ciphertext goes (out + 1 + kNonceSize), to be sealed in place.
  void SealTo(std::span<const uint8_t> plaintext, std::span<const uint8_t> ad, uint8_t* out) const;

  // The plaintext of blob, or kDecryptionFailed.
  base::Result<std::vector<uint8_t>> Open(std::span<const uint8_t> blob, std::span<const uint8_t> ad) const;
  // The same without a copy: the blob is decrypted where it lies, and the
  // plaintext is the part of it after the version and the nonce. On failure
  // the blob's content is garbage.
  base::Result<std::span<uint8_t>> OpenInPlace(std::span<uint8_t> blob, std::span<const uint8_t> ad) const;

  bool operator==(const Key&) const = default;
};

}  // namespace merivane::secure
