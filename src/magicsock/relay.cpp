/*
 * Implements the device's side of relay servers. It builds and reads relay frames, probes the
 * relay list to choose a home relay, and falls back to an HTTPS tunnel when UDP does not get
 * through. Conn's relay state (home address, acknowledgement times, probes_, tun_) lives under
 * mu_. Methods copy what they need under that lock and write to the network after releasing it.
 * relayUpkeep sends hellos and probe rounds; relayFrame takes acknowledgements, deliveries and
 * probe answers, and answers feed pickHomeLocked. tunnelStepOn opens or drops the tunnel by
 * tunnelWantedLocked's rules, and tunnelReader queues what the tunnel carries.
 */
#include "magicsock/relay.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/perthread.h"
#include "magicsock/conn.h"
#include "proto/disco.h"
#include "proto/relayaddr.h"

namespace merivane::magicsock {

namespace {

// Rounds half up to whole microseconds: 1,499 ns gives 1,000 ns, and 1,500 ns gives 2,000 ns.
std::chrono::nanoseconds roundToMicro(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds((d.count() + 500) / 1000 * 1000);
}

void randomNonce(std::span<uint8_t, kRelayNonceLen> n) {
  // A failed libsodium init aborts the process rather than filling the nonce some other way.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(n.data(), n.size());
}

}  // namespace

relayProbe::relayProbe(const proto::IPPort& a) : addr(a) {
  // A fresh record has never probed; its nonce is random so that an
  // unsolicited answer cannot match it.
  randomNonce(nonce);
}

bool relayProbe::answer(std::span<const uint8_t> n, wg::Mono now) {
  // The whole nonce must match, so an answer of a different length never counts.
  if (n.size() != nonce.size() || !std::equal(n.begin(), n.end(), nonce.begin())) return false;
  // A second answer to the same probe finds sentAt cleared by the first one, so it only refreshes
  // lastPong and adds no RTT sample.
  if (sentAt != wg::Mono{}) {
    auto sample = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sentAt);
    // The first sample is taken as it is. After that, an old 40 ms and a sample of 20 ms give (20
    // + 120) / 4 = 35 ms.
    rtt = rtt.count() == 0 ? sample : (sample + 3 * rtt) / 4;
  }
  lastPong = now;
  sentAt = wg::Mono{};
  return true;
}

std::optional<size_t> chooseHome(const std::vector<relayProbe>& relays, const proto::IPPort& home, bool silent,
                                 wg::Mono now) {
  std::optional<size_t> best, current;
  for (size_t i = 0; i < relays.size(); ++i) {
    if (!relays[i].answering(now)) continue;
    // The strict < keeps the earlier of two relays with equal RTT.
    if (!best || relays[i].rtt < relays[*best].rtt) best = i;
    if (relays[i].addr == home) current = i;
  }
  if (!best) return std::nullopt;
  // A home relay that is not answering probes is left only when it is also silent, and then for
  // the fastest relay that is answering.
  if (!current) return silent ? best : std::nullopt;
  // A move needs the best RTT strictly below four fifths of home's. With home at 50 ms the limit
  // is 40,000,000 ns: 39 ms moves home, 40 ms stays.
  if (*best != *current && relays[*best].rtt.count() < relays[*current].rtt.count() * 8 / 10) return best;
  return std::nullopt;
}

base::Status tunnelConn::write(std::span<const uint8_t> frame) {
  // Holding the lock keeps frames from concurrent writers from interleaving on the stream.
  std::lock_guard l(wmu);
  return proto::WriteTunnelFrame(*rwc, frame);
}

std::vector<uint8_t> helloFrame(const proto::Key& self, std::span<const uint8_t> ticket, uint64_t stamp) {
  std::vector<uint8_t> f;
  f.reserve(kRelayHelloLen);
  f.push_back(kRelayHello);
  f.insert(f.end(), self.bytes.begin(), self.bytes.end());
  // A ticket of any other length is copied as it is, so an empty ticket gives a 33-byte hello.
  if (ticket.size() != kRelayTicketLen) {
    f.insert(f.end(), ticket.begin(), ticket.end());
    return f;
  }
  // The ticket's first 8 bytes, the stamp, and a MAC keyed with the other
  // 32 bytes, which never leave the device.
  f.insert(f.end(), ticket.begin(), ticket.begin() + 8);
  // Writes the stamp big-endian, most significant byte first.
  for (int i = 0; i < 8; i++) f.push_back(uint8_t(stamp >> (56 - 8 * i)));
  static constexpr std::string_view kLabel = "merivane-relay-hello-v1";
  if (sodium_init() < 0) std::abort();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, ticket.data() + 8, kRelayTicketLen - 8);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size());
  // After the label, the MAC covers the 48 bytes that follow the type byte.
  crypto_auth_hmacsha256_update(&st, f.data() + 1, f.size() - 1);  // key, ticket head, stamp
  // Growing the frame to 81 bytes leaves the last 32 bytes for the MAC, which the next call
  // writes.
  f.resize(kRelayHelloLen);
  crypto_auth_hmacsha256_final(&st, f.data() + kRelayHelloLen - crypto_auth_hmacsha256_BYTES);
  return f;
}

uint64_t nextHelloStamp() {
  static std::atomic<uint64_t> last{0};
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint64_t prev = last.load();
  uint64_t next;
  do {
    // Returns at least one more than the last stamp: if the last was 100 and the clock reads 90,
    // the result is 101. When another thread wins the exchange, prev is reloaded and the loop
    // tries again.
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

std::vector<uint8_t> probeFrame(std::span<const uint8_t, kRelayNonceLen> nonce) {
  std::vector<uint8_t> f(kRelayProbeLen);
  f[0] = kRelayProbe;
  std::copy(nonce.begin(), nonce.end(), f.begin() + 1);
  return f;
}

void payloadFrame(std::vector<uint8_t>& out, std::span<const uint8_t> payload, const proto::Key& peer,
                  const proto::IPPort& home, const proto::IPPort& peerHome) {
  // A forward frame is used only when the peer's home relay is known and differs from ours.
  const bool forward = peerHome.isValid() && peerHome != home;
  out.clear();
  out.push_back(forward ? kRelayForward : kRelayDeliver);
  out.insert(out.end(), peer.bytes.begin(), peer.bytes.end());
  if (forward) {
    size_t at = out.size();
    // The 18-byte address field holds the 16 IPv6 bytes and then the port, big-endian.
    out.resize(at + proto::kRelayAddrLen);
    auto a16 = peerHome.addr().as16();
    std::copy(a16.begin(), a16.end(), out.begin() + long(at));
    out[at + 16] = uint8_t(peerHome.port() >> 8);
    out[at + 17] = uint8_t(peerHome.port());
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

// --- the Conn's relay side ----------------------------------------------

class Conn::BuiltinRelay final : public RelayHook {
 public:
  explicit BuiltinRelay(Conn* c) : c_(c) {}
  base::Status sendRelay(std::span<const uint8_t> payload, const Key& peer, const IPPort& peerHome) override {
    return c_->sendRelay(payload, peer, peerHome);
  }
  std::optional<Delivery> relayFrame(std::span<const uint8_t> frame, const IPPort& from, bool viaTunnel) override {
    return c_->relayFrame(frame, from, viaTunnel);
  }
  void tick() override { c_->relayUpkeep(); }
  Stat stat() override { return c_->relayStat(); }

 private:
  Conn* c_;
};

void Conn::installBuiltinRelay() {
  std::lock_guard l(mu_);
  relay_ = std::make_shared<BuiltinRelay>(this);
  builtinRelay_ = true;
}

// Addresses still listed keep their record (RTT, nonce, last answer); new ones get a fresh record.
// The result follows relays_'s order, and records for addresses no longer listed are dropped.
void Conn::rebuildProbesLocked() {
  std::vector<relayProbe> next;
  next.reserve(relays_.size());
  for (const auto& a : relays_) {
    auto it = std::find_if(probes_.begin(), probes_.end(), [&](const relayProbe& p) { return p.addr == a; });
    next.push_back(it != probes_.end() ? *it : relayProbe(a));
  }
  probes_ = std::move(next);
}

base::Status Conn::sendRelay(std::span<const uint8_t> payload, const Key& peer, const IPPort& peerHome) {
  IPPort home;
  {
    std::lock_guard l(mu_);
    home = relayAddr_;
  }
  if (!home.isValid()) return base::fail("no home relay");
  struct FrameTag;
  // A buffer kept per thread, reused across sends so that concurrent senders never share one.
  auto& frame = base::perThread<std::vector<uint8_t>, FrameTag>();
  payloadFrame(frame, payload, peer, home, peerHome);
  return writeRelay(home, frame);
}

base::Status Conn::writeRelay(const IPPort& relay, std::span<const uint8_t> frame) {
  std::shared_ptr<tunnelConn> tc;
  {
    std::lock_guard l(mu_);
    if (tun_ && tun_->relay == relay) tc = tun_;
  }
  // The tunnel is used only when it leads to this relay. If the write fails, the tunnel is dropped
  // and the same frame goes over UDP.
  if (tc) {
    if (tc->write(frame)) return {};
    dropTunnel(tc, "write failed");
  }
  return writeTo(frame, relay);
}

std::optional<RelayHook::Delivery> Conn::relayFrame(std::span<const uint8_t> f, const IPPort& from, bool viaTunnel) {
  if (f.empty()) return std::nullopt;
  switch (f[0]) {
    case kRelayAck: {
      bool ready;
      {
        std::lock_guard l(mu_);
        // Acknowledgements from any relay other than the current home are ignored.
        if (from != relayAddr_) return std::nullopt;
        bool was = relayReadyLocked();
        (viaTunnel ? tunAck_ : relayAck_) = now();
        // ready is true only when this acknowledgement made relayReadyLocked turn true, so held
        // packets are flushed once, after mu_ is released.
        ready = !was && relayReadyLocked();
      }
      // The home relay knows us now: what waited for it goes.
      if (ready) flushHeld();
      return std::nullopt;
    }
    case kRelayDeliver: {
      if (f.size() < kRelayDeliverHeader) return std::nullopt;
      auto payload = f.subspan(kRelayDeliverHeader);
      if (proto::IsDisco(payload) || proto::IsSealedDisco(payload)) {
        // The sender is taken from the message itself.
        handleDisco(payload, IPPort(), true);
        return std::nullopt;
      }
      Key sender(f.subspan<1, Key::kSize>());
      std::lock_guard l(mu_);
      // Frames naming an unknown key are dropped. The returned payload points into f.
      if (!peers_.contains(sender)) return std::nullopt;
      return RelayHook::Delivery{payload, sender};
    }
    case kRelayPong: {
      if (f.size() != kRelayProbeLen) return std::nullopt;
      std::lock_guard l(mu_);
      Mono t = now();
      bool matched = false;
      for (auto& p : probes_)
        if (p.addr == from && p.answer(f.subspan(1), t)) matched = true;
      if (matched) pickHomeLocked(t);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

void Conn::pickHomeLocked(Mono t) {
  // A pinned relay is never moved away from.
  if (!opts_.PinRelay.empty()) return;
  // The home relay is silent when nothing acknowledged a hello for more than
  // 30 s since an acknowledgement could have come: not before the socket
  // opened or the home relay last moved.
  Mono since = std::max({relayAck_, homeMoved_, openedAt_});
  // If the last acknowledgement came at 100 s, home moved at 120 s and t is 151 s, then since is
  // 120 s: 31 s without an acknowledgement makes home silent.
  bool silent = t - since > kRelaySilent;
  if (auto i = chooseHome(probes_, relayAddr_, silent, t)) setHomeLocked(probes_[*i].addr);
}

void Conn::relayUpkeep() {
  std::vector<uint8_t> hello, tunHello;
  IPPort home;
  std::shared_ptr<tunnelConn> tc;
  std::vector<std::pair<IPPort, std::vector<uint8_t>>> probes;
  {
    std::lock_guard l(mu_);
    Mono t = now();
    // A zero relayHello_ means no hello has been sent yet. A newly installed tunnel zeroes it so
    // the next tick sends a hello at once.
    if (relayAddr_.isValid() && !opts_.NoRelay && (relayHello_ == Mono{} || t - relayHello_ > kRelayHelloEvery)) {
      relayHello_ = t;
      home = relayAddr_;
      hello = helloFrame(selfKey(), relayTicket_, nextHelloStamp());
      // The tunnel's copy carries a later stamp: a relay takes the hello
      // that arrives second from a new path only when it is the newer one.
      if (tun_ && tun_->relay == home) {
        tc = tun_;
        tunHello = helloFrame(selfKey(), relayTicket_, nextHelloStamp());
      }
    }
    // With a single relay there is nothing to choose between, so no probes are sent.
    if (!opts_.NoRelay && probes_.size() > 1 && (lastProbe_ == Mono{} || t - lastProbe_ > kRelayProbeEvery)) {
      lastProbe_ = t;
      for (auto& p : probes_) {
        randomNonce(p.nonce);
        p.sentAt = t;
        probes.emplace_back(p.addr, probeFrame(p.nonce));
      }
    }
    // Runs on every tick, not only on answers, so that silence alone can move the home relay.
    if (probes_.size() > 1) pickHomeLocked(t);
  }
  if (!hello.empty()) {
    // Hellos keep going over UDP while the tunnel is up: an acknowledgement
    // over UDP is how the tunnel learns it is no longer needed.
    (void)writeTo(hello, home);
    if (tc && !tc->write(tunHello)) dropTunnel(tc, "write failed");
  }
  // Probes and hellos are written after mu_ is released; their failures are ignored.
  for (auto& [to, f] : probes) (void)writeTo(f, to);
}

RelayHook::Stat Conn::relayStat() {
  std::lock_guard l(mu_);
  Mono t = now();
  RelayHook::Stat st;
  st.up = relayAck_ != Mono{} && t - relayAck_ <= kRelayUp;
  // An acknowledgement recent enough over the tunnel marks the relay up and over HTTPS, even
  // without one over UDP.
  if (tun_ && tunAck_ != Mono{} && t - tunAck_ <= kRelayUp) st.up = st.overHTTPS = true;
  for (const auto& p : probes_) {
    RelayStat r;
    r.Addr = p.addr.string();
    if (p.answering(t)) r.RTT = base::formatDuration(roundToMicro(p.rtt));
    r.Home = p.addr == relayAddr_;
    st.relays.push_back(std::move(r));
  }
  return st;
}

// --- the HTTPS tunnel -----------------------------------------------------

bool Conn::tunnelWantedLocked(Mono t) const {
  if (!opts_.Tunnel || opts_.NoRelay || !relayAddr_.isValid()) return false;
  if (opts_.TunnelAlways) return true;
  auto noAckFor = [&](std::chrono::nanoseconds d) { return relayAck_ == Mono{} || t - relayAck_ > d; };
  // Without a tunnel: none during the first 8 s after opening, then only after more than 18 s
  // without a UDP acknowledgement.
  if (!tun_) return openedAt_ != Mono{} && t - openedAt_ > kTunnelOpenGrace && noAckFor(kTunnelNoAck);
  // An open tunnel is kept for its first 30 s whatever happens. After that it is kept only while
  // UDP has gone more than 20 s without an acknowledgement.
  return t - tun_->opened < kTunnelMinAge || noAckFor(kTunnelKeepNoAck);
}

void Conn::tunnelLoop(std::shared_ptr<Socket> s) {
  for (;;) {
    {
      std::unique_lock l(s->m);
      // Wakes every second, or at once when the socket closes, which ends the loop.
      if (s->cv.wait_for(l, 1s, [&] { return s->closed.load(); })) return;
    }
    tunnelStepOn(s);
  }
}

void Conn::tunnelStep() {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard l(mu_);
    s = pc_;
  }
  if (s) tunnelStepOn(s);
}

void Conn::tunnelStepOn(const std::shared_ptr<Socket>& s) {
  if (!opts_.Tunnel) return;
  // Serialises whole steps, so two callers never dial at the same time.
  std::lock_guard step(tunnelStepMu_);
  std::shared_ptr<tunnelConn> tc;
  IPPort home;
  bool wanted;
  {
    std::lock_guard l(mu_);
    // A step for a socket that has since been replaced does nothing.
    if (pc_ != s) return;
    wanted = tunnelWantedLocked(now());
    tc = tun_;
    home = relayAddr_;
  }
  // After dropping a tunnel the step goes on, and can dial a replacement to the new home.
  if (tc) {
    if (tc->relay != home)
      dropTunnel(tc, "home relay changed");
    else if (!wanted)
      dropTunnel(tc, "UDP works again");
    else
      return;
  }
  {
    std::lock_guard l(mu_);
    Mono t = now();
    // Checked again under the lock, because the tunnel may have been dropped and time has passed.
    if (tun_ || !tunnelWantedLocked(t)) return;
    // Redials only more than 5 s after the last attempt. Failed attempts count too, since
    // lastDial_ is set before dialing.
    if (lastDial_ != Mono{} && t - lastDial_ <= kTunnelRedial) return;
    lastDial_ = t;
    home = relayAddr_;
  }
  auto ctx = s->ctx.withTimeout(kTunnelDialTimeout);
  auto r = opts_.Tunnel(ctx, home.string());
  ctx.cancel();
  if (!r || !*r) {
    logf_("magicsock: relay over HTTPS: {}", r ? base::Error("no stream") : r.error());
    return;
  }
  auto nt = std::make_shared<tunnelConn>(home, *r);
  bool installed = false;
  {
    std::lock_guard l(mu_);
    // The state may have changed during the dial: the socket replaced, another tunnel installed,
    // or home moved. The new stream is then closed unused.
    if (pc_ == s && !tun_ && relayAddr_ == home) {
      nt->opened = now();
      tun_ = nt;
      // Clearing tunAck_ keeps an old tunnel's acknowledgement from counting for this one.
      tunAck_ = Mono{};
      relayHello_ = Mono{};
      installed = true;
      if (opts_.TunnelAlways)
        logf_("magicsock: relaying over HTTPS (as configured)");
      else
        logf_("magicsock: UDP to the relay isn't getting through: relaying over HTTPS");
    }
  }
  if (!installed) {
    (void)nt->rwc->close();
    return;
  }
  startBackground([this, s, nt] { tunnelReader(s, nt); });
  // Sends the hello through the tunnel at once.
  tick();
}

void Conn::tunnelReader(std::shared_ptr<Socket> s, std::shared_ptr<tunnelConn> tc) {
  std::vector<uint8_t> buf(kTunnelBuffer);
  for (;;) {
    auto f = proto::ReadTunnelFrame(*tc->rwc, std::span<uint8_t>(buf));
    if (!f) {
      dropTunnel(tc, "connection lost");
      return;
    }
    // When tunIn refuses the frame, the reader returns without dropping the tunnel.
    if (!s->tunIn.push(TunFrame{tc->relay, std::vector<uint8_t>(f->begin(), f->end())})) return;
  }
}

void Conn::dropTunnel(const std::shared_ptr<tunnelConn>& tc, const char* reason) {
  {
    std::lock_guard l(mu_);
    // Only the current tunnel is cleared and logged, so dropping the same tunnel again logs
    // nothing. Its stream is closed either way.
    if (tun_ == tc) {
      tun_.reset();
      logf_("magicsock: relay over HTTPS closed ({})", reason);
    }
  }
  (void)tc->rwc->close();
}

}  // namespace merivane::magicsock
