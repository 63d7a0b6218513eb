// The primitives of the protocol: BLAKE2s hashing, keyed MAC and HMAC, the
// HKDF-style key derivation built on them, X25519, ChaCha20-Poly1305 and
// XChaCha20-Poly1305, TAI64N timestamps and random bytes.
#pragma once

#include <array>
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

// XChaCha20-Poly1305 with a 24-byte nonce.
void xseal(const Key& key, Bytes nonce, Bytes plaintext, Bytes ad, uint8_t* out);
bool xopen(const Key& key, Bytes nonce, Bytes ciphertext, Bytes ad, uint8_t* out);

// TAI64N of the wall time, the nanoseconds rounded down so that the exact
// time does not leak.
Timestamp tai64n(Wall t);

}  // namespace merivane::wg::crypto
