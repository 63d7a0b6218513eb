/*
 * Makes and checks relay tickets and hello proofs with HMAC-SHA256 from OpenSSL. A ticket is an
 * 8-byte big-endian expiry followed by an HMAC under the relays' secret of the ticket label, the
 * key and those 8 bytes. A hello proof uses the ticket's 32 MAC bytes as the key of a second HMAC
 * over the hello label, the key, the expiry and a stamp. Because checkHelloProof rebuilds those 32
 * bytes from the secret, the key and the proof's expiry, a relay checks proofs without storing any
 * ticket.
 */
#include "relay/ticket.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace merivane::relay {

namespace {

constexpr std::string_view kLabel = "merivane-relay-ticket-v1";

std::array<uint8_t, 32> mac(std::span<const uint8_t> secret, const proto::Key& key, const uint8_t* expiry8) {
  // Label, key, then expiry: the order the checks recompute byte for byte.
  std::array<uint8_t, 8 + kLabel.size() + proto::Key::kSize> msg;
  std::memcpy(msg.data(), kLabel.data(), kLabel.size());
  std::memcpy(msg.data() + kLabel.size(), key.data(), proto::Key::kSize);
  std::memcpy(msg.data() + kLabel.size() + proto::Key::kSize, expiry8, 8);
  std::array<uint8_t, 32> out;
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), msg.data(), msg.size(), out.data(), &len) ||
      len != out.size()) {
    std::abort();  // cannot fail with these fixed sizes
  }
  return out;
}

constexpr std::string_view kHelloLabel = "merivane-relay-hello-v1";

std::array<uint8_t, 32> helloMAC(std::span<const uint8_t> ticketKey, const proto::Key& key, const uint8_t* head16) {
  std::array<uint8_t, kHelloLabel.size() + proto::Key::kSize + 16> msg;
  std::memcpy(msg.data(), kHelloLabel.data(), kHelloLabel.size());
  std::memcpy(msg.data() + kHelloLabel.size(), key.data(), proto::Key::kSize);
  std::memcpy(msg.data() + kHelloLabel.size() + proto::Key::kSize, head16, 16);
  std::array<uint8_t, 32> out;
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), ticketKey.data(), static_cast<int>(ticketKey.size()), msg.data(), msg.size(), out.data(),
            &len) ||
      len != out.size()) {
    std::abort();  // cannot fail with these fixed sizes
  }
  return out;
}

}  // namespace

HelloProof makeHelloProof(std::span<const uint8_t, kTicketLen> ticket, const proto::Key& key, uint64_t stamp) {
  HelloProof p;
  std::memcpy(p.data(), ticket.data(), 8);
  for (int i = 0; i < 8; i++) {
    // Big-endian: stamp 0x0102030405060708 becomes bytes 01 through 08 at offsets 8 to 15.
    p[8 + i] = uint8_t(stamp >> (56 - 8 * i));
  }
  // ticket.subspan(8) is the ticket's MAC half, the same 32 bytes checkHelloProof derives from the
  // secret.
  auto m = helloMAC(ticket.subspan(8), key, p.data());
  std::memcpy(p.data() + 16, m.data(), m.size());
  return p;
}

std::optional<uint64_t> checkHelloProof(std::span<const uint8_t> secret, const proto::Key& key,
                                        std::span<const uint8_t> proof, int64_t now) {
  if (proof.size() != kHelloProofLen) {
    return std::nullopt;
  }
  // The ticket as the coordination server made it for this key and expiry.
  auto ticketKey = mac(secret, key, proof.data());
  auto m = helloMAC(ticketKey, key, proof.data());
  // CRYPTO_memcmp takes the same time wherever the bytes differ, and the expiry and stamp are read
  // only after the MAC matches.
  if (CRYPTO_memcmp(m.data(), proof.data() + 16, m.size()) != 0) {
    return std::nullopt;
  }
  uint64_t expiry = 0, stamp = 0;
  for (int i = 0; i < 8; i++) {
    expiry = expiry << 8 | proof[i];
    stamp = stamp << 8 | proof[8 + i];
  }
  // Refused from the second the expiry is reached; the stamp is returned, not compared, so
  // ordering hellos is left to the caller.
  if (now >= static_cast<int64_t>(expiry)) {
    return std::nullopt;
  }
  return stamp;
}

Ticket makeTicket(std::span<const uint8_t> secret, const proto::Key& key, int64_t expiry) {
  Ticket t;
  // A negative expiry survives the cast, because checks read the same 8 bytes back and cast them
  // to int64 again.
  uint64_t e = static_cast<uint64_t>(expiry);
  for (int i = 0; i < 8; i++) {
    t[i] = uint8_t(e >> (56 - 8 * i));
  }
  auto m = mac(secret, key, t.data());
  std::memcpy(t.data() + 8, m.data(), m.size());
  return t;
}

bool checkTicket(std::span<const uint8_t> secret, const proto::Key& key, std::span<const uint8_t> ticket,
                 int64_t now) {
  if (ticket.size() != kTicketLen) {
    return false;
  }
  auto m = mac(secret, key, ticket.data());
  if (CRYPTO_memcmp(m.data(), ticket.data() + 8, m.size()) != 0) {
    return false;
  }
  uint64_t e = 0;
  for (int i = 0; i < 8; i++) {
    e = e << 8 | ticket[i];
  }
  // now equal to the expiry already fails.
  return now < static_cast<int64_t>(e);
}

}  // namespace merivane::relay
