// Discovery ("disco") messages: the small datagrams with which devices find
// and confirm direct paths, in their three framings on the wire (plain,
// sealed, timed), and the pair key that seals them. Pure functions: no
// sockets, no state, no clock but the time passed in.
//
// Plain form: "MVDSC", type, sender (32), transaction ID (12), payload.
// Sealed and timed forms: "MVDSB" or "MVDST", sender (32), nonce (24), then
// a NaCl secretbox (16-byte authenticator, ciphertext) of
//   type (bit 7 set when timed), transaction ID (12),
//   [timed: Unix milliseconds (8, big-endian), sender again (32)], payload.
// The pair key is crypto_box_beforenm of the two devices' WireGuard keys, so
// a sealed message is exactly a NaCl box between them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "proto/key.h"
#include "proto/netaddr.h"

namespace merivane::proto {

// Message types.
inline constexpr uint8_t kDiscoPing = 1;
inline constexpr uint8_t kDiscoPong = 2;
inline constexpr uint8_t kDiscoCallMe = 3;

inline constexpr size_t kDiscoTxIDLen = 12;
inline constexpr size_t kDiscoNonceLen = 24;
inline constexpr size_t kDiscoKeyLen = 32;
inline constexpr size_t kDiscoMagicLen = 5;

// Sizes of the framings.
inline constexpr size_t kDiscoPlainHeaderLen = 50;   // magic, type, sender, txid
inline constexpr size_t kDiscoSealedHeaderLen = 61;  // magic, sender, nonce
inline constexpr size_t kDiscoBoxOverhead = 16;      // Poly1305 authenticator
inline constexpr size_t kDiscoSealedPlainMin = 13;   // type, txid
inline constexpr size_t kDiscoTimedPlainMin = 53;    // type, txid, millis, sender
inline constexpr size_t kDiscoSealedMinLen = kDiscoSealedHeaderLen + kDiscoBoxOverhead + kDiscoSealedPlainMin;  // 90
inline constexpr size_t kDiscoTimedMinLen = kDiscoSealedHeaderLen + kDiscoBoxOverhead + kDiscoTimedPlainMin;    // 130

// A call-me lists at most this many endpoints: the receiver keeps no more
// candidates per peer than this, and the message stays one small datagram.
inline constexpr size_t kMaxCallMeEndpoints = 24;

using DiscoTxID = std::array<uint8_t, kDiscoTxIDLen>;
using DiscoNonce = std::array<uint8_t, kDiscoNonceLen>;
// The symmetric key of a pair of devices.
using DiscoSecret = std::array<uint8_t, kDiscoKeyLen>;
// A device's X25519 private key.
using PrivateKeyBytes = std::array<uint8_t, 32>;

// One discovery message.
struct Disco {
  uint8_t Type = 0;    // 1 ping, 2 pong, 3 call-me; other values are carried
  Key Sender;          // the sender's node key
  DiscoTxID TxID{};    // a pong repeats the ping's
  std::string Payload; // type-specific ASCII text, no terminator
  DiscoNonce Nonce{};  // set by OpenDisco: the nonce the message carried
  base::Time Sealed;   // set by OpenDisco for a timed message: the sender's
                       // clock at sealing, whole milliseconds, local zone

  friend bool operator==(const Disco&, const Disco&) = default;
};

// A fresh random transaction ID.
DiscoTxID NewDiscoTxID();

// True when b is at least 50 bytes long and begins with "MVDSC".
bool IsDisco(std::span<const uint8_t> b);
// Decodes the plain form; the payload is copied. Error "not disco".
base::Result<Disco> ParseDisco(std::span<const uint8_t> b);
// The plain form of d's Type, Sender, TxID and Payload.
std::vector<uint8_t> Marshal(const Disco& d);

// True when b is at least 90 bytes and begins with "MVDSB", or at least 130
// bytes and begins with "MVDST".
bool IsSealedDisco(std::span<const uint8_t> b);
// The clear sender of a sealed or timed message; nullopt when b is not one.
std::optional<Key> SealedDiscoSender(std::span<const uint8_t> b);

// The pair key from the peer's public key and one's own private key
// (X25519, then HSalsa20: crypto_box_beforenm). nullopt when the peer key
// gives an all-zero shared secret (a low-order point).
std::optional<DiscoSecret> DiscoKey(const Key& peer, const PrivateKeyBytes& priv);

// The sealed form of d under key (fresh random nonce). Nonce and Sealed of
// d are not read.
std::vector<uint8_t> SealDisco(const Disco& d, const DiscoSecret& key);
// The timed form of d under key, stamped with now.
std::vector<uint8_t> SealDiscoTimed(const Disco& d, const DiscoSecret& key, const base::Time& now);
// The timed form when t is not the zero time, else the sealed form.
std::vector<uint8_t> seal(const Disco& d, const DiscoSecret& key, const base::Time& t);
// seal with a given nonce (tests, benchmarks and known answers only: a
// nonce must never be used twice under one key).
std::vector<uint8_t> sealWithNonce(const Disco& d, const DiscoSecret& key, const base::Time& t,
                                   const DiscoNonce& nonce);

// Opens a sealed or timed message. Errors: "not a sealed disco message"
// (wrong magic or too short), "disco message doesn't open" (wrong key,
// damaged box, short plaintext, type bit disagreeing with the magic, inner
// sender differing from the clear one). Authenticity and form only: clock
// tolerance and nonce replay are the receiver's checks.
base::Result<Disco> OpenDisco(std::span<const uint8_t> b, const DiscoSecret& key);

// The payload of a call-me: endpoints joined by commas, then the hard-NAT
// port hint when not empty. At most kMaxCallMeEndpoints endpoints are
// listed, public addresses before private ones (order otherwise kept).
std::string CallMePayload(std::span<const std::string> endpoints, std::string_view hint);

struct CallMe {
  std::vector<IPPort> endpoints;  // IPv4-mapped forms made plain
  std::string hint;               // the first "hard:" item, or empty
};
// Splits a call-me payload: items that parse as IP:port are endpoints (the
// first kMaxCallMeEndpoints of them; later ones are passed over), the first
// unparseable item that begins with "hard:" is the hint, others are ignored.
CallMe ParseCallMe(std::string_view payload);

}  // namespace merivane::proto
