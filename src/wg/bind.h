// The socket layer under the engine. It sends and receives the engine's UDP
// datagrams. Endpoints are opaque to the engine: the socket layer parses
// their text form (for example "192.0.2.1:51820", "[2001:db8::1]:51820", or
// the agent's "pk:" followed by a peer key in hexadecimal) and the engine only
// stores them, prints them and hands them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wg/errors.h"

namespace merivane::wg {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The text form, as configured and as shown by "get".
  virtual std::string dstToString() const = 0;
  // Bytes that identify the destination (address and port); they feed the
  // cookie that binds a handshake to its source.
  virtual std::vector<uint8_t> dstToBytes() const = 0;
  // The destination address as text, empty when there is none.
  virtual std::string dstIP() const { return {}; }
  // Forgets a remembered source address, if any.
  virtual void clearSrc() const {}
  virtual std::string srcToString() const { return {}; }
  // Same destination; used to avoid replacing a peer's endpoint needlessly.
  virtual bool sameAs(const Endpoint& other) const {
    return this == &other || dstToBytes() == other.dstToBytes();
  }
};

using EndpointPtr = std::shared_ptr<const Endpoint>;

// Fills up to bufs.size() packets (bufs[i] from its start), their sizes and
// source endpoints; returns the count. Blocks until something arrives; fails
// with a "closed" error after the socket layer is closed.
using ReceiveFunc = std::function<Result<size_t>(std::span<const std::span<uint8_t>> bufs,
                                                 std::span<size_t> sizes,
                                                 std::span<EndpointPtr> eps)>;

struct OpenResult {
  std::vector<ReceiveFunc> receivers;
  uint16_t port = 0;  // the port actually bound
};

class Bind {
 public:
  virtual ~Bind() = default;

  // Opens on the port (0: any). Fails with errBindOpen() when already open.
  virtual Result<OpenResult> open(uint16_t port) = 0;
  // Closes; the receive functions then fail with a "closed" error.
  virtual Status close() = 0;
  virtual Status setMark(uint32_t mark) = 0;
  // Sends every buffer as one datagram to the endpoint.
  virtual Status send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  virtual Result<EndpointPtr> parseEndpoint(std::string_view text) = 0;
  // The largest number of packets one receive or send call handles.
  virtual size_t batchSize() = 0;
};

}  // namespace merivane::wg
