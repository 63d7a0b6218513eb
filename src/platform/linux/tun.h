// A Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI) as the engine's
// tunnel device. Reads take every packet that is ready, up to the batch size,
// per wake-up. A routing-socket listener turns changes of the interface
// (running or not, MTU) into Up, Down and MtuUpdate events.
//
// Where the kernel offers them, the device runs with TCP offloads (a 10-byte
// header before each packet, TSO for IPv4 and IPv6, checksum offload): large
// TCP segments read from it are cut into packets of the segment size, and
// consecutive segments of one flow written to it are joined.
// MERIVANE_TUN_OFFLOAD=0 turns this off.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wg/tun.h"

namespace merivane::platform {

class LinuxTun final : public wg::TunDevice {
 public:
  // Creates (or attaches to) the interface with the name and sets its MTU.
  static base::Result<std::shared_ptr<LinuxTun>> create(const std::string& name, int mtu);
  // The same with the offloads on or off (create() follows the environment).
  static base::Result<std::shared_ptr<LinuxTun>> create(const std::string& name, int mtu, bool offload);
  bool offloading() const { return vnet_; }
  ~LinuxTun() override;

  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  base::Result<int> mtu() override;
  base::Result<std::string> name() override { return name_; }
  wg::Chan<wg::TunEvent>& events() override { return events_; }
  base::Status close() override;
  size_t batchSize() override { return 128; }

 private:
  LinuxTun() = default;
  void watchLink();
  base::Result<size_t> readOffload(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                   size_t offset, size_t limit);
  base::Result<size_t> writeOffload(std::span<const std::span<uint8_t>> bufs, size_t offset);
  bool vnet_ = false;
  // Reads: a large segment being handed out over several calls.
  std::mutex readMu_;
  std::vector<uint8_t> readBuf_;
  size_t pendingLen_ = 0, pendingNext_ = 0, pendingCount_ = 0;
  // Writes: the joined packet.
  std::mutex writeMu_;
  std::vector<uint8_t> joined_;
  int fd_ = -1;
  int netlink_ = -1;
  unsigned ifindex_ = 0;
  std::thread watcher_;
  int wake_ = -1;  // eventfd that close() signals
  std::string name_;
  std::atomic<bool> closed_{false};
  wg::Chan<wg::TunEvent> events_{16};
};

}  // namespace merivane::platform
