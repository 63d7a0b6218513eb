// The WireGuard engine: one device with its own key, a set of peers, a
// tunnel device below the operating system's side and a socket layer below
// the network side. It is configured with the cross-platform configuration
// text ("set=1" / "get=1" key=value lines, see ipcSet and ipcGet).
//
// Log lines start with "wg: "; detail lines go to the verbose log function
// only. Data-path threads start with the device and end with close().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "wg/bind.h"
#include "wg/clock.h"
#include "wg/crypto.h"
#include "wg/queue.h"
#include "wg/tun.h"

namespace merivane::wg {

struct DeviceOptions {
  base::Logf logf;                               // errors and notable events
  base::Logf verbosef = base::Logf::discard();   // detail lines
  std::shared_ptr<Clock> clock;                  // SystemClock when null
  // Whether a thread fires the timers. Tests drive them with runTimers().
  bool timerThread = true;
  // From this many queued handshake messages on, the device counts as under
  // load and answers handshakes without a valid cookie MAC with cookie replies.
  size_t underLoadQueueLength = 128;
  // Encryption and decryption workers; 0 means one per processor.
  unsigned workers = 0;
  // Per peer and direction: how many packets may wait inside the engine,
  // and the wait that the queue controller keeps them near (queue.h).
  uint32_t queueLimit = kQueueLimit;
  std::chrono::nanoseconds queueTarget = kQueueTarget;
  std::chrono::nanoseconds queueInterval = kQueueInterval;
};

struct PeerStats {
  crypto::Key publicKey{};
  std::string endpoint;  // text form, empty when none
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  std::optional<Wall> lastHandshake;
  uint64_t handshakes = 0;  // completed handshakes (either side)
};

// Packets dropped by the device, by reason.
struct DropCounters {
  uint64_t invalidMessage = 0;   // unknown type or wrong size
  uint64_t unknownReceiver = 0;  // transport with an unknown receiver index
  uint64_t decryptFailed = 0;    // bad authentication tag
  uint64_t replayed = 0;         // replayed or too old counter
  uint64_t expiredKey = 0;       // key too old or counter limit reached
  uint64_t badInner = 0;         // decrypted packet not a valid IP packet
  uint64_t disallowedSource = 0; // inner source not in the peer's allowed IPs
  uint64_t noPeer = 0;           // outgoing packet with no peer for its destination
  uint64_t badHandshake = 0;     // handshake message that failed its checks
  uint64_t cookieRepliesSent = 0;
  uint64_t rateLimited = 0;      // initiations over a source's rate while under load
  uint64_t queueFull = 0;        // more packets than a peer may have waiting in the engine
  uint64_t queueDelay = 0;       // dropped by the queue controller: the wait stayed too long
};

class Device {
 public:
  Device(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, DeviceOptions opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies "set" lines (without the "set=1" line). Lines are applied one by
  // one; a bad line fails with an error whose errno detail is the protocol's
  // errno value and leaves the configuration as it was before that line.
  Status ipcSet(std::string_view text);
  // The "get" lines (without "errno=0").
  Result<std::string> ipcGet();
  // Serves one request of the configuration protocol ("get=1\n\n" or
  // "set=1\n...\n\n") and returns the whole answer, "errno=N\n\n" included.
  std::string ipcHandle(std::string_view request);

  // Up and down also follow the tunnel device's Up and Down events.
  Status up();
  Status down();
  // Stops everything and closes the tunnel device and the socket layer.
  void close();
  bool isClosed() const;
  bool isUp() const;

  std::vector<PeerStats> peerStats() const;
  DropCounters drops() const;
  uint16_t listenPort() const;
  // The tunnel device's MTU as last read (0 when unknown); the engine pads
  // packets up to it and follows its changes.
  int mtu() const;
  std::optional<crypto::Key> publicKey() const;

  // Fires every timer that is due by the device's clock.
  void runTimers();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace merivane::wg
