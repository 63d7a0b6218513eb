// Userspace forwarding: the --expose and --forward options of userspace
// mode (publishing a local service on the mesh, reaching a mesh service
// through a local port) and the stream proxy they share.
//
// The subnet and exit-node forwarder lives beside these: it takes the
// stack's connections and flows to any address (netstack::Stack's TCP and
// UDP handlers) and implements packetForwarder of tunwrap.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
};

// Starts every expose and forward item over the stack's network. A bad item
// or a listener that cannot be opened fails the whole call (listeners
// already opened are closed again). Listeners close when ctx ends;
// connections already proxied run until they end or the stack closes.
base::Status startForwards(const base::Context& ctx, std::shared_ptr<netstack::Stack> net, const forwardConfig& cfg,
                           base::Logf logf);

// Accepts until the listener fails and runs handle for each connection on
// its own thread.
void acceptLoop(std::shared_ptr<netstack::Listener> ln,
                std::function<void(std::unique_ptr<netstack::Conn>)> handle);

// Copies both ways until each direction ends; a direction that ends
// half-closes its destination (closes it when half-close fails). Then both
// connections are closed.
void proxy(std::unique_ptr<netstack::Conn> a, std::unique_ptr<netstack::Conn> b);

}  // namespace merivane::agent
