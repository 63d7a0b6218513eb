/*
 * Turns the host:port texts for the STUN server and the relays into IPv4 UDP addresses and applies
 * them to the connection. SetInfra resolves every name before taking mu_, then hands a changed
 * STUN server to the STUN hook. Under the lock it stores the ticket and relay list and chooses the
 * home relay through setHomeLocked. After the lock is released it tells the relay hook and flushes
 * held packets.
 */
#include "magicsock/infra.h"

#if defined(_WIN32)
#include "platform/udp4.h"  // Winsock's names
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <charconv>
#include <string>

#include "magicsock/conn.h"

namespace merivane::magicsock {

std::optional<proto::IPPort> resolveUDP4(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A literal is tried first. It must be IPv4 or IPv4-mapped with a nonzero port, and a literal
  // that fails these checks is not retried as a name.
  if (auto a = proto::parseIPPort(text)) {
    proto::IPAddr ip = a->addr().unmap();
    if (!ip.is4() || a->port() == 0) return std::nullopt;
    return proto::IPPort(ip, a->port());
  }
  // Otherwise the text is split at its last colon into host and port; a colon at position 0 means
  // an empty host and is refused.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
  if (host.front() == '[') return std::nullopt;  // an IPv6 literal that did not parse above
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The port must use every remaining character and be 1 to 65535; from_chars refuses a sign, and
  // values over 65535 come back as out of range.
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<proto::IPPort> out;
  // Only the first IPv4 result is used, and the list is freed whether or not one was found.
  for (addrinfo* i = res; i; i = i->ai_next) {
    if (i->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
    out = proto::IPPort(proto::IPAddr::from4(ntohl(sin->sin_addr.s_addr)), port);
    break;
  }
  freeaddrinfo(res);
  return out;
}

void Conn::SetInfra(const std::string& stunServer, const std::vector<std::string>& relayTexts,
                    std::span<const uint8_t> ticket) {
  // Names are resolved before the lock is taken: a slow resolver must not
  // hold up the data path.
  auto stunAddr = resolveUDP4(stunServer);
  std::vector<IPPort> resolved;
  // Relays are resolved only for a ticket of this size, and duplicates are dropped while keeping
  // the order in which relays were offered.
  if (ticket.size() == 40) {
    for (const auto& t : relayTexts) {
      auto a = resolveUDP4(t);
      if (a && std::find(resolved.begin(), resolved.end(), *a) == resolved.end()) resolved.push_back(*a);
    }
  }

  // The server is applied only when it resolved, and a background round starts only when setServer
  // returns true.
  if (auto h = std::atomic_load(&stun_); h && stunAddr && h->setServer(*stunAddr)) {
    startBackground([h] { h->round(); });
  }
  // With any other ticket size the relay state is left untouched.
  if (ticket.size() != 40) return;

  bool probeSoon = false;
  std::shared_ptr<RelayHook> relay;
  {
    std::lock_guard l(mu_);
    relay = relay_;
    relayTicket_.assign(ticket.begin(), ticket.end());
    relays_ = resolved;
    rebuildProbesLocked();
    bumpLocked();
    if (relays_.empty()) {
      // No relays offered: no home relay.
      relayAddr_ = IPPort();
    } else {
      // The pin is matched by comparing text with each address's string form, so it is found only
      // when written the way IPPort prints it.
      auto pinned = opts_.PinRelay.empty()
                        ? relays_.end()
                        : std::find_if(relays_.begin(), relays_.end(),
                                       [&](const IPPort& a) { return a.string() == opts_.PinRelay; });
      if (pinned != relays_.end()) {
        pinGone_ = false;
        setHomeLocked(*pinned);
      } else {
        // pinGone_ makes the message appear once per disappearance of the pin; it is cleared when
        // the pin is offered again.
        if (!opts_.PinRelay.empty() && !pinGone_) {
          pinGone_ = true;
          logf_("magicsock: the pinned relay {} isn't offered (drained or gone): using the others meanwhile",
                opts_.PinRelay);
        }
        // A home that is still offered is kept. Otherwise the first relay becomes home, lastProbe_
        // goes back to the epoch and the hook is told to probe soon.
        if (std::find(relays_.begin(), relays_.end(), relayAddr_) == relays_.end()) {
          setHomeLocked(relays_.front());
          probeSoon = true;
          lastProbe_ = Mono{};
        }
      }
    }
  }
  // The hook pointer was copied under mu_, and the hook is called after the lock is released.
  if (relay) relay->infraChanged(probeSoon);
  // Without relays, held packets may now go to the listed endpoints.
  flushHeld();
}

void Conn::setHomeLocked(const IPPort& home) {
  // Setting the same home again does nothing: there is no hello reset, no log and no callback.
  if (home == relayAddr_) return;
  IPPort before = relayAddr_;
  relayAddr_ = home;
  // A hello goes to the new home at the next tick.
  relayHello_ = Mono{};
  relayAck_ = Mono{};
  kickLocked();
  // homeMoved_ and the log mark a move only from a valid earlier home, not the first choice.
  if (before.isValid()) homeMoved_ = now();
  bumpLocked();
  if (before.isValid()) logf_("magicsock: home relay {} -> {}", before.string(), home.string());
  if (auto cb = opts_.OnHomeRelay) {
    std::string text = home.string();
    // The callback gets its own copy of the text and runs through notify instead of being called
    // directly here.
    notify([cb, text] { cb(text); });
  }
}

void Conn::SkipLocalPrefixes(std::vector<proto::IPPrefix> skip) {
  // Without a STUN hook the prefixes are dropped.
  if (auto h = std::atomic_load(&stun_)) h->skipLocalPrefixes(std::move(skip));
}

}  // namespace merivane::magicsock
