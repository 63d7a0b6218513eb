/*
 * Runs a two-message handshake built from static and ephemeral curve keys and a preshared key,
 * plus the cookie MACs that guard it. The initiator calls createInitiation and then
 * consumeResponse. The responder calls openInitiation, acceptInitiation and then createResponse.
 * Both sides finish with deriveKeys, which splits the chaining key into send and receive keys and
 * clears the Handshake. createResponse, consumeResponse and deriveKeys check the Handshake state
 * first. CookieChecker verifies incoming MACs and issues cookie replies, while CookieGenerator
 * writes outgoing MACs and stores received cookies; each guards its state with its own mutex.
 */
#include "wg/noise.h"

#include <chrono>
#include <string_view>

namespace merivane::wg::noise {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
constexpr auto kCookieRefresh = std::chrono::seconds(120);

Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The starting chain key is the hash of the construction name, and the starting hash also mixes in
// the identifier. Both sides must begin from these same values.
struct Initial {
  Key chainKey{};
  Hash hash{};
  Initial() {
    Hash ck = crypto::hash({text(kConstruction)});
    std::memcpy(chainKey.data(), ck.data(), 32);
    hash = crypto::hash({ck, text(kIdentifier)});
  }
};

const Initial& initial() {
  static const Initial i;
  return i;
}

// mixHash replaces h with the hash of h followed by data. mixKey passes ck and data to kdf and
// writes its single output back into ck.
void mixHash(Hash& h, Bytes data) { h = crypto::hash({h, data}); }
void mixKey(Key& ck, Bytes data) { crypto::kdf(ck, data, {&ck}); }

Key keyFrom(const uint8_t* p) {
  Key k;
  std::memcpy(k.data(), p, 32);
  return k;
}

}  // namespace

MessageKind classify(std::span<const uint8_t> msg) {
  // Four bytes are needed to read the type. Three kinds must match an exact size, while transport
  // messages only need a minimum size.
  if (msg.size() < 4) return MessageKind::kInvalid;
  switch (loadLE32(msg.data())) {
    case kTypeInitiation:
      return msg.size() == kInitiationSize ? MessageKind::kInitiation : MessageKind::kInvalid;
    case kTypeResponse:
      return msg.size() == kResponseSize ? MessageKind::kResponse : MessageKind::kInvalid;
    case kTypeCookieReply:
      return msg.size() == kCookieReplySize ? MessageKind::kCookieReply : MessageKind::kInvalid;
    case kTypeTransport:
      return msg.size() >= kTransportMinSize ? MessageKind::kTransport : MessageKind::kInvalid;
    default:
      return MessageKind::kInvalid;
  }
}

void Handshake::clear() {
  crypto::wipe(hash);
  crypto::wipe(chainKey);
  crypto::wipe(localEphemeral);
  crypto::wipe(remoteEphemeral);
  localIndex = 0;
  remoteIndex = 0;
  state = State::kZeroed;
}

bool createInitiation(const Identity& self, Handshake& hs, uint32_t localIndex, Wall now,
                      uint8_t* msg) {
  if (!self.set) return false;
  Key ck = initial().chainKey;
  // The hash starts from the responder's static public key, which is why openInitiation starts
  // from self.pub.
  Hash h = crypto::hash({initial().hash, hs.remoteStatic});
  Key eph = crypto::generatePrivateKey();
  Key epub = crypto::publicKey(eph);

  // The layout is: type at 0, sender index at 4, ephemeral public key at 8, sealed static key at
  // 40 (48 bytes), and sealed timestamp at 88 (28 bytes). Bytes past the timestamp stay zero for
  // addMacs to fill.
  std::memset(msg, 0, kInitiationSize);
  storeLE32(msg, kTypeInitiation);
  storeLE32(msg + 4, localIndex);
  std::memcpy(msg + 8, epub.data(), 32);
  mixHash(h, epub);
  mixKey(ck, epub);

  Key ss, key;
  if (!crypto::x25519(ss, eph, hs.remoteStatic)) return false;
  crypto::kdf(ck, ss, {&ck, &key});
  // The local static public key is sealed under a key from the ephemeral-static exchange, with the
  // running hash as associated data.
  crypto::seal(key, 0, self.pub, h, msg + 40);
  mixHash(h, Bytes(msg + 40, 48));

  if (!crypto::x25519(ss, self.priv, hs.remoteStatic)) return false;
  crypto::kdf(ck, ss, {&ck, &key});
  crypto::Timestamp ts = crypto::tai64n(now);
  crypto::seal(key, 0, ts, h, msg + 88);
  mixHash(h, Bytes(msg + 88, 28));
  crypto::wipe(ss);
  crypto::wipe(key);

  // The Handshake is written only after every step succeeds, so an early false return leaves it
  // unchanged.
  hs.chainKey = ck;
  hs.hash = h;
  hs.localEphemeral = eph;
  hs.localIndex = localIndex;
  hs.remoteIndex = 0;
  hs.state = Handshake::State::kInitiationCreated;
  return true;
}

// Mirrors createInitiation from the responder's side but changes no Handshake. Its result takes
// effect only through acceptInitiation.
std::optional<OpenedInitiation> openInitiation(const Identity& self, const uint8_t* msg) {
  if (!self.set) return std::nullopt;
  OpenedInitiation out;
  Key ck = initial().chainKey;
  Hash h = crypto::hash({initial().hash, self.pub});
  out.senderIndex = loadLE32(msg + 4);
  out.remoteEphemeral = keyFrom(msg + 8);
  mixHash(h, out.remoteEphemeral);
  mixKey(ck, out.remoteEphemeral);

  Key ss, key;
  if (!crypto::x25519(ss, self.priv, out.remoteEphemeral)) return std::nullopt;
  crypto::kdf(ck, ss, {&ck, &key});
  // Opening the sealed static key fails if the initiator did not use this identity's public key.
  if (!crypto::open(key, 0, Bytes(msg + 40, 48), h, out.remoteStatic.data())) return std::nullopt;
  mixHash(h, Bytes(msg + 40, 48));

  if (!crypto::x25519(ss, self.priv, out.remoteStatic)) return std::nullopt;
  crypto::kdf(ck, ss, {&ck, &key});
  if (!crypto::open(key, 0, Bytes(msg + 88, 28), h, out.timestamp.data())) return std::nullopt;
  mixHash(h, Bytes(msg + 88, 28));
  crypto::wipe(ss);
  crypto::wipe(key);
  out.hash = h;
  out.chainKey = ck;
  return out;
}

void acceptInitiation(Handshake& hs, const OpenedInitiation& in, Mono now) {
  hs.hash = in.hash;
  hs.chainKey = in.chainKey;
  hs.remoteEphemeral = in.remoteEphemeral;
  hs.remoteIndex = in.senderIndex;
  hs.lastTimestamp = in.timestamp;
  hs.lastInitiationConsumption = now;
  hs.state = Handshake::State::kInitiationConsumed;
}

bool createResponse(Handshake& hs, uint32_t localIndex, uint8_t* msg) {
  if (hs.state != Handshake::State::kInitiationConsumed) return false;
  Key ck = hs.chainKey;
  Hash h = hs.hash;
  Key eph = crypto::generatePrivateKey();
  Key epub = crypto::publicKey(eph);

  // The layout is: type at 0, sender index at 4, the initiator's index at 8, ephemeral key at 12,
  // and the 16-byte tag of an empty payload at 44.
  std::memset(msg, 0, kResponseSize);
  storeLE32(msg, kTypeResponse);
  storeLE32(msg + 4, localIndex);
  storeLE32(msg + 8, hs.remoteIndex);
  std::memcpy(msg + 12, epub.data(), 32);
  mixHash(h, epub);
  mixKey(ck, epub);

  Key ss;
  // The two exchanges are ephemeral-ephemeral and responder ephemeral with initiator static.
  // consumeResponse performs the same pair from the other side.
  if (!crypto::x25519(ss, eph, hs.remoteEphemeral)) return false;
  mixKey(ck, ss);
  if (!crypto::x25519(ss, eph, hs.remoteStatic)) return false;
  mixKey(ck, ss);
  crypto::wipe(ss);

  Key tau, key;
  // The preshared key is mixed in last, yielding a new chain key, tau for the hash, and the
  // sealing key. A preshared key mismatch makes the tag check at the opening step fail.
  crypto::kdf(ck, hs.presharedKey, {&ck, &tau, &key});
  mixHash(h, tau);
  crypto::seal(key, 0, {}, h, msg + 44);
  mixHash(h, Bytes(msg + 44, 16));
  crypto::wipe(key);

  hs.chainKey = ck;
  hs.hash = h;
  hs.localEphemeral = eph;
  hs.localIndex = localIndex;
  hs.state = Handshake::State::kResponseCreated;
  return true;
}

bool consumeResponse(const Identity& self, Handshake& hs, const uint8_t* msg) {
  if (!self.set || hs.state != Handshake::State::kInitiationCreated) return false;
  Key ck = hs.chainKey;
  Hash h = hs.hash;
  Key epub = keyFrom(msg + 12);
  mixHash(h, epub);
  mixKey(ck, epub);

  Key ss;
  if (!crypto::x25519(ss, hs.localEphemeral, epub)) return false;
  mixKey(ck, ss);
  if (!crypto::x25519(ss, self.priv, epub)) return false;
  mixKey(ck, ss);
  crypto::wipe(ss);

  Key tau, key;
  crypto::kdf(ck, hs.presharedKey, {&ck, &tau, &key});
  mixHash(h, tau);
  // The plaintext is empty, so only the tag is checked and the buffer receives nothing.
  uint8_t empty[1];
  if (!crypto::open(key, 0, Bytes(msg + 44, 16), h, empty)) return false;
  mixHash(h, Bytes(msg + 44, 16));
  crypto::wipe(key);

  hs.chainKey = ck;
  hs.hash = h;
  hs.remoteEphemeral = epub;
  // The responder's index comes from the sender field. The receiver field at byte 8 is not checked
  // here.
  hs.remoteIndex = loadLE32(msg + 4);
  hs.state = Handshake::State::kResponseConsumed;
  return true;
}

// The first kdf output is the initiator's send key and the responder's receive key, so the two
// sides' keys pair up. Clearing sets kZeroed, so a second call returns nullopt.
std::optional<SessionKeys> deriveKeys(Handshake& hs) {
  SessionKeys k;
  if (hs.state == Handshake::State::kResponseConsumed) {
    k.initiator = true;
  } else if (hs.state != Handshake::State::kResponseCreated) {
    return std::nullopt;
  }
  Key first, second;
  crypto::kdf(hs.chainKey, {}, {&first, &second});
  k.send = k.initiator ? first : second;
  k.recv = k.initiator ? second : first;
  k.localIndex = hs.localIndex;
  k.remoteIndex = hs.remoteIndex;
  crypto::wipe(first);
  crypto::wipe(second);
  hs.clear();
  return k;
}

// The mac1 key and the cookie encryption key are derived from the local public key. Dropping the
// secret makes the next cookieFor draw a new one.
void CookieChecker::init(const Key& localPublic) {
  std::lock_guard l(mu_);
  Hash a = crypto::hash({text(kLabelMac1), localPublic});
  Hash b = crypto::hash({text(kLabelCookie), localPublic});
  std::memcpy(mac1Key_.data(), a.data(), 32);
  std::memcpy(encKey_.data(), b.data(), 32);
  haveSecret_ = false;
}

// mac1 is the 16 bytes at size minus 32, computed over everything before it. The key is copied
// under the lock and the MAC is computed outside it.
bool CookieChecker::checkMac1(std::span<const uint8_t> msg) const {
  if (msg.size() < 32) return false;
  Key k;
  {
    std::lock_guard l(mu_);
    k = mac1Key_;
  }
  size_t at = msg.size() - 32;
  crypto::Mac m = crypto::mac(k, {msg.first(at)});
  return crypto::equal(m, msg.subspan(at, 16));
}

crypto::Mac CookieChecker::cookieFor(Bytes source, Mono now) {
  // The caller must hold mu_. A secret older than 120 seconds is replaced; for example, a secret
  // set at t=0 is replaced at t=121s, and cookies made from it stop verifying.
  if (!haveSecret_ || now - secretSet_ > kCookieRefresh) {
    crypto::randomBytes(secret_);
    secretSet_ = now;
    haveSecret_ = true;
  }
  return crypto::mac(secret_, {source});
}

bool CookieChecker::checkMac2(std::span<const uint8_t> msg, Bytes source, Mono now) {
  if (msg.size() < 32) return false;
  crypto::Mac cookie;
  {
    std::lock_guard l(mu_);
    // Unlike cookieFor, this never creates a secret, so it fails until a cookie reply has been
    // made within the last 120 seconds.
    if (!haveSecret_ || now - secretSet_ > kCookieRefresh) return false;
    cookie = crypto::mac(secret_, {source});
  }
  // mac2 is the last 16 bytes, computed over everything before it, including mac1.
  size_t at = msg.size() - 16;
  crypto::Mac m = crypto::mac(cookie, {msg.first(at)});
  return crypto::equal(m, msg.subspan(at, 16));
}

// The reply holds the receiver index, a random 24-byte nonce at 8, and the sealed cookie at 32.
// The message's mac1 is used as associated data, binding the reply to that message.
void CookieChecker::createReply(std::span<const uint8_t> msg, uint32_t receiverIndex,
                                Bytes source, Mono now, uint8_t* out) {
  std::lock_guard l(mu_);
  crypto::Mac cookie = cookieFor(source, now);
  std::memset(out, 0, kCookieReplySize);
  storeLE32(out, kTypeCookieReply);
  storeLE32(out + 4, receiverIndex);
  crypto::randomBytes(std::span(out + 8, crypto::kXNonceSize));
  Bytes mac1 = msg.subspan(msg.size() - 32, 16);
  crypto::xseal(encKey_, Bytes(out + 8, 24), cookie, mac1, out + 32);
}

void CookieGenerator::init(const Key& remotePublic) {
  std::lock_guard l(mu_);
  Hash a = crypto::hash({text(kLabelMac1), remotePublic});
  Hash b = crypto::hash({text(kLabelCookie), remotePublic});
  std::memcpy(mac1Key_.data(), a.data(), 32);
  std::memcpy(encKey_.data(), b.data(), 32);
  haveCookie_ = false;
  haveLastMac1_ = false;
}

void CookieGenerator::addMacs(std::span<uint8_t> msg, Mono now) {
  std::lock_guard l(mu_);
  // mac1 covers everything before the last 32 bytes. mac2 covers everything before the last 16
  // bytes, so it includes the new mac1.
  size_t at1 = msg.size() - 32, at2 = msg.size() - 16;
  crypto::Mac m1 = crypto::mac(mac1Key_, {Bytes(msg.data(), at1)});
  std::memcpy(msg.data() + at1, m1.data(), 16);
  lastMac1_ = m1;
  haveLastMac1_ = true;
  // A cookie is used only while younger than 120 seconds; otherwise mac2 is sent as zeros.
  if (haveCookie_ && now - cookieSet_ < kCookieRefresh) {
    crypto::Mac m2 = crypto::mac(cookie_, {Bytes(msg.data(), at2)});
    std::memcpy(msg.data() + at2, m2.data(), 16);
  } else {
    std::memset(msg.data() + at2, 0, 16);
  }
}

bool CookieGenerator::consumeReply(const uint8_t* msg, Mono now) {
  std::lock_guard l(mu_);
  // Only the most recently sent mac1 is accepted as associated data, so a reply to an earlier
  // message fails to open.
  if (!haveLastMac1_) return false;
  crypto::Mac cookie;
  if (!crypto::xopen(encKey_, Bytes(msg + 8, 24), Bytes(msg + 32, 32), lastMac1_, cookie.data()))
    return false;
  cookie_ = cookie;
  cookieSet_ = now;
  haveCookie_ = true;
  return true;
}

bool CookieGenerator::hasCookie(Mono now) const {
  std::lock_guard l(mu_);
  return haveCookie_ && now - cookieSet_ < kCookieRefresh;
}

}  // namespace merivane::wg::noise
