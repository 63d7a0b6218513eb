/*
 * Wraps OpenSSL and libsodium for the engine's primitives: BLAKE2s hashing, keyed BLAKE2s MACs,
 * HMAC-BLAKE2s with a chained key derivation, ChaCha20-Poly1305 with a 64-bit counter nonce,
 * XChaCha20-Poly1305, X25519 and 12-byte timestamps. Algorithm handles are fetched once, lazily,
 * through algs(), which also runs sodium_init. Aead holds contexts keyed once, in slots that a
 * Lease borrows per call. The free seal and open functions instead rekey a per-thread context on
 * every call. Library failures abort the process; only authentication and length failures come
 * back as false.
 */
#include "wg/crypto.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include "base/perthread.h"

namespace merivane::wg::crypto {
namespace {

// There is no error return on this path; every caller treats a library failure as unrecoverable.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "wg: crypto failure: %s\n", what);
  std::abort();
}

// Built once per process and never freed. The legacy chacha pointer sets up the per-thread
// contexts, and the fetched one sets up the keyed contexts.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2sMac = nullptr;
  EVP_MAC* hmac = nullptr;
  const EVP_CIPHER* chacha = nullptr;
  EVP_CIPHER* chachaFetched = nullptr;  // the provider's, spared a look-up per use
  Algorithms() {
    // sodium_init must precede libsodium's random and scalar calls, which is why the functions
    // using libsodium call algs() first.
    if (sodium_init() < 0) fatal("sodium_init");
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    chacha = EVP_chacha20_poly1305();
    chachaFetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!chachaFetched || !blake2s || !blake2sMac || !hmac || !chacha) fatal("algorithm fetch");
  }
};

const Algorithms& algs() {
  // A function-local static is initialised on first call, and C++ makes that initialisation
  // thread-safe.
  static const Algorithms a;
  return a;
}

// One context per thread for each direction, set up once.
struct CipherCtx {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  CipherCtx() {
    enc = EVP_CIPHER_CTX_new();
    dec = EVP_CIPHER_CTX_new();
    if (!enc || !dec) fatal("cipher context");
    // Only the cipher is bound here; key and nonce are set on every call in seal and open.
    if (EVP_EncryptInit_ex(enc, algs().chacha, nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(dec, algs().chacha, nullptr, nullptr, nullptr) != 1)
      fatal("cipher init");
  }
  ~CipherCtx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

CipherCtx& cipherCtx() {
  CipherCtx& c = base::perThread<CipherCtx>();
  return c;
}

void nonce12(uint64_t counter, uint8_t out[12]) {
  // The nonce is four zero bytes, then the counter little-endian. For example, counter 1 gives 00
  // 00 00 00 01 00 00 00 00 00 00 00.
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = uint8_t(counter >> (8 * i));
}

Hash runMac(EVP_MAC* m, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> parts,
            size_t outLen) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(m);
  if (!ctx) fatal("mac context");
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) fatal("mac init");
  for (Bytes p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) fatal("mac update");
  }
  Hash out{};
  size_t n = 0;
  // out is the full Hash buffer, and n must equal outLen, so a shorter MAC output lands in its
  // first bytes.
  if (EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1 || n != outLen) fatal("mac final");
  EVP_MAC_CTX_free(ctx);
  return out;
}

EVP_CIPHER_CTX* keyedContext(const Key& key) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) fatal("cipher context");
  // The last argument 1 picks the encrypt direction. sealWith and openWith re-pick the direction
  // each call, so one keyed context serves both.
  if (EVP_CipherInit_ex(c, algs().chachaFetched, nullptr, key.data(), nullptr, 1) != 1)
    fatal("cipher key");
  return c;
}

// One packet with a keyed context: only the nonce changes.
void sealWith(EVP_CIPHER_CTX* c, uint64_t counter, const uint8_t* in, size_t len, Bytes ad,
              uint8_t* out) {
  uint8_t nonce[12];
  nonce12(counter, nonce);
  int n = 0;
  // The key stays from keyedContext; only the nonce and the direction are reset.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1) != 1) fatal("seal nonce");
  if (!ad.empty() && EVP_CipherUpdate(c, nullptr, &n, ad.data(), int(ad.size())) != 1)
    fatal("seal ad");
  if (len > 0 && EVP_CipherUpdate(c, out, &n, in, int(len)) != 1) fatal("seal update");
  // The tag goes right after the ciphertext, so out needs len + kTagSize bytes; sealBatch passes
  // the same buffer as in and out.
  if (EVP_CipherFinal_ex(c, out + len, &n) != 1) fatal("seal final");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + len, kTagSize),
      OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_get_params(c, params) != 1) fatal("seal tag");
}

bool openWith(EVP_CIPHER_CTX* c, uint64_t counter, const uint8_t* in, size_t len, Bytes ad,
              uint8_t* out) {
  if (len < kTagSize) return false;
  size_t plen = len - kTagSize;
  uint8_t nonce[12];
  nonce12(counter, nonce);
  uint8_t tag[kTagSize];
  // The tag is the last kTagSize bytes of the input; it is copied out before decrypting.
  std::memcpy(tag, in + plen, kTagSize);
  int n = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) != 1) fatal("open nonce");
  if (!ad.empty() && EVP_CipherUpdate(c, nullptr, &n, ad.data(), int(ad.size())) != 1)
    fatal("open ad");
  if (plen > 0 && EVP_CipherUpdate(c, out, &n, in, int(plen)) != 1) fatal("open update");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
      OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(c, params) != 1) fatal("open tag");
  // On false, out may already hold decrypted bytes that failed the tag check.
  return EVP_CipherFinal_ex(c, out + plen, &n) == 1;
}

}  // namespace

// A keyed context for one caller: a free slot's, or one of its own when all
// are taken.
struct Aead::Lease {
  Aead& a;
  Slot* slot = nullptr;
  EVP_CIPHER_CTX* ctx = nullptr;
  explicit Lease(Aead& aead) : a(aead) {
    for (Slot& s : a.slots_) {
      // The relaxed peek skips busy slots without a write. The acquire exchange claims a slot, and
      // the destructor's release store hands it back.
      if (!s.busy.load(std::memory_order_relaxed) &&
          !s.busy.exchange(true, std::memory_order_acquire)) {
        slot = &s;
        // A slot's context is null until first use and after setKey; it is built here with the
        // current key.
        if (!s.ctx) s.ctx = keyedContext(a.key_);
        ctx = static_cast<EVP_CIPHER_CTX*>(s.ctx);
        return;
      }
    }
    // When every slot is taken, a private context is built and then freed by the destructor.
    ctx = keyedContext(a.key_);
  }
  ~Lease() {
    if (slot) slot->busy.store(false, std::memory_order_release);
    else EVP_CIPHER_CTX_free(ctx);
  }
};

Aead::~Aead() {
  // Freeing a context clears the key it holds.
  for (Slot& s : slots_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(s.ctx));
  // The raw key copy is zeroed as well.
  wipe(key_);
}

// Freeing the slot contexts makes the next lease rekey them. This must not run while a lease on
// this Aead is live, since a lease may hold one of these contexts.
void Aead::setKey(const Key& key) {
  key_ = key;
  for (Slot& s : slots_) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(s.ctx));
    s.ctx = nullptr;
  }
}

void Aead::sealBatch(std::span<Packet> pkts) {
  Lease l(*this);
  for (Packet& p : pkts) {
    // Seals in place, so each p.data needs kTagSize spare bytes. ok is always true because
    // failures abort.
    sealWith(l.ctx, p.counter, p.data, p.len, {}, p.data);
    p.len += kTagSize;
    p.ok = true;
  }
}

void Aead::openBatch(std::span<Packet> pkts) {
  Lease l(*this);
  for (Packet& p : pkts) {
    p.ok = openWith(l.ctx, p.counter, p.data, p.len, {}, p.data);
    // A packet that fails authentication gets length 0.
    p.len = p.ok ? p.len - kTagSize : 0;
  }
}

void Aead::seal(uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out) {
  Lease l(*this);
  sealWith(l.ctx, counter, plaintext.data(), plaintext.size(), ad, out);
}

bool Aead::open(uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out) {
  Lease l(*this);
  return openWith(l.ctx, counter, ciphertext.data(), ciphertext.size(), ad, out);
}

Hash hash(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The parts are hashed as one concatenation, and empty ones are skipped; hash({a, b}) equals the
  // hash of a||b.
  if (!ctx || EVP_DigestInit_ex(ctx, algs().blake2s, nullptr) != 1) fatal("digest init");
  for (Bytes p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) fatal("digest update");
  }
  Hash out{};
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != out.size()) fatal("digest final");
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac mac(Bytes key, std::initializer_list<Bytes> parts) {
  size_t size = kMacSize;
  // Sets the BLAKE2s MAC output length to kMacSize.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  Hash h = runMac(algs().blake2sMac, params, key, parts, kMacSize);
  Mac out;
  std::memcpy(out.data(), h.data(), kMacSize);
  return out;
}

Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
  // A mutable array is used because construct_utf8_string takes a non-const char*; a length of 0
  // lets OpenSSL use strlen.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return runMac(algs().hmac, params, key, parts, kHashSize);
}

void kdf(Bytes chainKey, Bytes input, std::initializer_list<Key*> outs) {
  Hash t0 = hmac(chainKey, {input});
  Hash prev{};
  uint8_t i = 1;
  for (Key* out : outs) {
    // t0 = HMAC(chainKey, input), then out1 = HMAC(t0, 0x01), out2 = HMAC(t0, t1 || 0x02), and so
    // on. Each output takes the first kKeySize bytes.
    Hash t = i == 1 ? hmac(t0, {Bytes(&i, 1)}) : hmac(t0, {prev, Bytes(&i, 1)});
    std::memcpy(out->data(), t.data(), kKeySize);
    prev = t;
    ++i;
  }
  // Intermediate secrets are zeroed before return.
  wipe(t0);
  wipe(prev);
}

Key generatePrivateKey() {
  algs();
  Key k;
  randombytes_buf(k.data(), k.size());
  // Clears the low three bits and the top bit, and sets the second-highest bit of the last byte.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key publicKey(const Key& priv) {
  algs();
  Key pub{};
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

bool x25519(Key& out, const Key& priv, const Key& pub) {
  algs();
  if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) return false;
  // Also false when the shared result is all zero.
  return !isZero(out);
}

bool isZero(Bytes b) {
  // Scans every byte without stopping early.
  uint8_t acc = 0;
  for (uint8_t c : b) acc |= c;
  return acc == 0;
}

bool equal(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<uint8_t> b) { sodium_memzero(b.data(), b.size()); }

void randomBytes(std::span<uint8_t> out) {
  algs();
  randombytes_buf(out.data(), out.size());
}

uint32_t randomU32() {
  algs();
  return randombytes_random();
}

void seal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out) {
  // The per-thread context is rekeyed with key and nonce on each call; out needs plaintext.size()
  // + kTagSize bytes.
  EVP_CIPHER_CTX* c = cipherCtx().enc;
  uint8_t nonce[12];
  nonce12(counter, nonce);
  int n = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce) != 1) fatal("seal init");
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &n, ad.data(), int(ad.size())) != 1)
    fatal("seal ad");
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c, out, &n, plaintext.data(), int(plaintext.size())) != 1)
    fatal("seal update");
  if (EVP_EncryptFinal_ex(c, out + plaintext.size(), &n) != 1) fatal("seal final");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) != 1)
    fatal("seal tag");
}

bool open(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out) {
  if (ciphertext.size() < kTagSize) return false;
  size_t plen = ciphertext.size() - kTagSize;
  EVP_CIPHER_CTX* c = cipherCtx().dec;
  uint8_t nonce[12];
  nonce12(counter, nonce);
  uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + plen, kTagSize);
  int n = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce) != 1) fatal("open init");
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &n, ad.data(), int(ad.size())) != 1)
    fatal("open ad");
  if (plen > 0 && EVP_DecryptUpdate(c, out, &n, ciphertext.data(), int(plen)) != 1)
    fatal("open update");
  // The tag is set before final, which checks it; on false, out holds unverified plaintext.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) fatal("open tag");
  return EVP_DecryptFinal_ex(c, out + plen, &n) == 1;
}

void xseal(const Key& key, Bytes nonce, Bytes plaintext, Bytes ad, uint8_t* out) {
  algs();
  unsigned long long n = 0;
  // out receives the ciphertext followed by the tag; the length n is not used.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(),
                                             key.data());
}

bool xopen(const Key& key, Bytes nonce, Bytes ciphertext, Bytes ad, uint8_t* out) {
  algs();
  // Returns false without calling libsodium for ciphertext shorter than a tag or a nonce of the
  // wrong size.
  if (ciphertext.size() < kTagSize || nonce.size() != kXNonceSize) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, ciphertext.data(),
                                                    ciphertext.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

Timestamp tai64n(Wall t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  uint32_t nanos = uint32_t(ns % 1000000000);
  // Example: 1.5 s after the epoch gives secs 1 and nanos 500000000 (0x1DCD6500), which becomes
  // 0x1D000000, or 486539264.
  nanos &= ~uint32_t(0xffffff);  // keep 2^24 ns steps only
  uint64_t s = 0x400000000000000aULL + uint64_t(secs);
  Timestamp out{};
  // Eight big-endian bytes of seconds are followed by four big-endian bytes of nanoseconds.
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace merivane::wg::crypto
