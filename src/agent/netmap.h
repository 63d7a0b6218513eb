// What the run loop derives from a network map before handing it on: the
// engine's peer lines, a peer's allowed IPs, the relay settings for the
// socket layer and the texts of the map's log lines. Pure functions, so that
// apply stays a list of steps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/key.h"
#include "proto/messages.h"
#include "proto/netaddr.h"

namespace merivane::agent {

// The prefixes the engine routes to a peer, in order: its address/32, its
// IPv6 mesh address/128, its routes (valid, length at least 1, not
// IPv4-mapped, not overlapping the IPv6 mesh prefix, in normal form), and for
// the usable exit node 0.0.0.0/0 (and ::/0 when it carries IPv6).
std::vector<std::string> allowedIPs(bool isExit, const std::string& network, const proto::Peer& p);

// The peer lines for the engine that turn the peers last sent (key to its
// comma-joined allowed-IP list) into the wanted ones. removed lists the keys
// that are dropped. An empty text means nothing changed.
struct EngineUpdate {
  std::string text;
  std::vector<proto::Key> removed;
};
EngineUpdate engineUpdate(const std::map<proto::Key, std::string>& sent,
                          const std::map<proto::Key, std::vector<std::string>>& want);

// The relay settings of a map: the ticket (hexadecimal; empty when the text
// is bad), and the relays ("relays", else the single "relay").
struct RelayInfra {
  std::string stun;
  std::vector<std::string> relays;
  std::vector<uint8_t> ticket;
};
RelayInfra relayInfra(const proto::NetMap& nm);

// "%s=%s" (host name, address) of every peer, joined with " ".
std::string peerList(const std::vector<proto::Peer>& peers);

// The access notice line for this device's entry, or empty when its state
// asks for none. key is what decides whether it changed: "access" followed by
// the reasons joined with "; ".
struct AccessNotice {
  std::string key;
  std::string line;
};
AccessNotice accessNotice(const proto::Peer& self);

}  // namespace merivane::agent
