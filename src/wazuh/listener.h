// The local end of the tunnel to the SIEM manager: a TCP listener on
// 127.0.0.1 that the installed agent connects to; each connection is carried
// over a stream that dial opens (an upgraded connection through the
// coordination server), bytes both ways, and both ends are closed when
// either ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/http.h"

namespace merivane::wazuh {

// The ports tried after the stored one, in order.
inline constexpr uint16_t kFirstPort = 1514;
inline constexpr uint16_t kLastPort = 1534;
// Time for dial to open the tunnel of one connection.
inline constexpr std::chrono::seconds kDialTimeout{20};

using Dialer = std::function<base::Result<std::unique_ptr<http::Stream>>(const base::Context&)>;

class tunnelListener {
 public:
  // Listens on 127.0.0.1, on storedPort first (when at least 1), then on
  // kFirstPort to kLastPort; fails with "no free port from 1514 to 1534: "
  // and the last error. Serves in the background until closed.
  static base::Result<std::unique_ptr<tunnelListener>> listen(int storedPort, Dialer dial, base::Logf log);
  ~tunnelListener();  // closes

  uint16_t port() const;
  // Stops accepting and closes the connections being carried.
  void close();

  struct Impl;

 private:
  explicit tunnelListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace merivane::wazuh
