// Relay tickets: what the coordination server hands each device so that a
// relay can tell a device of the network from anyone else. 40 bytes:
//
//   offset 0, 8 bytes:  expiry, Unix seconds, signed big-endian
//   offset 8, 32 bytes: HMAC-SHA256 under the relays' shared secret of
//                       "merivane-relay-ticket-v1", the device's key (32
//                       bytes) and the expiry (the 8 bytes above)
//
// Devices treat the ticket as opaque.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "proto/key.h"

namespace merivane::relay {

inline constexpr size_t kTicketLen = 40;
using Ticket = std::array<uint8_t, kTicketLen>;

// The ticket of key valid until expiry (Unix seconds).
Ticket makeTicket(std::span<const uint8_t> secret, const proto::Key& key, int64_t expiry);

// True when ticket is 40 bytes, was made for key with secret, and
// now (Unix seconds) is before its expiry.
bool checkTicket(std::span<const uint8_t> secret, const proto::Key& key, std::span<const uint8_t> ticket,
                 int64_t now);

// A hello shows that the device holds its ticket without showing the whole
// ticket, which anyone who saw the hello could otherwise send again from
// anywhere. The proof is 48 bytes:
//
//   offset 0, 8 bytes:   the ticket's first 8 bytes (its expiry)
//   offset 8, 8 bytes:   a stamp, unsigned big-endian, greater than that of
//                        every earlier hello of the device (its clock in
//                        Unix nanoseconds)
//   offset 16, 32 bytes: HMAC-SHA256 under the ticket's other 32 bytes of
//                        "merivane-relay-hello-v1", the device's key, and
//                        the 16 bytes above
//
// A relay recomputes the ticket from its secret, the key and the expiry, so
// a stamp cannot be changed; it takes a hello that is no newer than the one
// a registration rests on only from an address that registration already
// uses.
inline constexpr size_t kHelloProofLen = 48;
using HelloProof = std::array<uint8_t, kHelloProofLen>;

HelloProof makeHelloProof(std::span<const uint8_t, kTicketLen> ticket, const proto::Key& key, uint64_t stamp);

// The stamp of a proof made from a ticket of secret for key that has not
// expired at now (Unix seconds); nullopt for anything else.
std::optional<uint64_t> checkHelloProof(std::span<const uint8_t> secret, const proto::Key& key,
                                        std::span<const uint8_t> proof, int64_t now);

}  // namespace merivane::relay
