/*
 * Tests Key against a fixed key whose bytes are 0 to 31. Derived keys and MACs are compared with
 * reference hex values. Blobs are checked for their layout, for fresh nonces, and for round trips
 * through Seal, SealTo, Open and OpenInPlace at three plaintext sizes. Each kind of damaged blob,
 * wrong key or wrong additional data must give the same fixed error from both opens.
 */
#include "secure/key.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace merivane::secure {
namespace {

// Bytes 0, 1, ..., 31, so the reference values below are reproducible.
Key testKey() {
  Key k;
  for (size_t i = 0; i < k.bytes.size(); i++) k.bytes[i] = static_cast<uint8_t>(i);
  return k;
}

std::string hex(std::span<const uint8_t> b) { return base::hexEncode(b); }

TEST(Key, DeriveIsHKDFSHA256WithThePrefixedLabel) {
  // Reference values computed independently (RFC 5869 with an empty salt).
  struct {
    const char* label;
    const char* want;
  } cases[] = {
      {"backup/chunk-id", "f2573351085afbace3525a746fca35ae9c3ab1374b758e2350be4b627a8655bb"},
      {"backup/chunk-enc", "8bf09417de3a84a0f0b60c19acde8126521ea12c7c4afbc20d1f927210a06ce1"},
      {"backup/manifest", "cf9451be6f25ec2c1d9c76edc3811eddda1a10a00aef1146d266a99a599e2475"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(testKey().Derive(c.label).bytes), c.want) << c.label;
}

TEST(Key, MACIsHMACSHA256) {
  Key k = testKey().Derive("backup/chunk-id");
  // The empty span checks the empty-data path in MAC.
  EXPECT_EQ(hex(k.MAC({})), "e65294950912bf1ae9cb27d60d85c74aa6eb8f159191f8bb74077ff3cd502fc6");
  EXPECT_EQ(hex(k.MAC(bytesOf("abc"))), "03f9c258405b9926267ecf53658bd1c464ac683fa6ca0aaf8dd86785751bfbbf");
}

TEST(Key, SealLayoutAndFreshNonces) {
  Key k = testKey();
  auto ad = bytesOf("ad");
  // The empty plaintext makes a blob of only the 29 overhead bytes; 100000 bytes goes through
  // several update calls' worth of data.
  for (std::string pt : {std::string(), std::string("hello"), std::string(100000, 'x')}) {
    auto a = k.Seal(bytesOf(pt), ad);
    auto b = k.Seal(bytesOf(pt), ad);
    ASSERT_EQ(a.size(), pt.size() + 29);
    EXPECT_EQ(a[0], 1);
    // The nonce is random for each seal, so equal inputs still give different blobs.
    EXPECT_NE(a, b) << "two seals of the same plaintext must differ";
    for (const auto* blob : {&a, &b}) {
      auto opened = k.Open(*blob, ad);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(std::string(opened->begin(), opened->end()), pt);
      // Opened where it lies: the plaintext follows the version and nonce.
      auto copy = *blob;
      auto inPlace = k.OpenInPlace(copy, ad);
      ASSERT_TRUE(inPlace.has_value()) << inPlace.error().message();
      // Offset 13 is the one version byte plus the 12 nonce bytes.
      EXPECT_EQ(inPlace->data(), copy.data() + 13);
      EXPECT_EQ(std::string(inPlace->begin(), inPlace->end()), pt);
    }
    // Sealed in place: the plaintext already sits where the ciphertext goes.
    std::vector<uint8_t> buf(pt.size() + 29);
    // The plaintext is placed at offset 13, exactly where SealTo writes the ciphertext, to check
    // sealing in place.
    std::copy(pt.begin(), pt.end(), buf.begin() + 13);
    k.SealTo(std::span(buf.data() + 13, pt.size()), ad, buf.data());
    auto opened = k.Open(buf, ad);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), pt);
  }
}

TEST(Key, OpenGivesOneFixedErrorForEveryBadBlob) {
  Key k = testKey();
  auto ad = bytesOf("merivane-manifest-v1");
  auto good = k.Seal(bytesOf("some plaintext"), ad);
  // Returns a copy of good with the lowest bit of byte i flipped. With the 14-byte plaintext, byte
  // 3 is in the nonce (1 to 12), byte 15 is in the ciphertext (13 to 26) and the last byte is in
  // the tag.
  auto flipped = [&](size_t i) {
    auto b = good;
    b[i] ^= 0x01;
    return b;
  };
  Key other = k.Derive("other");
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    Key key;
    std::string ad;
  } cases[] = {
      {"28 bytes", std::vector<uint8_t>(28, 1), k, "merivane-manifest-v1"},
      {"empty", {}, k, "merivane-manifest-v1"},
      {"version 2", [&] { auto b = good; b[0] = 2; return b; }(), k, "merivane-manifest-v1"},
      {"flipped nonce bit", flipped(3), k, "merivane-manifest-v1"},
      {"flipped ciphertext bit", flipped(15), k, "merivane-manifest-v1"},
      {"flipped tag bit", flipped(good.size() - 1), k, "merivane-manifest-v1"},
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), k, "merivane-manifest-v1"},
      {"wrong key", good, other, "merivane-manifest-v1"},
      {"wrong additional data", good, k, "merivane-manifest-v2"},
  };
  for (const auto& c : cases) {
    auto r = c.key.Open(c.blob, bytesOf(c.ad));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), "decryption failed (wrong key or corrupted data)") << c.name;
    // OpenInPlace gets its own copy, since a failed open leaves the bytes changed.
    auto blob = c.blob;
    auto inPlace = c.key.OpenInPlace(blob, bytesOf(c.ad));
    ASSERT_FALSE(inPlace.has_value()) << c.name;
    EXPECT_EQ(inPlace.error().message(), "decryption failed (wrong key or corrupted data)") << c.name;
  }
}

}  // namespace
}  // namespace merivane::secure
