// Userspace forwarding: the --expose and --forward options of userspace
// mode (publishing a local service on the mesh, reaching a mesh service
// through a local port) and the stream proxy they share.
//
// The subnet and exit-node forwarder lives beside these: it takes the
// stack's connections and flows to any address (netstack::Stack's TCP and
// UDP handlers) and implements packetForwarder of tunwrap.h.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "netstack/conn.h"
#include "netstack/stack.h"
#include "proto/netaddr.h"

namespace merivane::agent {

// Looks a device name up in the mesh name service.
using nameLookup = std::function<std::optional<proto::IPAddr>(const std::string&)>;

struct forwardConfig {
  std::vector<std::string> expose{};   // MESHPORT=HOST:PORT
  std::vector<std::string> forward{};  // LOCALHOST:PORT=MESHIP:PORT or LOCALHOST:PORT=NAME:PORT
  proto::IPAddr addr4{};               // the device's mesh addresses
  proto::IPAddr addr6{};               // invalid when the device has none
  nameLookup lookup{};                 // may be empty: names are then never found
  // Time limits of the two dials (the OS dial of an exposed service and the
  // mesh dial of a forward).
  std::chrono::milliseconds exposeDialTimeout{10000};
  std::chrono::milliseconds forwardDialTimeout{15000};
  // Connections carried at once, in all and from one device (on exposed
  // ports); more are closed as they arrive.
  size_t maxForwards = 512;
  size_t maxForwardsPerPeer = 64;
};

// Counts the connections being carried, in all and per peer address.
class forwardLimit : public std::enable_shared_from_this<forwardLimit> {
 public:
  forwardLimit(size_t max, size_t perPeer) : max_(max), perPeer_(perPeer) {}

  // One connection's slot, given back when the hold ends.
  class hold {
   public:
    hold(hold&& o) noexcept = default;
    hold& operator=(hold&&) = delete;
    ~hold();

   private:
    friend class forwardLimit;
    hold(std::shared_ptr<forwardLimit> l, std::string peer) : l_(std::move(l)), peer_(std::move(peer)) {}
    std::shared_ptr<forwardLimit> l_;
    std::string peer_;
  };

  // A slot for a connection from peer (empty: counted in all only), or
  // nothing when every slot or all of the peer's are taken. The limit must
  // be owned by a shared_ptr.
  std::optional<hold> take(const std::string& peer);
  // Connections carried now, in all and from peer.
  std::pair<size_t, size_t> open(const std::string& peer) const;
  // True at most once every 10 seconds: whether to log a refusal.
  bool logDue();

 private:
  const size_t max_, perPeer_;
  mutable std::mutex mu_;  // guards total_, byPeer_
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> byPeer_;
  std::atomic<int64_t> lastLog_{-1000};
};

// What bounds an accept loop: its shared limit, whether connections also
// count per remote address, and what to do with one refused (it is closed
// afterwards) given the remote address.
struct acceptBound {
  std::shared_ptr<forwardLimit> limit{};
  bool perPeer = false;
  std::function<void(const std::string& peer)> refused{};
};

// Starts every expose and forward item over the stack's network. A bad item
// or a listener that cannot be opened fails the whole call (listeners
// already opened are closed again). Listeners close when ctx ends;
// connections already proxied run until they end or the stack closes.
base::Status startForwards(const base::Context& ctx, std::shared_ptr<netstack::Stack> net, const forwardConfig& cfg,
                           base::Logf logf);

// Accepts until the listener fails and runs handle for each connection on
// its own thread; with a limit, connections beyond it are refused and
// closed.
void acceptLoop(std::shared_ptr<netstack::Listener> ln,
                std::function<void(std::unique_ptr<netstack::Conn>)> handle, acceptBound bound = {});

// Copies both ways until each direction ends; a direction that ends
// half-closes its destination (closes it when half-close fails). Then both
// connections are closed.
void proxy(std::unique_ptr<netstack::Conn> a, std::unique_ptr<netstack::Conn> b);

}  // namespace merivane::agent
