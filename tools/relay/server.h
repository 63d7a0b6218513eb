// The relay on a UDP socket, with tunnel connections joining as clients.
// One io_context runs it; the frame logic (relay.h) is guarded by one lock
// so that tunnel connections served on other threads can feed it too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "base/log.h"
#include "relay/relay.h"

namespace merivane::relay {

// Resolves "host:port" (IPv4; "[v6]:port" for IPv6 literals) as a UDP
// address. Errors: "bad address %q: ...".
base::Result<udp::endpoint> resolveUDP(std::string_view text);

class Server {
 public:
  Server(boost::asio::io_context& io, base::Logf logf);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the UDP socket and starts serving on io. When opts.self has no
  // port, it becomes the bound address.
  base::Status start(const udp::endpoint& listen, Options opts);
  udp::endpoint localEndpoint() const { return local_; }

  // Closes the socket and stops the housekeeping; safe from any thread.
  void stop();

  Stats stats() const;
  size_t registrations() const;

  // Tunnel connections. send is called with each frame for the client,
  // under the server's lock: it must only queue.
  using TunnelSend = std::function<void(std::vector<uint8_t>)>;
  uint64_t addTunnel(TunnelSend send);
  void tunnelFrame(uint64_t id, std::span<const uint8_t> b);
  void removeTunnel(uint64_t id);

 private:
  boost::asio::awaitable<void> receiveLoop();
  boost::asio::awaitable<void> sweepLoop();
  void process(std::span<const uint8_t> b, const ClientAddr& from);

  boost::asio::io_context& io_;
  base::Logf logf_;
  udp::socket sock_;
  boost::asio::steady_timer sweep_;
  udp::endpoint local_;
  mutable std::mutex mu_;
  std::unique_ptr<Relay> relay_;
  std::map<uint64_t, TunnelSend> tunnels_;
  uint64_t nextTunnel_ = 1;
  std::vector<Outgoing> out_;
};

}  // namespace merivane::relay
