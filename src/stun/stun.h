// The STUN codec (RFC 5389) of the magic socket: the Binding request it
// sends, the checks on an answer, and the Binding Success Response that a
// relay sends back. Pure functions: no sockets, no clocks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/error.h"

namespace merivane::stun {

// A STUN transaction identifier.
using TxID = std::array<uint8_t, 12>;

// An address with its port.
using AddrPort = boost::asio::ip::udp::endpoint;

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrPadding = 0x0026;
inline constexpr size_t kHeaderLen = 20;
inline constexpr size_t kRequestLen = 44;

// A Binding request with a fresh random transaction ID, and that ID.
std::pair<std::array<uint8_t, kRequestLen>, TxID> Request();

// True for anything that looks like a STUN message: at least 20 bytes, the
// two top bits of the type clear and the magic cookie at offset 4.
bool Is(std::span<const uint8_t> b);

struct Response {
  AddrPort mapped;
  TxID txID{};
};

// Parses a Binding Success Response. Errors: "not a binding success",
// "short message", "no mapped address".
base::Result<Response> ParseResponse(std::span<const uint8_t> b);

// Parses a Binding request (what a server answers) and returns its
// transaction ID. Errors: "not a binding request", "short message".
base::Result<TxID> ParseRequest(std::span<const uint8_t> b);

// A Binding Success Response for transaction tx that carries mapped in an
// XOR-MAPPED-ADDRESS attribute (an IPv4-mapped IPv6 address as IPv4).
std::vector<uint8_t> SuccessResponse(const TxID& tx, const AddrPort& mapped);

}  // namespace merivane::stun
