/*
 * Implements Key on OpenSSL: Derive runs HKDF-SHA256, MAC runs HMAC-SHA256, and sealing and
 * opening use AES-256-GCM in the blob layout from key.h. Seal allocates and calls SealTo, and both
 * opens call openTo, which decrypts into a caller-chosen place. Any library or random-source
 * failure aborts through fatal, so sealing has no error path. A bad blob makes openTo return
 * false, which both opens turn into kDecryptionFailed. Inputs of any size_t length are fed in
 * kPiece slices because OpenSSL lengths are int.
 */
#include "secure/key.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace merivane::secure {

namespace {

// Used only where the library itself fails, never for bad input; the process aborts instead of
// returning an error.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "secure: %s failed\n", what);
  std::abort();
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes int lengths; the data is fed in pieces below that.
constexpr size_t kPiece = size_t{1} << 30;

}  // namespace

// No salt parameter is set. The info is "merivane/" followed by label, and the output length is
// out.bytes.size(), so 32 bytes.
Key Key::Derive(std::string_view label) const {
  std::string info = "merivane/" + std::string(label);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) fatal("key derivation");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!kctx) fatal("key derivation");
  // A writable array because OSSL_PARAM_construct_utf8_string takes a char pointer.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(bytes.data()), bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key out;
  if (EVP_KDF_derive(kctx, out.bytes.data(), out.bytes.size(), params) != 1) fatal("key derivation");
  EVP_KDF_CTX_free(kctx);
  return out;
}

std::array<uint8_t, 32> Key::MAC(std::span<const uint8_t> data) const {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  // An empty span may have a null data(), so a pointer to a static byte is passed with length 0
  // instead.
  static const uint8_t kEmpty = 0;
  if (!HMAC(EVP_sha256(), bytes.data(), static_cast<int>(bytes.size()), data.empty() ? &kEmpty : data.data(),
            data.size(), out.data(), &n) ||
      n != out.size()) {
    fatal("HMAC-SHA256");
  }
  return out;
}

// The version and nonce go to out[0..13) first. That range never overlaps plaintext placed at out
// + 13, so in-place sealing stays intact. Each GCM update writes its ciphertext at the same offset
// its plaintext was read from.
void Key::SealTo(std::span<const uint8_t> plaintext, std::span<const uint8_t> ad, uint8_t* out) const {
  out[0] = kSealVersion;
  uint8_t* nonce = out + 1;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) fatal("random source");
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes.data(), nonce) != 1) {
    fatal("AES-256-GCM");
  }
  int n = 0;
  // The additional data is fed with a null output, so it is authenticated but writes nothing.
  for (size_t off = 0; off < ad.size(); off += kPiece) {
    size_t len = std::min(kPiece, ad.size() - off);
    if (EVP_EncryptUpdate(c.get(), nullptr, &n, ad.data() + off, static_cast<int>(len)) != 1) fatal("AES-256-GCM");
  }
  uint8_t* ct = out + 1 + kNonceSize;
  size_t written = 0;
  for (size_t off = 0; off < plaintext.size(); off += kPiece) {
    size_t len = std::min(kPiece, plaintext.size() - off);
    if (EVP_EncryptUpdate(c.get(), ct + written, &n, plaintext.data() + off, static_cast<int>(len)) != 1) {
      fatal("AES-256-GCM");
    }
    written += static_cast<size_t>(n);
  }
  if (EVP_EncryptFinal_ex(c.get(), ct + written, &n) != 1) fatal("AES-256-GCM");
  written += static_cast<size_t>(n);
  // The tag goes right after the ciphertext, so the blob ends at plaintext.size() + 29.
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), ct + written) != 1) {
    fatal("AES-256-GCM");
  }
}

std::vector<uint8_t> Key::Seal(std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) const {
  // Sized up front for SealTo; for "hello" that is 5 + 29 = 34 bytes.
  std::vector<uint8_t> out(plaintext.size() + kSealOverhead);
  SealTo(plaintext, ad, out.data());
  return out;
}

namespace {

// Decrypts the ciphertext of blob into out (which may be the ciphertext's
// own place) and checks the tag.
bool openTo(const Key& k, std::span<const uint8_t> blob, std::span<const uint8_t> ad, uint8_t* out) {
  // Short and unknown-version blobs are rejected before any decryption, and so before out is
  // written.
  if (blob.size() < kSealOverhead || blob[0] != kSealVersion) return false;
  const uint8_t* nonce = blob.data() + 1;
  const uint8_t* ct = nonce + kNonceSize;
  size_t ctLen = blob.size() - kSealOverhead;
  uint8_t tag[kTagSize];
  // Taken from the last 16 bytes before decryption starts.
  std::copy_n(ct + ctLen, kTagSize, tag);
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, k.bytes.data(), nonce) != 1) {
    fatal("AES-256-GCM");
  }
  int n = 0;
  for (size_t off = 0; off < ad.size(); off += kPiece) {
    size_t len = std::min(kPiece, ad.size() - off);
    // Update failures return false rather than aborting, so every bad blob reaches the caller as
    // the one fixed error.
    if (EVP_DecryptUpdate(c.get(), nullptr, &n, ad.data() + off, static_cast<int>(len)) != 1) return false;
  }
  size_t written = 0;
  for (size_t off = 0; off < ctLen; off += kPiece) {
    size_t len = std::min(kPiece, ctLen - off);
    if (EVP_DecryptUpdate(c.get(), out + written, &n, ct + off, static_cast<int>(len)) != 1) return false;
    written += static_cast<size_t>(n);
  }
  // The expected tag must be set before the final call; only that call compares it, and on a
  // mismatch out already holds unverified bytes.
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) return false;
  return EVP_DecryptFinal_ex(c.get(), out + written, &n) == 1;
}

}  // namespace

base::Result<std::vector<uint8_t>> Key::Open(std::span<const uint8_t> blob, std::span<const uint8_t> ad) const {
  // Checked before sizing out, so blob.size() - kSealOverhead cannot wrap around.
  if (blob.size() < kSealOverhead) return base::fail(std::string(kDecryptionFailed));
  std::vector<uint8_t> out(blob.size() - kSealOverhead);
  if (!openTo(*this, blob, ad, out.data())) return base::fail(std::string(kDecryptionFailed));
  return out;
}

base::Result<std::span<uint8_t>> Key::OpenInPlace(std::span<uint8_t> blob, std::span<const uint8_t> ad) const {
  if (blob.size() < kSealOverhead) return base::fail(std::string(kDecryptionFailed));
  // Decrypts over the ciphertext itself, so the plaintext starts 13 bytes into blob.
  uint8_t* ct = blob.data() + 1 + kNonceSize;
  if (!openTo(*this, blob, ad, ct)) return base::fail(std::string(kDecryptionFailed));
  return std::span<uint8_t>(ct, blob.size() - kSealOverhead);
}

}  // namespace merivane::secure
