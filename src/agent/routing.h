// The agent's side of routes and exit nodes: what one run keeps for them
// (the route state in adapter mode, the forwarder, the binding of the
// agent's own sockets) and the exit-node request of the local API.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/tunwrap.h"
#include "proto/netaddr.h"
#include "routes/forwarder.h"
#include "routes/routes.h"

namespace merivane::agent {

// The physical interface the agent's sockets are bound to, and which
// destinations stay unbound.
struct boundIface {
  int index = 0;
  std::string name;
  std::string nets;  // netsKey of the local networks at binding time
  std::function<bool(const proto::IPAddr&)> skip;
};

// The forwarder as the tunnel wrapper sees it.
class forwarderPort final : public packetForwarder {
 public:
  explicit forwarderPort(std::shared_ptr<routes::Forwarder> f) : f_(std::move(f)) {}
  bool wants(const proto::IPAddr& dst) override { return f_->wants(dst); }
  void handle(std::span<const uint8_t> pkt) override { f_->handle(pkt); }

 private:
  std::shared_ptr<routes::Forwarder> f_;
};

// What one run keeps for routing.
struct routeRun {
  std::string tunName;  // empty outside adapter mode
  proto::IPPrefix mesh4;
  std::optional<proto::IPPrefix> mesh6;
  bool has6 = false;
  std::shared_ptr<routes::State> state;  // adapter mode only
  std::shared_ptr<filteredTUN> ftun;

  std::mutex mu;  // guards what follows
  std::shared_ptr<routes::Forwarder> fwd;
  std::shared_ptr<forwarderPort> port;
  std::string fwdLog;
  std::optional<boundIface> bound;
  bool boundLogged = false;
  std::vector<std::string> devRoutes;
};

// The published binding for the dial control (null: none).
std::shared_ptr<const boundIface> publishedBinding();
void publishBinding(std::shared_ptr<const boundIface> b);

// Installs the hook on the sockets of the agent's HTTP clients (protect,
// then the published binding); removeDialControl takes it away again.
void installDialControl(std::function<base::Status(int)> protect);
void removeDialControl();

// The forwarding status text for this device's own entry.
struct forwardingStatus {
  bool on = false;                    // forwarding is to be on
  std::vector<proto::IPPrefix> routes;  // approved routes
  bool exit = false;
  std::string text;
};
forwardingStatus forwardingFor(const proto::Peer& self, bool advertising, bool pumping);

// The exit-node call of the local API (POST /exit-node): the "X-Merivane"
// header's value and the JSON body {"node": ..., "kill_switch": ...}. Gives
// the HTTP status and reply text. setNode returns the error text of a
// refused choice.
struct exitNodeReply {
  int status = 200;
  std::string text = "ok";
};
exitNodeReply exitNodeRequest(std::string_view header, std::string_view body, bool userspace,
                              const std::function<std::optional<std::string>(const std::string&)>& setNode,
                              const std::function<void(bool)>& setKill);

}  // namespace merivane::agent
