// The tunnel device under the engine: the operating system's side of the
// tunnel. The engine reads outgoing IP packets from it and writes decrypted
// incoming packets to it.
//
// Every packet buffer exchanged with the device has kHeadroom bytes in front
// of the packet: on read and write the packet starts at bufs[i][offset]. The
// engine passes offset == kHeadroom so that it can put the transport header
// in front of the packet without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "wg/chan.h"
#include "wg/errors.h"

namespace merivane::wg {

inline constexpr size_t kHeadroom = 16;

enum class TunEvent { Up, Down, MtuUpdate };

class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Reads at most bufs.size() packets (and at most batchSize()). Packet i is
  // copied to bufs[i] starting at offset, its length stored in sizes[i].
  // Returns the number of packets placed; blocks until at least one is there
  // or the device fails. After close() it fails with a "closed" error.
  virtual Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) = 0;

  // Writes every packet bufs[i][offset:]; returns bufs.size() when all were
  // handed over. A batch larger than the device accepts fails with the
  // "too many segments" error (errTooManySegments()).
  virtual Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;

  virtual Result<int> mtu() = 0;
  virtual Result<std::string> name() = 0;

  // Up, Down and MTU changes; the queue is closed when the device closes.
  virtual Chan<TunEvent>& events() = 0;

  virtual Status close() = 0;

  // The largest number of packets one read returns and one write accepts.
  virtual size_t batchSize() = 0;
};

}  // namespace merivane::wg
