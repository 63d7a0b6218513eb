// A Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI) as the engine's
// tunnel device. Reads take every packet that is ready, up to the batch size,
// per wake-up. A routing-socket listener turns changes of the interface
// (running or not, MTU) into Up, Down and MtuUpdate events.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "wg/tun.h"

namespace merivane::platform {

class LinuxTun final : public wg::TunDevice {
 public:
  // Creates (or attaches to) the interface with the name and sets its MTU.
  static base::Result<std::shared_ptr<LinuxTun>> create(const std::string& name, int mtu);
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
