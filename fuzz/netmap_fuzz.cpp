// Fuzzes the records the coordination server sends, as JSON text: the
// network map with what the agent derives from it (engine peer lines,
// allowed IPs, relay settings, the access notice, the packet filter, the
// DNS settings' checks, the device tasks and policies, the update offer), and the answers of
// registration, sign-in and key rotation. The first byte picks the record;
// the rest is the text. Nothing may crash, and a decoded record writes out
// to text that reads back and writes out the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/filter.h"
#include "agent/netmap.h"
#include "base/log.h"
#include "base/record.h"
#include "proto/messages.h"
#include "proto/tasks.h"
#include "proto/update.h"

using namespace merivane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Decodes text as T; when it decodes, its JSON form must be stable.
template <class T>
std::optional<T> decoded(std::string_view text) {
  auto r = base::rec::fromJSON<T>(text);
  if (!r) return std::nullopt;
  std::string once = base::rec::toJSON(*r);
  auto again = base::rec::fromJSON<T>(once);
  check(again.has_value());
  check(base::rec::toJSON(*again) == once);
  return std::move(*r);
}

void derive(const proto::NetMap& nm) {
  std::map<proto::Key, std::vector<std::string>> want;
  for (const auto& p : nm.peers) {
    auto ips = agent::allowedIPs(p.exit_node, nm.network_name, p);
    want[p.node_key] = std::move(ips);
  }
  std::map<proto::Key, std::string> sent;
  if (!nm.peers.empty()) sent[nm.peers.front().node_key] = "100.64.0.9/32";
  (void)agent::engineUpdate(sent, want);
  (void)agent::relayInfra(nm);
  (void)agent::peerList(nm.peers);
  (void)agent::accessNotice(nm.self);

  agent::packetFilter f(base::Logf::discard(), *proto::parseIPAddr("100.64.0.1"),
                        proto::parseIPPrefix("fd11:2233:4455::/64").value(),
                        *proto::parseIPAddr("fd11:2233:4455::6440:1"));
  f.Set(nm.filter);
  std::vector<std::string> six;
  for (const auto& p : nm.peers) six.push_back(p.address6);
  f.SetKnown6(six);

  if (nm.dns) {
    for (const auto& r : nm.dns->records) (void)r.validate();
    for (const auto& s : nm.dns->split) (void)s.validate(nm.dns->domain);
  }
  for (const auto& t : nm.tasks) (void)proto::decodeTask(t);
  (void)proto::decodeScanPolicy(nm.scan);
  (void)proto::decodeBackupPolicy(nm.backup);
  proto::UpdateOffer offer;
  (void)base::rec::fromValue(nm.update.value, offer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
    case 1:  // the map twice as often: it carries most of the rest
      if (auto nm = decoded<proto::NetMap>(text)) derive(*nm);
      break;
    case 2:
      (void)decoded<proto::RegisterResponse>(text);
      break;
    case 3:
      (void)decoded<proto::LoginStartResponse>(text);
      break;
    case 4:
      (void)decoded<proto::LoginPollResponse>(text);
      break;
    case 5:
      (void)decoded<proto::RotateKeyResponse>(text);
      break;
  }
  return 0;
}
