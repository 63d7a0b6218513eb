/*
 * Signs and verifies release manifests with Ed25519, packs them with their binary into a package
 * file, keeps the signing seed in a passphrase-encrypted key file, and orders version strings. To
 * publish, BuildPackage fills the template's digest and size, Sign serializes the manifest once
 * and signs kSignedPrefix plus those exact JSON bytes, and WritePackage emits magic, a big-endian
 * length, the signed record and the binary. To install, ReadPackage splits the bytes, Verify
 * checks the signature against trusted keys before parsing the manifest, and CheckBinary compares
 * size and digest. GenerateKeyFile and LoadKeyFile derive an AES-256-GCM key with scrypt and seal
 * or open only the 32-byte seed, rebuilding the full key pair from it.
 */
#include "release/release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "base/file.h"
#include "base/text.h"

namespace merivane::release {
namespace {

// Key file layout: a 16-byte salt, and a 12-byte GCM nonce in front of the sealed 32-byte seed and
// its 16-byte tag, so encrypted_private_key is 12 + 32 + 16 = 60 bytes.
constexpr size_t kSaltLen = 16;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kSeedLen = 32;

// The function-local static runs sodium_init once per process; later calls only test the stored
// result and abort if initialization failed.
void initSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

// Views text as bytes without copying, so the span lives only as long as the text it came from.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One-shot OpenSSL SHA-256, used for key IDs and binary digests.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// Initializes libsodium first, so seeds, salts and nonces can be drawn before any other libsodium
// call has been made.
void randomBytes(uint8_t* p, size_t n) {
  initSodium();
  randombytes_buf(p, n);
}

// The signing key file.
struct keyFile {
  // Holds the JSON form of a key file; "type" must equal kKeyFileType for readKeyFile to accept
  // it.
  std::string type;
  // Base64 of the 32-byte public key, stored under the JSON name "public", so reading it needs no
  // passphrase.
  std::string pub;
  std::string key_id;
  base::rec::Bytes salt;
  // The scrypt N used when the file was made; LoadKeyFile uses this stored value, not kScryptN.
  int64_t scrypt_n = 0;
  // Nonce followed by ciphertext and tag of the seed; the full private key is never stored.
  base::rec::Bytes encrypted_private_key;
  std::string created;

  static constexpr std::string_view kName = "keyFile";
  static constexpr auto fields() {
    using namespace base::rec;
    using K = keyFile;
    // The tuple order is the JSON field order; the key file test expects exactly this order.
    return std::make_tuple(field("type", &K::type), field("public", &K::pub), field("key_id", &K::key_id),
                           field("salt", &K::salt), field("scrypt_n", &K::scrypt_n),
                           field("encrypted_private_key", &K::encrypted_private_key),
                           field("created", &K::created));
  }
};

// scrypt(passphrase, salt, N, r 8, p 1) into 32 bytes.
base::Result<std::array<uint8_t, 32>> passKey(std::string_view passphrase, std::span<const uint8_t> salt, int64_t n) {
  initSodium();
  // The power-of-two test uses n & (n - 1): 65536 passes, while 1000 (binary 1111101000) leaves a
  // nonzero result and is refused before any hashing.
  if (n <= 1 || (n & (n - 1)) != 0) return base::fail("scrypt: N must be > 1 and a power of 2");
  std::array<uint8_t, 32> key{};
  if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size(),
                                            salt.data(), salt.size(), static_cast<uint64_t>(n), 8, 1, key.data(),
                                            key.size()) != 0) {
    // libsodium reports any parameter or memory limit failure as a nonzero return, mapped to this
    // one message.
    return base::fail("scrypt: parameters are too large");
  }
  return key;
}

// AES-256-GCM with 12-byte nonce; out = ciphertext || tag.
std::vector<uint8_t> gcmSeal(const std::array<uint8_t, 32>& key, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> plain, std::string_view aad) {
  // GCM output is the same length as its input, so the buffer is the plaintext size plus room for
  // the 16-byte tag appended at the end.
  std::vector<uint8_t> out(plain.size() + kTagLen);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // The AAD (the key file type) is authenticated but not stored, so a sealed seed opens only under
  // the same type string. EncryptFinal writes nothing for GCM but must run before the tag can be
  // read.
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, out.data() + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) std::abort();  // cannot happen with these sizes
  return out;
}

// Reverses gcmSeal: splits the trailing 16-byte tag off the input, decrypts the rest, and returns
// nullopt when the input is shorter than a tag or the tag does not verify.
std::optional<std::vector<uint8_t>> gcmOpen(const std::array<uint8_t, 32>& key, std::span<const uint8_t> nonce,
                                            std::span<const uint8_t> sealed, std::string_view aad) {
  if (sealed.size() < kTagLen) return std::nullopt;
  size_t n = sealed.size() - kTagLen;
  std::vector<uint8_t> out(n);
  std::vector<uint8_t> tag(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}


// A file that cannot be read passes on its own error; bad JSON and a wrong type share one message.
base::Result<keyFile> readKeyFile(const std::string& path) {
  auto data = base::readFile(path);
  if (!data) return std::unexpected(data.error());
  auto kf = base::rec::fromJSON<keyFile>(*data);
  if (!kf || kf->type != kKeyFileType) return base::fail("not an Merivane release signing key file");
  return kf;
}

// A version text taken apart: numbers and the pre-release suffix.
struct parsedVersion {
  // Dot-separated numeric parts, e.g. "v1.10.0-rc1" gives 1, 10, 0.
  std::vector<uint64_t> nums;
  std::string suffix;  // empty: none
};

// Trims white space, drops one leading 'v' and cuts at the first '-'; nullopt when nothing numeric
// is left, a part is empty, or a part has a non-digit. "-rc1", "1..2", "1.x" and "vv1" all fail.
std::optional<parsedVersion> parseVersion(std::string_view s) {
  s = base::trimSpace(s);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  parsedVersion v;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.suffix = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
  }
  if (s.empty()) return std::nullopt;
  for (const std::string& part : base::split(s, '.')) {
    if (part.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      // Refuses any part that could overflow: the check keeps n * 10 + 9 within uint64_t.
      if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    v.nums.push_back(n);
  }
  return v;
}

}  // namespace

std::string signedText(std::string_view manifestJSON) {
  std::string out(kSignedPrefix);
  out.append(manifestJSON);
  return out;
}

// Hex of the first 8 of the 32 digest bytes, so an ID is always 16 characters.
std::string KeyID(const PublicKey& pub) {
  auto h = sha256(pub);
  return base::hexEncode(std::span<const uint8_t>(h.data(), 8));
}

std::string EncodePublic(const PublicKey& pub) { return base::base64Encode(std::span<const uint8_t>(pub)); }

// Base64 of 32 bytes is 44 characters; "AAAA" decodes to 3 bytes and is refused.
base::Result<PublicKey> ParsePublic(std::string_view text) {
  auto b = base::base64Decode(base::trimSpace(text));
  if (!b || b->size() != crypto_sign_PUBLICKEYBYTES) {
    return base::fail("invalid release public key (want base64 Ed25519)");
  }
  return *b;
}

// A libsodium Ed25519 secret key is seed (bytes 0–31) followed by public key (bytes 32–63).
PublicKey publicOf(const PrivateKey& priv) { return PublicKey(priv.begin() + 32, priv.end()); }

// MERIVANE_RELEASE_KEY is a macro supplied when the program is built.
std::string_view builtinKey() { return MERIVANE_RELEASE_KEY; }

base::Result<Signed> Sign(const PrivateKey& priv, Manifest m) {
  initSodium();
  if (m.created.isZero()) m.created = base::Time::nowUTC();
  // The JSON is made once and those exact bytes are both signed and stored, so the verifier checks
  // what was signed and not a second serialization.
  std::string js = base::rec::toJSON(m);
  std::string text = signedText(js);
  Signed s;
  s.manifest.data.assign(js.begin(), js.end());
  s.signature.data.resize(crypto_sign_BYTES);
  crypto_sign_detached(s.signature.data.data(), nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                       priv.data());
  // key_id is only a label; Verify ignores it and tries every trusted key.
  s.key_id = KeyID(publicOf(priv));
  return s;
}

base::Result<Manifest> Verify(const Signed& s, const std::vector<PublicKey>& trusted) {
  initSodium();
  std::string_view js(reinterpret_cast<const char*>(s.manifest.data.data()), s.manifest.data.size());
  std::string text = signedText(js);
  bool ok = false;
  // A signature of the wrong length fails without any key being tried.
  if (s.signature.data.size() == crypto_sign_BYTES) {
    for (const PublicKey& k : trusted) {
      // Keys that are not 32 bytes are skipped instead of failing the whole check, so one bad
      // entry in the list does not block a valid key.
      if (k.size() != crypto_sign_PUBLICKEYBYTES) continue;
      if (crypto_sign_verify_detached(s.signature.data.data(), reinterpret_cast<const uint8_t*>(text.data()),
                                      text.size(), k.data()) == 0) {
        ok = true;
        break;
      }
    }
  }
  if (!ok) return base::fail("release signature is not valid for the trusted key");
  // The manifest is parsed only after a signature has verified, so unsigned bytes never reach the
  // JSON decoder.
  auto m = base::rec::fromJSON<Manifest>(js);
  if (!m) return std::unexpected(m.error());
  // The digest must be 64 characters (hex of 32 bytes); its case and digits are checked later by
  // CheckBinary's exact string match.
  if (m->component.empty() || m->version.empty() || m->os.empty() || m->arch.empty() || m->sha256.size() != 64) {
    return base::fail("incomplete release manifest");
  }
  return m;
}

base::Status CheckBinary(const Manifest& m, std::string_view binary) {
  // Size is checked before hashing, so a wrong length fails without reading the data through
  // SHA-256.
  if (static_cast<int64_t>(binary.size()) != m.size) {
    return base::failf("size {} does not match manifest ({})", binary.size(), m.size);
  }
  // Exact string match, so an upper-case digest in the manifest never matches this lower-case one.
  if (SHA256Hex(binary) != m.sha256) return base::fail("binary hash does not match the signed manifest");
  return {};
}

std::string SHA256Hex(std::string_view data) { return base::hexEncode(sha256(bytesOf(data))); }

base::Status WritePackage(const Writer& w, const Signed& s, std::string_view binary) {
  std::string js = base::rec::toJSON(s);
  // The length goes out big-endian; a 300-byte record (0x12C) is written as 00 00 01 2C.
  uint32_t n = static_cast<uint32_t>(js.size());
  char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                 static_cast<char>(n)};
  // The writer gets four calls in order, and the first failing call ends the write.
  for (std::string_view part : {kPackageMagic, std::string_view(len, 4), std::string_view(js), binary}) {
    if (auto st = w(part); !st) return st;
  }
  return {};
}

base::Result<Package> ReadPackage(std::string_view data) {
  // Offsets: 7-byte magic at 0, 4-byte length at 7..10, record from 11.
  if (data.size() <= 6 || !data.starts_with(kPackageMagic)) return base::fail("not an Merivane release package");
  // Magic present but the 4-byte length is not complete.
  if (data.size() <= 10) return base::fail("corrupt release package");
  auto b = bytesOf(data);
  uint32_t n = (uint32_t{b[7]} << 24) | (uint32_t{b[8]} << 16) | (uint32_t{b[9]} << 8) | uint32_t{b[10]};
  size_t after = data.size() - kPackageMagic.size();
  // after counts bytes past the magic, which must hold the 4 length bytes and the whole record;
  // with "MVREL1\n", be32(2) and "{}" (13 bytes) after is 6 and n + 4 is 6, so it passes. N of 0,
  // or above 1 MiB, is refused before any allocation.
  if (n == 0 || n > kMaxSignedLen || after < size_t{n} + 4) return base::fail("corrupt release package");
  Package p;
  auto sig = base::rec::fromJSON<Signed>(data.substr(11, n));
  if (!sig) return std::unexpected(sig.error());
  p.sig = std::move(*sig);
  // Everything after the record is the binary, which may be empty.
  p.binary = std::string(data.substr(11 + n));
  return p;
}

base::Result<Built> BuildPackage(const PrivateKey& priv, std::string_view binary, const Manifest& tmpl) {
  Manifest m = tmpl;
  m.sha256 = SHA256Hex(binary);
  m.size = static_cast<int64_t>(binary.size());
  // Sign fills a zero "created", so the template's value may differ from what was signed.
  auto s = Sign(priv, m);
  if (!s) return std::unexpected(s.error());
  Built out;
  // The returned manifest is decoded from the signed bytes so it matches exactly what Verify will
  // later give back.
  auto written = base::rec::fromJSON<Manifest>(
      std::string_view(reinterpret_cast<const char*>(s->manifest.data.data()), s->manifest.data.size()));
  if (!written) return std::unexpected(written.error());
  out.manifest = std::move(*written);
  auto st = WritePackage(
      [&](std::string_view part) -> base::Status {
        out.package.append(part);
        return {};
      },
      *s, binary);
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Result<GeneratedKey> GenerateKeyFile(std::string_view passphrase) {
  // Counts bytes, not characters.
  if (passphrase.size() < 12) return base::fail("use a passphrase of at least 12 characters");
  initSodium();
  std::array<uint8_t, kSeedLen> seed{};
  randomBytes(seed.data(), seed.size());
  PrivateKey priv{};
  std::array<uint8_t, 32> pubArr{};
  // Only the seed is kept and sealed; priv is produced here just to derive the public key and is
  // wiped below.
  crypto_sign_seed_keypair(pubArr.data(), priv.data(), seed.data());
  keyFile kf;
  kf.salt.data.resize(kSaltLen);
  randomBytes(kf.salt.data.data(), kSaltLen);
  auto key = passKey(passphrase, kf.salt.data, kScryptN);
  if (!key) return std::unexpected(key.error());
  std::array<uint8_t, kNonceLen> nonce{};
  randomBytes(nonce.data(), nonce.size());
  // The key file type is the AAD, tying the ciphertext to that type string.
  auto sealed = gcmSeal(*key, nonce, seed, kKeyFileType);
  // Seed, private key and derived key are wiped once the sealed copy exists.
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(priv.data(), priv.size());
  sodium_memzero(key->data(), key->size());

  PublicKey pub(pubArr.begin(), pubArr.end());
  kf.type = std::string(kKeyFileType);
  kf.pub = EncodePublic(pub);
  kf.key_id = KeyID(pub);
  kf.scrypt_n = kScryptN;
  kf.encrypted_private_key.data.assign(nonce.begin(), nonce.end());
  kf.encrypted_private_key.data.insert(kf.encrypted_private_key.data.end(), sealed.begin(), sealed.end());
  base::Time now = base::Time::nowUTC();
  // Dropping the nanoseconds makes the RFC 3339 text whole seconds, 20 characters with the Z
  // suffix.
  now.nsec = 0;
  kf.created = base::formatRFC3339(now);
  return GeneratedKey{base::rec::toJSONIndent(kf), std::move(pub)};
}

base::Result<PrivateKey> LoadKeyFile(const std::string& path, std::string_view passphrase) {
  auto kf = readKeyFile(path);
  if (!kf) return std::unexpected(kf.error());
  // The file's own salt and N are used; a bad N fails here with passKey's message before
  // decryption.
  auto key = passKey(passphrase, kf->salt.data, kf->scrypt_n);
  if (!key) return std::unexpected(key.error());
  const auto& enc = kf->encrypted_private_key.data;
  // Fewer bytes than a nonce cannot be split; 12 to 27 bytes leave less than a tag and gcmOpen
  // then fails.
  if (enc.size() < kNonceLen) return base::fail("corrupt key file");
  auto seed = gcmOpen(*key, std::span(enc).first(kNonceLen), std::span(enc).subspan(kNonceLen), kKeyFileType);
  sodium_memzero(key->data(), key->size());
  // Any authentication failure, including altered file bytes, is reported as a wrong passphrase.
  if (!seed) return base::fail("wrong passphrase");
  if (seed->size() != kSeedLen) return base::fail("corrupt key file");
  PrivateKey priv{};
  std::array<uint8_t, 32> pub{};
  // Rebuilds the 64-byte key from the 32-byte seed; the public half comes out again in bytes
  // 32–63.
  crypto_sign_seed_keypair(pub.data(), priv.data(), seed->data());
  sodium_memzero(seed->data(), seed->size());
  return priv;
}

// Reads only the stored public key; no scrypt and no decryption.
base::Result<PublicKey> PublicFromKeyFile(const std::string& path) {
  auto kf = readKeyFile(path);
  if (!kf) return std::unexpected(kf.error());
  return ParsePublic(kf->pub);
}

// Anything unparseable sorts below everything parseable, and two unparseable texts compare
// bytewise ("abc" < "abd").
int Compare(std::string_view a, std::string_view b) {
  auto pa = parseVersion(a);
  auto pb = parseVersion(b);
  if (!pa) {
    if (pb) return -1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (!pb) return 1;
  size_t n = std::max(pa->nums.size(), pb->nums.size());
  for (size_t i = 0; i < n; i++) {
    // Missing parts count as 0, so "v1.2" equals "1.2.0", and "1.10.0" beats "1.9.9" at the second
    // part because 10 > 9.
    uint64_t x = i < pa->nums.size() ? pa->nums[i] : 0;
    uint64_t y = i < pb->nums.size() ? pb->nums[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (pa->suffix == pb->suffix) return 0;
  // With equal numbers a release outranks any pre-release: "1.2.0" > "1.2.0-rc1".
  if (pa->suffix.empty()) return 1;
  if (pb->suffix.empty()) return -1;
  // Suffixes compare bytewise, e.g. "rc1" < "rc2".
  int c = pa->suffix.compare(pb->suffix);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace merivane::release
