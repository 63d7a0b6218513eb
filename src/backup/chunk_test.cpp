/*
 * Tests the chunk and manifest sealing of the backup keys. Subkeys come from one backup key by
 * label. Chunks are named by a hex HMAC, compressed as raw DEFLATE, sealed with their ID as
 * associated data, and opened three ways. Manifests are JSON in gzip, sealed under a fixed
 * associated string and bounded in size. Each error case pins its exact message.
 */
#include "backup/chunk.h"

#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record.h"
#include "base/text.h"

namespace merivane::backup {
namespace {

using ::testing::HasSubstr;

// Byte i of the key is i + seed, wrapping at 256, so seeds 1, 3 and 7 give keys that differ from
// the default in every byte.
secure::Key backupKey(uint8_t seed = 0) {
  secure::Key k;
  for (size_t i = 0; i < k.bytes.size(); i++) k.bytes[i] = static_cast<uint8_t>(i + seed);
  return k;
}

// Seeding mt19937 makes each call repeatable; only the low byte of each draw is kept, so the data
// stays incompressible.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The numbered lines keep repeating with small changes, so the result compresses well; the resize
// cuts the last line to give exactly n bytes.
std::vector<uint8_t> textBytes(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Inflates a raw DEFLATE stream with zlib, the reference decompressor.
std::vector<uint8_t> zlibInflateRaw(const std::vector<uint8_t>& in, size_t max) {
  z_stream z{};
  // Negative window bits select a raw DEFLATE stream with no zlib header or trailer.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<uint8_t> out(max);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // With a single output buffer of max bytes, Z_STREAM_END is reached only if the whole stream
  // inflates within max.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(Keys, DerivedFromTheBackupKeyByLabel) {
  Keys k = DeriveKeys(backupKey());
  EXPECT_EQ(k.chunkID, backupKey().Derive("backup/chunk-id"));
  EXPECT_EQ(k.chunk, backupKey().Derive("backup/chunk-enc"));
  EXPECT_EQ(k.manifest, backupKey().Derive("backup/manifest"));
}

TEST(Keys, ChunkIDIsHexHMACAndDependsOnTheBackupKey) {
  Keys k = DeriveKeys(backupKey());
  // HMAC-SHA256 of zero bytes under the chunk-ID key of backupKey(),
  // computed independently.
  EXPECT_EQ(k.ChunkID({}), "e65294950912bf1ae9cb27d60d85c74aa6eb8f159191f8bb74077ff3cd502fc6");
  // A different backup key must give a different ID for the same (empty) content.
  EXPECT_NE(DeriveKeys(backupKey(1)).ChunkID({}), k.ChunkID({}));
}

// Segments of 64 KiB, random where pattern has 'r' and text where it has
// 't', the last one cut to make n bytes in all.
std::vector<uint8_t> segments(const std::string& pattern, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < pattern.size(); i++) {
    // The seed is the segment's index, so random segments differ from one another, while every
    // text segment is the same.
    auto seg = pattern[i] == 'r' ? randomBytes(65536, static_cast<uint32_t>(i)) : textBytes(65536);
    out.insert(out.end(), seg.begin(), seg.end());
  }
  // For "rrt" with n = 2*65536 + 3000, this keeps both random segments and the first 3000 bytes of
  // text.
  out.resize(n);
  return out;
}

TEST(Keys, SealedChunksRoundTripAndAreStandardRawDeflate) {
  Keys k = DeriveKeys(backupKey());
  std::vector<std::vector<uint8_t>> inputs = {
      {}, {'x'}, textBytes(100000), randomBytes(kChunkSize, 1), textBytes(kChunkSize),
      // Random and text segments side by side, in long and short runs, and
      // random data with a tail too short to judge.
      segments(std::string(32, 'r') + std::string(32, 't'), kChunkSize), segments("rtrtrtrtrt", 600000),
      segments("ttttttttr", 9 * 65536 - 1), segments("rrt", 2 * 65536 + 3000), randomBytes(65535 * 3 + 7, 2)};
  std::vector<uint8_t> reused;  // one buffer for all, large chunks before small ones
  for (const auto& pt : inputs) {
    std::string id = k.ChunkID(pt);
    auto sealed = k.SealChunk(id, pt);
    auto opened = k.OpenChunk(id, sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, pt);
    auto into = k.OpenChunkInto(id, sealed, reused);
    ASSERT_TRUE(into.has_value()) << into.error().message();
    EXPECT_TRUE(std::ranges::equal(*into, pt)) << "size " << pt.size();
    // OpenChunkInPlace may overwrite the blob it opens, so it gets a copy and leaves sealed intact
    // for the check below.
    auto copy = sealed;
    std::vector<uint8_t> room(kOpenChunkRoom);
    auto inPlace = k.OpenChunkInPlace(id, copy, room);
    ASSERT_TRUE(inPlace.has_value()) << inPlace.error().message();
    EXPECT_TRUE(std::ranges::equal(*inPlace, pt)) << "size " << pt.size();
    // What is inside the seal is a plain raw DEFLATE stream.
    auto inner = k.chunk.Open(sealed, secure::bytesOf(id));
    ASSERT_TRUE(inner.has_value());
    // A limit of kChunkSize + 1 lets a full chunk inflate, so a mismatch here shows up as an
    // inequality rather than a short stream.
    EXPECT_EQ(zlibInflateRaw(*inner, kChunkSize + 1), pt) << "size " << pt.size();
  }
  EXPECT_LT(k.SealChunk("x", textBytes(kChunkSize)).size(), kChunkSize / 4) << "level 1 still compresses text";
  // Random data costs only the stored blocks' 5-byte headers; the text half
  // of a mixed chunk is still compressed.
  EXPECT_EQ(k.SealChunk("x", randomBytes(kChunkSize, 3)).size(), 29 + kChunkSize + 5 * 65);
  EXPECT_LT(k.SealChunk("x", segments("rt", 2 * 65536)).size(), 65536 + 65536 / 4);
  // An empty chunk shows that the seal adds 29 bytes around the DEFLATE stream, the same overhead
  // the line above assumes.
  EXPECT_EQ(k.SealChunk(k.ChunkID({}), {}).size(), 29 + deflateFast({}).size());
}

TEST(Keys, OpenChunkErrors) {
  Keys k = DeriveKeys(backupKey());
  auto pt = textBytes(5000);
  std::string id = k.ChunkID(pt);
  std::string otherID = k.ChunkID(textBytes(10));
  auto sealed = k.SealChunk(id, pt);
  auto tampered = sealed;
  // Flipping one bit inside the sealed bytes must make authentication fail, not yield altered
  // plaintext.
  tampered[40] ^= 0x80;
  // Blobs sealed with the right key and ID around content that is not what
  // the ID names.
  auto sealRaw = [&](const std::string& asID, const std::vector<uint8_t>& inner) {
    // This seals with the right key and ID but skips SealChunk, so the check made after decryption
    // is what fails.
    return k.chunk.Seal(inner, secure::bytesOf(asID));
  };
  std::vector<uint8_t> notDeflate = {0xff, 0xff, 0xff, 0xff};
  auto tooBig = textBytes(kChunkSize + 2);
  // Error messages show an ID only by its first 12 characters; the "abc" case shows that a shorter
  // ID is printed whole.
  std::string sid = id.substr(0, 12), soid = otherID.substr(0, 12);
  struct Case {
    const char* name;
    std::string id;
    std::vector<uint8_t> blob;
    Keys keys;
    std::string want;
  } cases[] = {
      {"under another ID", otherID, sealed, k, "chunk " + soid + ": decryption failed (wrong key or corrupted data)"},
      {"tampered", id, tampered, k, "chunk " + sid + ": decryption failed (wrong key or corrupted data)"},
      {"wrong key", id, sealed, DeriveKeys(backupKey(7)),
       "chunk " + sid + ": decryption failed (wrong key or corrupted data)"},
      {"short ID shown whole", "abc", sealed, k, "chunk abc: decryption failed (wrong key or corrupted data)"},
      {"not a DEFLATE stream", id, sealRaw(id, notDeflate), k, "chunk " + sid + ": decompress: flate: corrupt input"},
      {"other content", otherID, sealRaw(otherID, deflateFast(pt)), k,
       "chunk " + soid + ": content does not match its ID"},
      {"inflates beyond 4 MiB + 1", id, sealRaw(id, deflateFast(tooBig)), k,
       "chunk " + sid + ": content does not match its ID"},
  };
  for (const auto& c : cases) {
    auto r = c.keys.OpenChunk(c.id, c.blob);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // OpenChunkInPlace gets its own copy because it may alter the blob it is given.
    auto blob = c.blob;
    std::vector<uint8_t> room(kOpenChunkRoom);
    auto inPlace = c.keys.OpenChunkInPlace(c.id, blob, room);
    ASSERT_FALSE(inPlace.has_value()) << c.name;
    EXPECT_EQ(inPlace.error().message(), c.want) << c.name;
  }
}

Manifest sampleManifest() {
  Manifest m;
  m.device_id = "dev-1";
  m.hostname = "laptop";
  m.created = base::Time::fromUnix(1700000000, 123456000);
  m.roots = {"C:\\Users\\ann\\Documents"};
  m.files.push_back(FileEntry{"C:\\Users\\ann\\Documents\\a.txt", 3, 0644, base::Time::fromUnix(1600000000, 5),
                              {std::string(64, 'a')}});
  // An entry with no chunks and a whole-second time tests empty lists and a time with no fraction.
  m.files.push_back(FileEntry{"C:\\Users\\ann\\Documents\\empty", 0, 0600, base::Time::fromUnix(1600000001), {}});
  return m;
}

TEST(Manifest, JSONKeysInOrderAndEmptyOptionalsLeftOut) {
  Manifest m = sampleManifest();
  // Modes are written in decimal (0644 as 420, 0600 as 384), zero nanoseconds drop the fraction,
  // and errors and shadow_copy are left out while empty or false.
  EXPECT_EQ(base::rec::toJSON(m),
            R"({"version":1,"device_id":"dev-1","hostname":"laptop","os":"windows",)"
            R"("created":"2023-11-14T22:13:20.123456Z","roots":["C:\\Users\\ann\\Documents"],)"
            R"("files":[{"p":"C:\\Users\\ann\\Documents\\a.txt","s":3,"m":420,"t":"2020-09-13T12:26:40.000000005Z",)"
            R"("c":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]},)"
            R"({"p":"C:\\Users\\ann\\Documents\\empty","s":0,"m":384,"t":"2020-09-13T12:26:41Z","c":[]}]})");
  m.errors.push_back({"C:\\x", "boom"});
  m.shadow_copy = true;
  // Once set, errors and shadow_copy come last, in that order.
  EXPECT_THAT(base::rec::toJSON(m), HasSubstr(R"(,"errors":[{"p":"C:\\x","e":"boom"}],"shadow_copy":true})"));
}

TEST(Manifest, SealsAndOpens) {
  Keys k = DeriveKeys(backupKey());
  Manifest m = sampleManifest();
  m.errors.push_back({"C:\\locked", "in use"});
  auto sealed = k.SealManifest(m);
  ASSERT_TRUE(sealed.has_value());
  // Inside: a gzip stream of the JSON.
  auto inner = k.manifest.Open(*sealed, secure::bytesOf("merivane-manifest-v1"));
  ASSERT_TRUE(inner.has_value());
  ASSERT_GE(inner->size(), 2u);
  // 0x1f 0x8b are the gzip magic bytes.
  EXPECT_EQ((*inner)[0], 0x1f);
  EXPECT_EQ((*inner)[1], 0x8b);
  auto back = k.OpenManifest(*sealed);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(Manifest, OpenErrors) {
  Keys k = DeriveKeys(backupKey());
  auto seal = [&](const std::vector<uint8_t>& inner) {
    return k.manifest.Seal(inner, secure::bytesOf("merivane-manifest-v1"));
  };
  auto good = *k.SealManifest(sampleManifest());
  auto notJSON = gzipDefault(secure::bytesOf("not json"));
  auto gz = gzipDefault(secure::bytesOf(base::rec::toJSON(sampleManifest())));
  auto badCRC = gz;
  // The gzip trailer is a CRC32 followed by the length, four bytes each, so size - 6 lies within
  // the CRC.
  badCRC[badCRC.size() - 6] ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    Keys keys;
    std::string want;
  } cases[] = {
      {"wrong key", good, DeriveKeys(backupKey(3)), "manifest: decryption failed (wrong key or corrupted data)"},
      {"chunk AD", k.manifest.Seal(gz, secure::bytesOf("x")), k,
       "manifest: decryption failed (wrong key or corrupted data)"},
      {"not gzip", seal(std::vector<uint8_t>{'{', '}', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), k, "gzip: invalid header"},
      {"empty", seal({}), k, "EOF"},
      {"cut short", seal(std::vector<uint8_t>(gz.begin(), gz.begin() + gz.size() / 2)), k, "unexpected EOF"},
      {"bad checksum", seal(badCRC), k, "gzip: invalid checksum"},
  };
  for (const auto& c : cases) {
    auto r = c.keys.OpenManifest(c.blob);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // Bad JSON is checked only for mentioning Manifest, not for an exact message.
  auto r = k.OpenManifest(seal(notJSON));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("Manifest"));
}

// A gzip stream of a few KiB can inflate to gigabytes: a manifest is read
// only up to its limit, and a run never writes one past it.
TEST(Manifest, SizeIsBounded) {
  Keys k = DeriveKeys(backupKey());
  constexpr size_t kLimit = size_t{1} << 20;
  auto bomb = k.manifest.Seal(gzipDefault(std::vector<uint8_t>(2 * kLimit, ' ')), secure::bytesOf(kManifestAD));
  // Two MiB of spaces must seal to under 16 KiB, which shows how far a small blob can inflate.
  ASSERT_LT(bomb.size(), kLimit / 64);
  auto r = k.OpenManifest(bomb, kLimit);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "manifest: more than 1 MB once decompressed; refusing it");

  // Exactly at the limit is fine, one byte less is not.
  Manifest m = sampleManifest();
  // The limit is measured against the JSON text, so n is the smallest limit this manifest passes.
  size_t n = base::rec::toJSON(m).size();
  auto sealed = k.SealManifest(m, n);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  auto back = k.OpenManifest(*sealed, n);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  // One byte below the limit fails on opening, and on sealing just below.
  EXPECT_FALSE(k.OpenManifest(*sealed, n - 1).has_value());
  auto big = k.SealManifest(m, n - 1);
  ASSERT_FALSE(big.has_value());
  // The sealing error starts with the file count.
  EXPECT_THAT(big.error().message(), ::testing::StartsWith("manifest: " + std::to_string(m.files.size()) + " files make "));
}

TEST(Manifest, UnknownKeysAreIgnored) {
  Keys k = DeriveKeys(backupKey());
  // The unknown keys "future" and "zz" are skipped, and a null chunk list reads as empty.
  std::string json = R"({"version":1,"device_id":"d","future":{"x":1},"files":[{"p":"/a","s":1,"zz":2,"c":null}]})";
  auto r = k.OpenManifest(k.manifest.Seal(gzipDefault(secure::bytesOf(json)), secure::bytesOf(kManifestAD)));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->device_id, "d");
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_TRUE(r->files[0].chunks.empty());
}

}  // namespace
}  // namespace merivane::backup
