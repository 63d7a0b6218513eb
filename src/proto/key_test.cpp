/*
 * Tests Key's text forms, parseKey's accepted and rejected inputs, that a failed unmarshalText
 * keeps the old value, and that keys work in hashed and ordered containers. The counting key, with
 * bytes 0 to 31, gives fixed expected strings.
 */
#include "proto/key.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

#include "base/text.h"

namespace merivane::proto {
namespace {

Key counting() {
  Key k;
  for (size_t i = 0; i < Key::kSize; i++) k.bytes[i] = static_cast<uint8_t>(i);
  return k;
}

constexpr std::string_view kCountingB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kCountingHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(Key, TextForms) {
  Key k = counting();
  EXPECT_EQ(k.string(), kCountingB64);
  EXPECT_EQ(k.marshalText(), kCountingB64);
  // shortString is the first 8 characters of the Base64 form.
  EXPECT_EQ(k.shortString(), "AAECAwQF");
  EXPECT_EQ(k.hex(), kCountingHex);
  EXPECT_FALSE(k.isZero());

  Key zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.string(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(zero.hex(), std::string(64, '0'));
}

TEST(Key, Parse) {
  // toLower followed by toupper on each character yields the all-uppercase form, which parseKey
  // must also accept.
  std::string upperHex = base::toLower(kCountingHex);
  for (auto& c : upperHex) c = static_cast<char>(std::toupper(c));
  // 64 hex digits are also Base64 (of 48 bytes): hexadecimal must still win.
  Key ff;
  ff.bytes.fill(0xff);

  struct Case {
    std::string text;
    std::optional<Key> want;  // nullopt: "invalid key"
  };
  const Case cases[] = {
      {std::string(kCountingB64), counting()},
      {std::string(kCountingHex), counting()},
      {upperHex, counting()},
      {std::string(64, 'f'), ff},
      {std::string(kCountingB64.substr(0, 43)), std::nullopt},      // 43 characters
      {std::string(kCountingB64.substr(0, 43)) + "A", std::nullopt},  // no padding, wrong length
      {std::string(kCountingHex.substr(0, 63)), std::nullopt},      // 63 digits
      {std::string(kCountingHex) + "00", std::nullopt},             // 33 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", std::nullopt},  // 31 bytes
      {"", std::nullopt},
      {"not a key", std::nullopt},
      {std::string(kCountingB64) + "\n", std::nullopt},
  };
  // Each rejection must report exactly "invalid key", whatever the cause.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = parseKey(c.text);
    if (c.want) {
      ASSERT_TRUE(k) << k.error().message();
      EXPECT_EQ(*k, *c.want);
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().message(), "invalid key");
    }
  }
}

TEST(Key, UnmarshalKeepsValueOnError) {
  Key k = counting();
  // unmarshalText returns an error status here, which converts to false.
  EXPECT_FALSE(k.unmarshalText("bad"));
  EXPECT_EQ(k, counting());
  Key other;
  ASSERT_TRUE(other.unmarshalText(k.string()));
  EXPECT_EQ(other, k);
}

TEST(Key, UsableAsMapKey) {
  Key a = counting();
  Key b = counting();
  b.bytes[31] = 0xff;
  // a and b differ only in byte 31, so std::hash, which reads just the first word, gives them the
  // same hash. The set still holds 2 because equality compares all 32 bytes.
  std::unordered_set<Key> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  std::map<Key, int> m{{b, 2}, {a, 1}};
  EXPECT_EQ(m.begin()->first, a);
  // The defaulted ordering compares bytes in sequence, so 0x1f against 0xff in the last byte
  // decides.
  EXPECT_LT(a, b);
}

}  // namespace
}  // namespace merivane::proto
