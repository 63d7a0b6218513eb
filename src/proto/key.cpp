/*
 * Text forms of Key and parsing back from Base64 or hex; unmarshalText is the in-place wrapper
 * over parseKey.
 */
#include "proto/key.h"

#include <algorithm>

#include "base/text.h"

namespace merivane::proto {

std::string Key::string() const { return base::base64Encode(std::span<const uint8_t>(bytes)); }

std::string Key::shortString() const { return string().substr(0, 8); }

std::string Key::hex() const { return base::hexEncode(std::span<const uint8_t>(bytes)); }

bool Key::isZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

base::Status Key::unmarshalText(std::string_view s) {
  auto k = parseKey(s);
  // On failure *this is left untouched, because it is assigned only after a full parse.
  if (!k) return std::unexpected(k.error());
  *this = *k;
  return {};
}

base::Result<Key> parseKey(std::string_view s) {
  Key k;
  // Base64 is tried first, but 64 hex digits decode as Base64 to 48 bytes, fail the size check and
  // fall through to hex.
  if (auto b = base::base64Decode(s); b && b->size() == Key::kSize) {
    std::copy(b->begin(), b->end(), k.bytes.begin());
    return k;
  }
  if (auto h = base::hexDecode(s); h && h->size() == Key::kSize) {
    std::copy(h->begin(), h->end(), k.bytes.begin());
    return k;
  }
  return base::fail("invalid key");
}

}  // namespace merivane::proto
