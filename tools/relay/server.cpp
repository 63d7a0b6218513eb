/*
 * Serves the relay's frame logic over one UDP socket and over tunnel connections that join as
 * clients. start binds the socket, creates the Relay and spawns two coroutines on the io_context:
 * one receives datagrams and one expires state every five seconds. stop ends both by closing the
 * socket and cancelling the timer on the io thread. Every datagram and tunnel frame goes through
 * process, which runs the Relay under mu_ and sends each outgoing frame either to the socket or to
 * the tunnel's send callback.
 */
#include "relay/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/text.h"

namespace merivane::relay {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

udp::endpoint unmap(const udp::endpoint& ep) {
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
    return udp::endpoint(ip::make_address_v4(ip::v4_mapped, ep.address().to_v6()), ep.port());
  }
  return ep;
}

}  // namespace

base::Result<udp::endpoint> resolveUDP(std::string_view text) {
  auto bad = [&](std::string_view why) { return base::failf("bad address {}: {}", base::quote(text), why); };
  // Splits at the last colon, so "[::1]:5" gives host "[::1]" and port "5"; an unbracketed IPv6
  // literal splits inside the address and its left part is then resolved as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return bad("missing port");
  }
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  }
  // The length check runs before stoul so no digit string can overflow it; "70000" passes that
  // check and is caught by the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return bad("invalid port");
  }
  // An empty host, as in ":3478", listens on every IPv4 address.
  if (host.empty()) {
    host = "0.0.0.0";
  }
  try {
    asio::io_context io;
    udp::resolver r(io);
    // Only bracketed hosts are resolved as IPv6; the first result is used.
    auto res = bracketed ? r.resolve(udp::v6(), host, port, udp::resolver::numeric_service)
                         : r.resolve(udp::v4(), host, port, udp::resolver::numeric_service);
    if (res.empty()) {
      return bad("no address");
    }
    return unmap(res.begin()->endpoint());
  } catch (const boost::system::system_error& e) {
    return bad(e.code().message());
  }
}

Server::Server(asio::io_context& io, base::Logf logf) : io_(io), logf_(std::move(logf)), sock_(io), sweep_(io) {}

Server::~Server() {
  boost::system::error_code ec;
  sock_.close(ec);
}

base::Status Server::start(const udp::endpoint& listen, Options opts) {
  boost::system::error_code ec;
  sock_.open(listen.protocol(), ec);
  if (!ec) {
    sock_.bind(listen, ec);
  }
  if (ec) {
    sock_.close();
    return base::fail(base::Error(fmt::format("listen on udp {}:{}: {}", listen.address().to_string(), listen.port(),
                                              ec.message()))
                          .withErrno(ec.value()));
  }
  // Read back after bind so that a listen port of 0 reports the port the system chose.
  local_ = sock_.local_endpoint();
  if (opts.self.port() == 0) {
    opts.self = local_;
  }
  // The Relay exists before either loop is spawned, since both loops use it without a null check.
  relay_ = std::make_unique<Relay>(std::move(opts), logf_);
  asio::co_spawn(io_, receiveLoop(), asio::detached);
  asio::co_spawn(io_, sweepLoop(), asio::detached);
  return {};
}

void Server::stop() {
  // Posted so that the close and cancel run on the io thread, where they end the pending receive
  // and the pending timer wait.
  asio::post(io_, [this] {
    boost::system::error_code ec;
    sock_.close(ec);
    sweep_.cancel();
  });
}

Stats Server::stats() const {
  std::lock_guard lk(mu_);
  // Before start there is no Relay, so the counts are zero.
  return relay_ ? relay_->stats() : Stats{};
}

size_t Server::registrations() const {
  std::lock_guard lk(mu_);
  return relay_ ? relay_->registrations() : 0;
}

asio::awaitable<void> Server::receiveLoop() {
  std::vector<uint8_t> buf(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    // These errors are how stop's close shows up in a pending receive; the loop then ends.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !sock_.is_open()) {
      co_return;
    }
    if (ec) {
      continue;  // e.g. an ICMP error for an earlier send
    }
    // Handled inline, so datagrams are processed one at a time in arrival order.
    process(std::span(buf.data(), n), ClientAddr::ofUDP(unmap(from)));
  }
}

asio::awaitable<void> Server::sweepLoop() {
  for (;;) {
    sweep_.expires_after(std::chrono::seconds(5));
    auto [ec] = co_await sweep_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || !sock_.is_open()) {
      co_return;
    }
    std::lock_guard lk(mu_);
    relay_->expire(Clock::now());
  }
}

void Server::process(std::span<const uint8_t> b, const ClientAddr& from) {
  // The lock serializes the io thread with tunnel threads calling tunnelFrame, and it guards out_,
  // which is reused by every call.
  std::lock_guard lk(mu_);
  if (!relay_) {
    return;
  }
  out_.clear();
  relay_->handle(b, from, Clock::now(), out_);
  for (auto& o : out_) {
    if (o.to.isTunnel()) {
      auto it = tunnels_.find(o.to.tunnel);
      // A frame for a tunnel that has been removed meanwhile is dropped.
      if (it != tunnels_.end()) {
        it->second(std::move(o.bytes));
      }
      continue;
    }
    boost::system::error_code ec;
    sock_.send_to(asio::buffer(o.bytes), o.to.ep, 0, ec);  // a lost datagram is the sender's to retry
  }
}

uint64_t Server::addTunnel(TunnelSend send) {
  std::lock_guard lk(mu_);
  // Ids start at 1 and only grow, so a removed tunnel's id is not handed out again.
  uint64_t id = nextTunnel_++;
  tunnels_[id] = std::move(send);
  return id;
}

void Server::tunnelFrame(uint64_t id, std::span<const uint8_t> b) {
  process(b, ClientAddr::ofTunnel(id));
}

void Server::removeTunnel(uint64_t id) {
  std::lock_guard lk(mu_);
  tunnels_.erase(id);
  if (relay_) {
    // Also tells the Relay to forget this tunnel's client address, so no registration keeps
    // pointing at it.
    relay_->forget(ClientAddr::ofTunnel(id));
  }
}

}  // namespace merivane::relay
