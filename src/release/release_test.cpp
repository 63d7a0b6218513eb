/*
 * Tests for the release code, one test per area: version order, key text and IDs, signing and
 * verifying, binary checks, package reading and writing, and key files on disk. Each test creates
 * fresh random keys through newKey and builds manifests from tmpl, whose placeholder digest of 64
 * '0' characters passes Verify's completeness check. Refusal cases compare the exact error text,
 * so changing a message in the release code means changing it here too. KeyFileTest writes its
 * files under a temporary directory named after the process ID and removes that directory after
 * each test.
 */
#include "release/release.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/text.h"

namespace merivane::release {
namespace {

PrivateKey newKey() {
  // sodium_init may be called again and again; the check only reports a failed initialization.
  EXPECT_GE(sodium_init(), 0);
  PrivateKey priv{};
  std::array<uint8_t, 32> pub{};
  // A fresh random pair per call, so keys from two calls never match.
  crypto_sign_keypair(pub.data(), priv.data());
  return priv;
}

Manifest tmpl() {
  Manifest m;
  m.component = "merivane";
  m.version = "1.0.18";
  m.os = "windows";
  m.arch = "amd64";
  // Placeholder digest of the right length; BuildPackage replaces it with the real one.
  m.sha256 = std::string(64, '0');
  return m;
}

// Big-endian 4 bytes, matching the package length field, for hand-made package bytes.
std::string be32(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

TEST(Compare, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Covers the 'v' prefix, missing parts counting as zero, numeric (not text) order, suffixes
  // below releases, trimming, and unparseable texts sorting below numbers.
  const Case cases[] = {
      {"v1.2", "1.2.0", 0},          {"1.10.0", "1.9.9", 1},     {"1.2.0-rc1", "1.2.0", -1},
      {"1.2.0", "1.2.0-rc1", 1},     {"dev", "1.0.0", -1},       {"1.0.0", "dev", 1},
      {"dev", "dev", 0},             {"abc", "abd", -1},         {" 1.0.17\n", "1.0.17", 0},
      {"1.0.17", "1.0.18", -1},      {"1.2.0-rc1", "1.2.0-rc2", -1}, {"1..2", "0.1", -1},
      {"1.x", "1.0", -1},            {"-rc1", "0", -1},          {"2", "1.99.99", 1},
      {"vv1", "1", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Keys, IDAndParse) {
  auto priv = newKey();
  PublicKey pub = publicOf(priv);
  std::string text = EncodePublic(pub);
  // 32 bytes become 44 Base64 characters, padding included.
  EXPECT_EQ(text.size(), 44u);
  auto back = ParsePublic("  " + text + "\n");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, pub);
  std::string id = KeyID(pub);
  // 8 digest bytes give 16 hex characters.
  EXPECT_EQ(id.size(), 16u);
  // Each bad input fails the same way: not Base64 at all, or decoding to the wrong length ("AAAA"
  // gives 3 bytes).
  for (std::string_view bad : {"", "not base64!", "AAAA"}) {
    auto r = ParsePublic(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid release public key (want base64 Ed25519)");
  }
}

TEST(SignVerify, RoundTripAndRefusals) {
  auto priv = newKey();
  auto other = newKey();
  auto s = Sign(priv, tmpl());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->key_id, KeyID(publicOf(priv)));

  auto m = Verify(*s, {publicOf(priv)});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_FALSE(m->created.isZero());  // set at signing
  // Sign sets "created" in UTC, so the offset is 0.
  EXPECT_EQ(m->created.offset, 0);

  // A short entry in the trusted list is skipped; the right key still counts.
  PublicKey shortKey(31, 1);
  EXPECT_TRUE(Verify(*s, {shortKey, publicOf(other), publicOf(priv)}).has_value());

  auto wantRefused = [](const Signed& x, const std::vector<PublicKey>& keys, const std::string& msg) {
    auto r = Verify(x, keys);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), msg);
  };
  wantRefused(*s, {publicOf(other)}, "release signature is not valid for the trusted key");
  wantRefused(*s, {}, "release signature is not valid for the trusted key");
  // The key ID plays no part: claiming the other key changes nothing.
  Signed relabeled = *s;
  relabeled.key_id = KeyID(publicOf(other));
  EXPECT_TRUE(Verify(relabeled, {publicOf(priv)}).has_value());

  // Any changed byte of the manifest, white space included, breaks it.
  for (size_t i = 0; i < s->manifest.data.size(); i += 7) {
    Signed t = *s;
    t.manifest.data[i] ^= 0x01;
    wantRefused(t, {publicOf(priv)}, "release signature is not valid for the trusted key");
  }
  Signed spaced = *s;
  spaced.manifest.data.push_back(' ');
  wantRefused(spaced, {publicOf(priv)}, "release signature is not valid for the trusted key");

  // A validly signed manifest that lacks a field is incomplete.
  Manifest noArch = tmpl();
  noArch.arch.clear();
  noArch.sha256 = std::string(64, 'a');
  wantRefused(*Sign(priv, noArch), {publicOf(priv)}, "incomplete release manifest");
  Manifest shortHash = tmpl();
  shortHash.sha256 = "abc";
  wantRefused(*Sign(priv, shortHash), {publicOf(priv)}, "incomplete release manifest");
}

TEST(CheckBinary, SizeThenHash) {
  auto priv = newKey();
  auto built = BuildPackage(priv, "binary bytes", tmpl());
  ASSERT_TRUE(built.has_value());
  const Manifest& m = built->manifest;
  EXPECT_EQ(m.size, 12);
  EXPECT_TRUE(CheckBinary(m, "binary bytes").has_value());

  struct Case {
    std::string name;
    Manifest m;
    std::string binary;
    std::string want;
  };
  Manifest upper = m;
  // The digest is compared as exact text, so only the case differs here and it still fails.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(c));
  Manifest empty = m;
  // Size 0 matches the empty input, so the failure comes from the digest, which belongs to "binary
  // bytes".
  empty.size = 0;
  const Case cases[] = {
      {"one byte more", m, "binary bytes!", "size 13 does not match manifest (12)"},
      {"half", m, "binary", "size 6 does not match manifest (12)"},
      {"same size, other bytes", m, "binary bytez", "binary hash does not match the signed manifest"},
      {"upper-case digest", upper, "binary bytes", "binary hash does not match the signed manifest"},
      {"empty binary, size 0, wrong digest", empty, "", "binary hash does not match the signed manifest"},
  };
  for (const auto& c : cases) {
    auto st = CheckBinary(c.m, c.binary);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  // An empty binary verifies against a manifest of size 0 with its digest.
  auto none = BuildPackage(priv, "", tmpl());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->manifest.size, 0);
  EXPECT_TRUE(CheckBinary(none->manifest, "").has_value());
  EXPECT_FALSE(CheckBinary(none->manifest, "x").has_value());
}

TEST(Package, RoundTrip) {
  auto priv = newKey();
  // The explicit length keeps the embedded NUL bytes, which a C string would cut off.
  std::string bin("\x7f" "ELF\0\0payload", 12);
  auto built = BuildPackage(priv, bin, tmpl());
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(built->package.starts_with("MVREL1\n"));
  auto p = ReadPackage(built->package);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->binary, bin);
  auto m = Verify(p->sig, {publicOf(priv)});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, built->manifest);
  EXPECT_TRUE(CheckBinary(*m, p->binary).has_value());

  // A writer error stops the writing at once.
  int calls = 0;
  auto st = WritePackage(
      [&](std::string_view) -> base::Status {
        calls++;
        return base::fail("disk full");
      },
      p->sig, bin);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "disk full");
  // The writer fails on the magic, the first of the four parts, so it is called once.
  EXPECT_EQ(calls, 1);
}

TEST(Package, ReaderRefusals) {
  auto priv = newKey();
  auto built = BuildPackage(priv, "bin", tmpl());
  ASSERT_TRUE(built.has_value());
  const std::string& good = built->package;
  // Reads the real record length from bytes 7–10 of a good package, for cutting the package at
  // exact offsets.
  uint32_t n = (uint32_t(uint8_t(good[7])) << 24) | (uint32_t(uint8_t(good[8])) << 16) |
               (uint32_t(uint8_t(good[9])) << 8) | uint32_t(uint8_t(good[10]));
  const std::string notPkg = "not an Merivane release package";
  const std::string corrupt = "corrupt release package";
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // Short or foreign inputs report "not a package"; the magic with a bad or out-of-range length
  // reports "corrupt".
  const Case cases[] = {
      {"empty", "", notPkg},
      {"six bytes", "MVREL1", notPkg},
      {"other magic", "MVREL2\n" + be32(2) + "{}", notPkg},
      {"text", "hello, this is not a package", notPkg},
      {"magic only", "MVREL1\n", corrupt},
      {"length cut short", "MVREL1\n" + be32(2).substr(0, 3), corrupt},
      {"exactly 11 bytes, N 0", "MVREL1\n" + be32(0), corrupt},
      {"N 0 with more bytes", "MVREL1\n" + be32(0) + "{}", corrupt},
      {"N above the limit", "MVREL1\n" + be32(kMaxSignedLen + 1) + std::string(kMaxSignedLen + 1, ' '), corrupt},
      {"N longer than the file", good.substr(0, 11 + n - 1), corrupt},
      {"N of 2^32-1", "MVREL1\n" + be32(0xFFFFFFFFu) + "{}", corrupt},
  };
  for (const auto& c : cases) {
    auto p = ReadPackage(c.data);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
  }
  // A record that is not JSON gives the decoder's error; nothing after it is
  // taken as the binary.
  auto bad = ReadPackage("MVREL1\n" + be32(3) + "{x}bin");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message(), corrupt);
  // The record fills the file exactly: an empty binary.
  auto exact = ReadPackage(good.substr(0, 11 + n));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->binary, "");
}

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps runs in parallel from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() / ("release_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& data) {
    std::string p = (dir_ / name).string();
    // Binary mode writes the bytes unchanged.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(KeyFileTest, GenerateLoadAndRefuse) {
  // "elevenchars" is 11 bytes, one short of the minimum.
  auto short11 = GenerateKeyFile("elevenchars");
  ASSERT_FALSE(short11.has_value());
  EXPECT_EQ(short11.error().message(), "use a passphrase of at least 12 characters");

  auto g = GenerateKeyFile("correct horse battery");
  ASSERT_TRUE(g.has_value()) << g.error().message();
  auto js = boost::json::parse(g->file).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : js) keys.emplace_back(kv.key());
  // The key file's JSON keys must appear in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "public", "key_id", "salt", "scrypt_n",
                                            "encrypted_private_key", "created"}));
  EXPECT_EQ(js["type"].as_string(), "merivane-release-signing-key");
  EXPECT_EQ(js["scrypt_n"].as_int64(), 65536);
  EXPECT_EQ(base::base64Decode(std::string(js["salt"].as_string()))->size(), 16u);
  // 12-byte nonce, 32-byte sealed seed and 16-byte tag give 60 bytes.
  EXPECT_EQ(base::base64Decode(std::string(js["encrypted_private_key"].as_string()))->size(), 60u);
  std::string created(js["created"].as_string());
  EXPECT_EQ(created.size(), 20u) << created;  // 2025-01-31T09:00:00Z
  EXPECT_TRUE(g->file.find("\n  \"type\"") != std::string::npos);  // two-space indentation
  EXPECT_EQ(std::string(js["key_id"].as_string()), KeyID(g->pub));

  std::string path = write("k.key", g->file);
  auto pub = PublicFromKeyFile(path);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*pub, g->pub);
  auto priv = LoadKeyFile(path, "correct horse battery");
  ASSERT_TRUE(priv.has_value()) << priv.error().message();
  EXPECT_EQ(publicOf(*priv), g->pub);
  auto s = Sign(*priv, tmpl());
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(Verify(*s, {g->pub}).has_value());

  auto wrong = LoadKeyFile(path, "correct horse battery!");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "wrong passphrase");

  // Files that are not key files, or are damaged.
  auto obj = js;
  obj["type"] = "something-else";
  std::string other = write("other.key", boost::json::serialize(obj));
  obj = js;
  // Five bytes cannot hold a 12-byte nonce, so loading reports a corrupt file.
  obj["encrypted_private_key"] = base::base64Encode(std::string_view("short"));
  std::string cut = write("cut.key", boost::json::serialize(obj));
  obj = js;
  // 1000 is not a power of two, so passKey refuses it before anything is decrypted.
  obj["scrypt_n"] = 1000;
  std::string badN = write("n.key", boost::json::serialize(obj));
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {write("junk.key", "not json"), "not an Merivane release signing key file"},
      {other, "not an Merivane release signing key file"},
      {cut, "corrupt key file"},
      {badN, "scrypt: N must be > 1 and a power of 2"},
  };
  for (const auto& c : cases) {
    auto r = LoadKeyFile(c.path, "correct horse battery");
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.want) << c.path;
  }
  // A file that cannot be read fails in readKeyFile with the read error.
  EXPECT_FALSE(LoadKeyFile((dir_ / "missing.key").string(), "x").has_value());
}

}  // namespace
}  // namespace merivane::release
