// The primitives of the protocol: BLAKE2s hashing, keyed MAC and HMAC, the
// HKDF-style key derivation built on them, X25519, ChaCha20-Poly1305 and
// XChaCha20-Poly1305, TAI64N timestamps and random bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "wg/clock.h"

namespace merivane::wg::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using Timestamp = std::array<uint8_t, kTimestampSize>;
using Bytes = std::span<const uint8_t>;

// BLAKE2s-256 of the concatenated parts.
Hash hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac mac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC with BLAKE2s-256.
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);

// Key derivation: t0 = HMAC(ck, input), t1 = HMAC(t0, 1), t2 = HMAC(t0, t1 || 2),
// t3 = HMAC(t0, t2 || 3). outs receives t1.. as many as given.
void kdf(Bytes chainKey, Bytes input, std::initializer_list<Key*> outs);

// A new clamped private key.
Key generatePrivateKey();
Key publicKey(const Key& priv);
// X25519; false when the result is all zero (a low-order point).
bool x25519(Key& out, const Key& priv, const Key& pub);
bool isZero(Bytes b);
// Compares without data-dependent timing.
bool equal(Bytes a, Bytes b);
void wipe(std::span<uint8_t> b);

void randomBytes(std::span<uint8_t> out);
uint32_t randomU32();

// ChaCha20-Poly1305 (IETF) with the nonce 4 zero bytes || counter (LE).
// out receives plaintext.size() + 16 bytes; in-place use is allowed.
void seal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out);
// out receives ciphertext.size() - 16 bytes; false on a bad tag or short input.
bool open(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out);

// ChaCha20-Poly1305 under one key, kept for the key's life: the cipher
// contexts are keyed once and take only a new nonce per packet. Several
// threads may use it at once; each call takes a context of its own for the
// whole batch. The key and the contexts are wiped when it is dropped.
class Aead {
 public:
  struct Packet {
    uint64_t counter = 0;
    uint8_t* data = nullptr;  // in place: the plaintext or the ciphertext with its tag
    size_t len = 0;           // seal: plaintext length, then + 16; open: the reverse
    bool ok = false;          // open: the tag matched (len is then 0 when it did not)
  };

  Aead() = default;
  explicit Aead(const Key& key) { setKey(key); }
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Sets the key; only before the first use.
  void setKey(const Key& key);
  // Each packet's data needs room for the 16-byte tag after its plaintext.
  void sealBatch(std::span<Packet> pkts);
  void openBatch(std::span<Packet> pkts);

  void seal(uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out);
  bool open(uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out);

 private:
  static constexpr size_t kSlots = 8;
  struct Slot {
    std::atomic<bool> busy{false};
    void* ctx = nullptr;  // EVP_CIPHER_CTX, keyed on first use
  };
  struct Lease;
  Key key_{};
  Slot slots_[kSlots];
};

// XChaCha20-Poly1305 with a 24-byte nonce.
void xseal(const Key& key, Bytes nonce, Bytes plaintext, Bytes ad, uint8_t* out);
bool xopen(const Key& key, Bytes nonce, Bytes ciphertext, Bytes ad, uint8_t* out);

// TAI64N of the wall time, the nanoseconds rounded down so that the exact
// time does not leak.
Timestamp tai64n(Wall t);

}  // namespace merivane::wg::crypto
