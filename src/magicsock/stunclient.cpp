/*
 * Sends STUN Binding requests in numbered rounds to the configured server and the first relays.
 * Answers are matched back to their request by transaction ID and source. The latest mapped
 * address is kept per target, and a NAT verdict is drawn from the answers of the newest round. The
 * endpoint list is published when it or the verdict changes. round, handleSTUN and publish share
 * their state under mu_, with every send and callback made after mu_ is released. publish also
 * holds publishMu_ for its whole run, so lists reach onEndpoints in the order they were computed.
 */
#include "magicsock/stunclient.h"

#include <cstring>

#include <fmt/format.h>

#include "magicsock/endpoints.h"
#include "magicsock/natclass.h"

namespace merivane::magicsock {

namespace {

IPPort toIPPort(const stun::AddrPort& ep) {
  auto a = ep.address();
  if (a.is_v4()) return IPPort(IPAddr::from4(a.to_v4().to_uint()), ep.port());
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    return IPPort(IPAddr::from4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint()), ep.port());
  }
  return IPPort(IPAddr::from16(v6.to_bytes()), ep.port());
}

// Used only to compare two endpoint lists for equality in publish.
std::string joined(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

}  // namespace

// The leading sizeof(size_t) bytes of the ID serve directly as the hash. memcpy avoids an
// unaligned read from the byte array.
size_t StunTxIDHash::operator()(const stun::TxID& t) const noexcept {
  size_t h;
  std::memcpy(&h, t.data(), sizeof h);  // random bytes
  return h;
}

StunClient::StunClient(Env env)
    : env_(std::move(env)),
      clock_(env_.clock ? env_.clock : std::make_shared<wg::SystemClock>()),
      logf_(env_.logf) {
  if (!env_.interfaces) env_.interfaces = interfaceIPv4Addrs;
}

bool StunClient::setServer(const IPPort& server) {
  // The server is stored unmapped, so it compares equal to the unmapped source of its answers in
  // handleSTUN. An invalid input clears the server, and round then asks relays only.
  IPPort s = server.isValid() ? IPPort(server.addr().unmap(), server.port()) : IPPort();
  std::lock_guard l(mu_);
  if (s == stunAddr_) return false;
  stunAddr_ = s;
  return true;
}

void StunClient::skipLocalPrefixes(std::vector<proto::IPPrefix> skip) {
  std::lock_guard l(mu_);
  skip_ = std::move(skip);
}

void StunClient::round() {
  // Returning here also skips ++stunRound_, so a closed socket never starts a round.
  if (!env_.localPort || env_.localPort() == 0) return;  // socket closed
  std::vector<IPPort> relays;
  if (!env_.noRelay && env_.relays) relays = env_.relays();
  // Keeps only the first kStunRelayTargets entries in the Conn's order. With four relays, the
  // fourth is never asked.
  if (relays.size() > kStunRelayTargets) relays.resize(kStunRelayTargets);

  std::vector<std::pair<std::array<uint8_t, stun::kRequestLen>, IPPort>> queue;
  {
    std::lock_guard l(mu_);
    Mono t = now();
    std::vector<IPPort> targets;
    if (stunAddr_.isValid()) targets.push_back(stunAddr_);
    targets.insert(targets.end(), relays.begin(), relays.end());
    // Results from targets that are no longer asked are dropped, so a relay that left the list no
    // longer counts toward classification or standing in for the server.
    std::erase_if(stunSeen_, [&](const auto& e) {
      return std::find(targets.begin(), targets.end(), e.first) == targets.end();
    });
    ++stunRound_;
    for (const IPPort& to : targets) {
      auto [req, id] = stun::Request();
      stunTx_[id] = stunProbe{to, t, stunRound_};
      queue.emplace_back(req, to);
    }
    // Requests older than kStunTxLife are pruned. The ones just added at t are never removed by
    // this pass.
    std::erase_if(stunTx_, [&](const auto& e) { return t - e.second.sentAt > kStunTxLife; });
  }
  // Sends happen after the lock is released. A failed send is dropped, and the next round's fresh
  // request covers it.
  for (const auto& [req, to] : queue) {
    (void)env_.send(req, to);  // the next round retries
  }
}

void StunClient::handleSTUN(std::span<const uint8_t> b, const IPPort& from) {
  auto resp = stun::ParseResponse(b);
  if (!resp) return;
  IPPort mapped = toIPPort(resp->mapped);
  // Unmapped so it can be compared with probe.to, which holds the unmapped server or relay
  // address.
  IPPort src = from.isValid() ? IPPort(from.addr().unmap(), from.port()) : IPPort();
  bool publishNow = false;
  {
    std::lock_guard l(mu_);
    Mono t = now();
    auto it = stunTx_.find(resp->txID);
    if (it == stunTx_.end()) return;
    stunProbe probe = it->second;
    // Only the target the request went to can answer it; a datagram from
    // anywhere else leaves the request waiting for the real answer.
    if (src != probe.to) return;
    stunTx_.erase(it);
    // A late answer still removes its request, so a repeat of it also finds nothing.
    if (t - probe.sentAt > kStunTxLife) return;  // late

    // Reading the verdict before and after lets only a change to a non-empty verdict trigger a
    // publish. A verdict merely expiring is picked up by the next publish instead.
    std::string before = natTypeLocked(t);
    stunSeen_[probe.to] = stunResult{mapped, t, probe.round};
    // Only answers to the newest round classify. An answer to an older round is recorded with its
    // own round number and so never joins a classification.
    if (probe.round == stunRound_) classifyNATLocked(probe.round, t);
    std::string after = natTypeLocked(t);
    if (after != before && !after.empty()) {
      publishNow = true;
      if (after == "hard") {
        logf_("magicsock: this network's NAT gives each destination its own port (hard NAT): direct connections "
              "may need the relay more often");
      }
    }

    // The server's answer is always taken. A relay's answer is taken only when the server has no
    // result, or its result is at least kStunServerFresh old. With the server answering at 0 s, a
    // relay answer at 39 s is ignored and one at 40 s is taken.
    bool take = probe.to == stunAddr_;
    if (!take) {
      auto s = stunAddr_.isValid() ? stunSeen_.find(stunAddr_) : stunSeen_.end();
      take = s == stunSeen_.end() || t - s->second.at >= kStunServerFresh;
    }
    if (take) {
      if (mapped != stunMapped_) {
        logf_("magicsock: public address (STUN) is {}", mapped.string());
        publishNow = true;
      }
      stunMapped_ = mapped;
    }
  }
  // Called after mu_ is released because publish takes mu_ itself.
  if (publishNow) publish();
}

// Collects the mapped addresses that every target reported for round r. An empty verdict means too
// little evidence, so the previous verdict and its time stay.
void StunClient::classifyNATLocked(uint64_t r, Mono t) {
  std::vector<IPPort> mapped;
  for (const auto& [to, res] : stunSeen_) {
    if (res.round == r) mapped.push_back(res.mapped);
  }
  std::string verdict = classifyNAT(mapped);
  if (verdict.empty()) return;
  natType_ = verdict;
  natAt_ = t;
}

std::string StunClient::natTypeLocked(Mono t) const {
  // The verdict lapses once more than kNATValid has passed since it was last set. In the tests it
  // holds at 60 s and is gone at 61 s.
  if (natType_.empty() || t - natAt_ > kNATValid) return {};
  return natType_;
}

// Reads the port and interfaces through the Env callbacks without holding mu_. A failed interface
// read leaves the list empty.
StunClient::LocalView StunClient::localView() {
  LocalView v;
  v.port = env_.localPort ? env_.localPort() : 0;
  if (v.port != 0) {
    if (auto r = env_.interfaces()) v.interfaces = std::move(*r);  // none on failure
  }
  return v;
}

std::vector<std::string> StunClient::endpointsLocked(const LocalView& v, Mono t) {
  if (v.port == 0) return {};
  // Peer-reflexive addresses fade after kPeerReflexiveLife: in the tests, present at 120 s and
  // gone at 121 s.
  std::erase_if(peerRefl_, [&](const auto& e) { return t - e.second > kPeerReflexiveLife; });
  std::vector<IPPort> refl;
  refl.reserve(peerRefl_.size());
  for (const auto& [a, when] : peerRefl_) refl.push_back(a);
  return endpointList(stunMapped_, refl, v.interfaces, v.port, skip_);
}

void StunClient::publish() {
  std::lock_guard pl(publishMu_);
  LocalView v = localView();
  std::vector<std::string> eps;
  bool changed = false;
  {
    std::lock_guard l(mu_);
    Mono t = now();
    eps = endpointsLocked(v, t);
    std::string nat = natTypeLocked(t);
    // An expired verdict alone counts as a change, so a publish carries the empty type even when
    // the endpoint list is the same.
    if (joined(eps) != joined(lastEps_) || nat != lastNAT_) {
      lastEps_ = eps;
      lastNAT_ = nat;
      changed = true;
    }
  }
  if (changed && env_.onEndpoints) env_.onEndpoints(eps);
}

// Computes the list without publishing or touching lastEps_.
std::vector<std::string> StunClient::endpoints() {
  LocalView v = localView();
  std::lock_guard l(mu_);
  return endpointsLocked(v, now());
}

std::string StunClient::natType() {
  std::lock_guard l(mu_);
  return natTypeLocked(now());
}

IPPort StunClient::stunServer() {
  std::lock_guard l(mu_);
  return stunAddr_;
}

IPPort StunClient::stunMapped() {
  std::lock_guard l(mu_);
  return stunMapped_;
}

void StunClient::notePeerReflexive(const IPPort& a, Mono at) {
  if (!a.isValid()) return;
  std::lock_guard l(mu_);
  // Keyed by the unmapped address, so a repeat sighting only refreshes its time.
  peerRefl_[IPPort(a.addr().unmap(), a.port())] = at;
}

uint64_t StunClient::currentRound() {
  std::lock_guard l(mu_);
  return stunRound_;
}

std::map<IPPort, stunResult> StunClient::results() {
  std::lock_guard l(mu_);
  return stunSeen_;
}

size_t StunClient::pendingRequests() {
  std::lock_guard l(mu_);
  return stunTx_.size();
}

}  // namespace merivane::magicsock
