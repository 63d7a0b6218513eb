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

}  // namespace merivane::relay
