// Handshake messages (Noise IKpsk2 over Curve25519, ChaCha20-Poly1305 and
// BLAKE2s) and the cookie mechanism that protects a responder under load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "wg/clock.h"
#include "wg/crypto.h"

namespace merivane::wg::noise {

using crypto::Bytes;
using crypto::Hash;
using crypto::Key;

inline constexpr uint32_t kTypeInitiation = 1;
inline constexpr uint32_t kTypeResponse = 2;
inline constexpr uint32_t kTypeCookieReply = 3;
inline constexpr uint32_t kTypeTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + crypto::kTagSize;

inline uint32_t loadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void storeLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint64_t loadLE64(const uint8_t* p) {
  return uint64_t(loadLE32(p)) | uint64_t(loadLE32(p + 4)) << 32;
}
inline void storeLE64(uint8_t* p, uint64_t v) {
  storeLE32(p, uint32_t(v));
  storeLE32(p + 4, uint32_t(v >> 32));
}

// The kind of a datagram from the network, judged by its type byte, its three
// reserved zero bytes and its size; kInvalid when it is none of the four.
enum class MessageKind { kInvalid, kInitiation, kResponse, kCookieReply, kTransport };
MessageKind classify(std::span<const uint8_t> msg);

struct Identity {
  Key priv{};
  Key pub{};
  bool set = false;
};

// A peer's handshake in progress.
struct Handshake {
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated,
                     kResponseConsumed };
  State state = State::kZeroed;
  Hash hash{};
  Key chainKey{};
  Key presharedKey{};
  Key localEphemeral{};
  Key remoteEphemeral{};
  Key remoteStatic{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  crypto::Timestamp lastTimestamp{};  // newest initiation accepted from the peer
  Mono lastInitiationConsumption{};
  void clear();  // back to kZeroed; keeps key, psk and timestamp
};

// Writes an initiation (without the two MACs) into msg and moves hs to
// kInitiationCreated. False when the identity is missing or a DH fails.
bool createInitiation(const Identity& self, Handshake& hs, uint32_t localIndex, Wall now,
                      uint8_t* msg);

// What an initiation carries once its two encrypted fields are opened.
struct OpenedInitiation {
  Key remoteStatic{};
  Key remoteEphemeral{};
  Hash hash{};
  Key chainKey{};
  uint32_t senderIndex = 0;
  crypto::Timestamp timestamp{};
};
std::optional<OpenedInitiation> openInitiation(const Identity& self, const uint8_t* msg);

// Stores an opened initiation in the peer's handshake state (kInitiationConsumed).
void acceptInitiation(Handshake& hs, const OpenedInitiation& in, Mono now);

// Writes a response (without MACs) for a consumed initiation; kResponseCreated.
bool createResponse(Handshake& hs, uint32_t localIndex, uint8_t* msg);

// Checks a response against a handshake in kInitiationCreated and, only when it
// is valid, moves it to kResponseConsumed.
bool consumeResponse(const Identity& self, Handshake& hs, const uint8_t* msg);

// Transport keys from a finished handshake; the handshake is cleared.
struct SessionKeys {
  Key send{};
  Key recv{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  bool initiator = false;
};
std::optional<SessionKeys> deriveKeys(Handshake& hs);

// Responder side of the cookie mechanism.
class CookieChecker {
 public:
  void init(const Key& localPublic);
  bool checkMac1(std::span<const uint8_t> msg) const;
  bool checkMac2(std::span<const uint8_t> msg, Bytes source, Mono now);
  // A cookie reply for msg (which must have a valid MAC1) to the source.
  void createReply(std::span<const uint8_t> msg, uint32_t receiverIndex, Bytes source, Mono now,
                   uint8_t* out);

 private:
  crypto::Mac cookieFor(Bytes source, Mono now);
  mutable std::mutex mu_;
  Key mac1Key_{};
  Key encKey_{};
  Key secret_{};
  Mono secretSet_{};
  bool haveSecret_ = false;
};

// Initiator side: adds MAC1 and, with a fresh cookie, MAC2 to outgoing
// handshake messages; takes cookie replies.
class CookieGenerator {
 public:
  void init(const Key& remotePublic);
  void addMacs(std::span<uint8_t> msg, Mono now);
  bool consumeReply(const uint8_t* msg, Mono now);
  bool hasCookie(Mono now) const;

 private:
  mutable std::mutex mu_;
  Key mac1Key_{};
  Key encKey_{};
  crypto::Mac cookie_{};
  Mono cookieSet_{};
  bool haveCookie_ = false;
  crypto::Mac lastMac1_{};
  bool haveLastMac1_ = false;
};

}  // namespace merivane::wg::noise
