/*
 * Implements the disco framings: plain messages are copied to and from fixed byte offsets, while
 * sealed and timed messages are built by sealWithNonce and unpacked by OpenDisco with a libsodium
 * secretbox under a pair key from DiscoKey. Each function that calls libsodium first runs
 * ensureSodium, so initialisation happens once no matter which is called first. Call-me payloads
 * are comma-joined text, built by CallMePayload and split by ParseCallMe.
 */
#include "proto/disco.h"

#include "base/zone.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sodium.h>

namespace merivane::proto {

namespace {

constexpr std::string_view kMagicPlain = "MVDSC";
constexpr std::string_view kMagicSealed = "MVDSB";
constexpr std::string_view kMagicTimed = "MVDST";
// Bit 7 of the inner type byte; OpenDisco rejects a box whose bit disagrees with its magic, so a
// timed box cannot be relabelled "MVDSB" and read as an untimed message.
constexpr uint8_t kTimedBit = 0x80;

// These tie the header's sizes to libsodium's, so the fixed offsets used below (nonce at 37, box
// at 61) match what the library reads and writes.
static_assert(crypto_box_BEFORENMBYTES == kDiscoKeyLen);
static_assert(crypto_secretbox_NONCEBYTES == kDiscoNonceLen);
static_assert(crypto_secretbox_MACBYTES == kDiscoBoxOverhead);
static_assert(crypto_secretbox_KEYBYTES == kDiscoKeyLen);

void ensureSodium() {
  static std::once_flag once;
  // call_once makes the first call from any thread perform sodium_init while the others wait for
  // it.
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::abort();  // the library cannot work without its random source
    }
  });
}

bool hasMagic(std::span<const uint8_t> b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

// Most significant byte first: v = 0x0102 leaves p[6] = 0x01 and p[7] = 0x02, the rest zero.
void putBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

uint64_t beU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

int64_t unixMillis(const base::Time& t) { return t.unix * 1000 + t.nsec / 1000000; }

// The time of Unix milliseconds ms, carrying the local zone's offset at
// that instant.
base::Time fromUnixMillis(int64_t ms) {
  // Rounds toward negative infinity: ms = -1500 gives sec = -2 and 500000000 ns, where plain
  // division would give -1 and a negative nanosecond part.
  int64_t sec = floorDiv(ms, 1000);
  base::Time t = base::Time::fromUnix(sec, static_cast<int32_t>((ms - sec * 1000) * 1000000));
  t.offset = base::localOffsetAt(sec);
  return t;
}

base::Error notSealed() { return base::Error("not a sealed disco message"); }
base::Error doesNotOpen() { return base::Error("disco message doesn't open"); }

// An unparseable string counts as not public, so it sorts with the private endpoints.
bool isPublicEndpoint(std::string_view ep) {
  auto ap = parseIPPort(ep);
  if (!ap) return false;
  IPAddr a = ap->addr().unmap();
  return !a.isPrivate() && !a.isLoopback() && !a.isLinkLocalUnicast() && !a.isUnspecified();
}

}  // namespace

DiscoTxID NewDiscoTxID() {
  ensureSodium();
  DiscoTxID id;
  randombytes_buf(id.data(), id.size());
  return id;
}

bool IsDisco(std::span<const uint8_t> b) {
  return b.size() >= kDiscoPlainHeaderLen && hasMagic(b, kMagicPlain);
}

base::Result<Disco> ParseDisco(std::span<const uint8_t> b) {
  if (!IsDisco(b)) {
    return base::fail("not disco");
  }
  Disco d;
  // Byte 5 follows the 5-byte magic; the sender fills 6..37 and the transaction ID 38..49. IsDisco
  // has already ensured these 50 bytes exist.
  d.Type = b[5];
  std::memcpy(d.Sender.data(), b.data() + 6, Key::kSize);
  std::memcpy(d.TxID.data(), b.data() + 38, kDiscoTxIDLen);
  d.Payload.assign(reinterpret_cast<const char*>(b.data()) + kDiscoPlainHeaderLen, b.size() - kDiscoPlainHeaderLen);
  return d;
}

std::vector<uint8_t> Marshal(const Disco& d) {
  std::vector<uint8_t> out(kDiscoPlainHeaderLen + d.Payload.size());
  std::memcpy(out.data(), kMagicPlain.data(), kDiscoMagicLen);
  out[5] = d.Type;
  std::memcpy(out.data() + 6, d.Sender.data(), Key::kSize);
  std::memcpy(out.data() + 38, d.TxID.data(), kDiscoTxIDLen);
  if (!d.Payload.empty()) {
    std::memcpy(out.data() + kDiscoPlainHeaderLen, d.Payload.data(), d.Payload.size());
  }
  return out;
}

bool IsSealedDisco(std::span<const uint8_t> b) {
  return (b.size() >= kDiscoSealedMinLen && hasMagic(b, kMagicSealed)) ||
         (b.size() >= kDiscoTimedMinLen && hasMagic(b, kMagicTimed));
}

std::optional<Key> SealedDiscoSender(std::span<const uint8_t> b) {
  if (!IsSealedDisco(b)) {
    return std::nullopt;
  }
  // The clear sender sits right after the magic; IsSealedDisco has ensured the length.
  return Key(b.subspan<5, Key::kSize>());
}

std::optional<DiscoSecret> DiscoKey(const Key& peer, const PrivateKeyBytes& priv) {
  ensureSodium();
  DiscoSecret k;
  // X25519 then HSalsa20; fails on an all-zero shared secret.
  if (crypto_box_beforenm(k.data(), peer.data(), priv.data()) != 0) {
    sodium_memzero(k.data(), k.size());
    return std::nullopt;
  }
  return k;
}

std::vector<uint8_t> sealWithNonce(const Disco& d, const DiscoSecret& key, const base::Time& t,
                                   const DiscoNonce& nonce) {
  ensureSodium();
  // A zero t selects the untimed "MVDSB" form; SealDisco passes base::Time{} to get it.
  const bool timed = !t.isZero();
  const size_t inner = timed ? kDiscoTimedPlainMin : kDiscoSealedPlainMin;
  const size_t plainLen = inner + d.Payload.size();
  const size_t boxAt = kDiscoSealedHeaderLen;
  // The layout is header (61), authenticator (16), then ciphertext. An untimed message with a
  // 4-byte payload has plainAt 77, plainLen 17 and 94 bytes in all.
  const size_t plainAt = boxAt + kDiscoBoxOverhead;
  // One allocation: the plaintext is laid out where the ciphertext ends up
  // (shifted by the authenticator) and sealed in place.
  std::vector<uint8_t> out(plainAt + plainLen);
  std::memcpy(out.data(), (timed ? kMagicTimed : kMagicSealed).data(), kDiscoMagicLen);
  std::memcpy(out.data() + 5, d.Sender.data(), Key::kSize);
  std::memcpy(out.data() + 37, nonce.data(), kDiscoNonceLen);

  uint8_t* p = out.data() + plainAt;
  // The record never carries bit 7; it marks the timed form alone.
  p[0] = static_cast<uint8_t>((d.Type & ~kTimedBit) | (timed ? kTimedBit : 0));
  std::memcpy(p + 1, d.TxID.data(), kDiscoTxIDLen);
  // Timed inner layout: millis at 13..20, the repeated sender at 21..52, the payload from 53.
  if (timed) {
    putBE64(p + 13, static_cast<uint64_t>(unixMillis(t)));
    std::memcpy(p + 21, d.Sender.data(), Key::kSize);
  }
  if (!d.Payload.empty()) {
    std::memcpy(p + inner, d.Payload.data(), d.Payload.size());
  }
  // libsodium allows the message and the box to overlap.
  crypto_secretbox_easy(out.data() + boxAt, p, plainLen, nonce.data(), key.data());
  return out;
}

std::vector<uint8_t> seal(const Disco& d, const DiscoSecret& key, const base::Time& t) {
  ensureSodium();
  DiscoNonce nonce;
  // Each call draws a new nonce, so repeated sends under one pair key do not share one.
  randombytes_buf(nonce.data(), nonce.size());
  return sealWithNonce(d, key, t, nonce);
}

std::vector<uint8_t> SealDisco(const Disco& d, const DiscoSecret& key) { return seal(d, key, base::Time{}); }

std::vector<uint8_t> SealDiscoTimed(const Disco& d, const DiscoSecret& key, const base::Time& now) {
  return seal(d, key, now);
}

base::Result<Disco> OpenDisco(std::span<const uint8_t> b, const DiscoSecret& key) {
  if (!IsSealedDisco(b)) {
    return base::fail(notSealed());
  }
  ensureSodium();
  const bool timed = hasMagic(b, kMagicTimed);
  // IsSealedDisco ensures at least 90 bytes, so boxLen is at least 29 and plainLen at least 13;
  // neither subtraction can wrap.
  const size_t boxLen = b.size() - kDiscoSealedHeaderLen;
  const size_t plainLen = boxLen - kDiscoBoxOverhead;
  const size_t inner = timed ? kDiscoTimedPlainMin : kDiscoSealedPlainMin;

  Disco d;
  std::memcpy(d.Sender.data(), b.data() + 5, Key::kSize);
  std::memcpy(d.Nonce.data(), b.data() + 37, kDiscoNonceLen);

  // Decrypt straight into the payload's storage; the fixed fields are then
  // taken from its front and removed.
  std::string plain(plainLen, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<uint8_t*>(plain.data()), b.data() + kDiscoSealedHeaderLen, boxLen,
                                 d.Nonce.data(), key.data()) != 0) {
    return base::fail(doesNotOpen());
  }
  if (plainLen < inner) {
    return base::fail(doesNotOpen());
  }
  const auto* p = reinterpret_cast<const uint8_t*>(plain.data());
  if (((p[0] & kTimedBit) != 0) != timed) {
    return base::fail(doesNotOpen());
  }
  // Repeating the sender inside the box binds the clear sender into the authenticated data; a
  // timed message whose clear sender was altered fails here.
  if (timed && std::memcmp(p + 21, d.Sender.data(), Key::kSize) != 0) {
    return base::fail(doesNotOpen());
  }
  d.Type = static_cast<uint8_t>(p[0] & ~kTimedBit);
  std::memcpy(d.TxID.data(), p + 1, kDiscoTxIDLen);
  if (timed) {
    // Sealed stays at its default for an untimed message.
    d.Sealed = fromUnixMillis(static_cast<int64_t>(beU64(p + 13)));
  }
  // Removes the fixed fields; with the 17-byte example above, 4 payload bytes remain.
  plain.erase(0, inner);
  d.Payload = std::move(plain);
  return d;
}

std::string CallMePayload(std::span<const std::string> endpoints, std::string_view hint) {
  std::vector<const std::string*> order;
  order.reserve(endpoints.size());
  for (const auto& e : endpoints) order.push_back(&e);
  std::stable_partition(order.begin(), order.end(), [](const std::string* e) { return isPublicEndpoint(*e); });
  if (order.size() > kMaxCallMeEndpoints) order.resize(kMaxCallMeEndpoints);
  std::string out;
  for (const std::string* e : order) {
    if (!out.empty()) out += ',';
    out += *e;
  }
  // The hint goes after truncation, so it never counts toward the endpoint limit.
  if (!hint.empty()) {
    if (!out.empty()) out += ',';
    out += hint;
  }
  return out;
}

CallMe ParseCallMe(std::string_view payload) {
  CallMe r;
  size_t pos = 0;
  // Using <= visits the text after the last comma. Empty items, from ",,", a trailing comma or an
  // empty payload, are skipped.
  while (pos <= payload.size()) {
    size_t comma = payload.find(',', pos);
    if (comma == std::string_view::npos) comma = payload.size();
    std::string_view item = payload.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) continue;
    if (auto ap = parseIPPort(item)) {
      if (r.endpoints.size() < kMaxCallMeEndpoints) {
        r.endpoints.emplace_back(ap->addr().unmap(), ap->port());
      }
    } else if (r.hint.empty() && item.starts_with("hard:")) {
      r.hint = std::string(item);
    }
  }
  return r;
}

}  // namespace merivane::proto
