/*
 * Moves IP packets between a tunnel device and UDP sockets, sealing each one with a per-peer
 * keypair that the handshake code in handleHandshake negotiates. Outbound, tunReader routes
 * packets by destination address into a per-peer staging ring. sendStaged numbers them with the
 * keypair's send counter and forms batches, which are either sealed and sent at once or queued on
 * outOrder and work, where workers seal them and the sender thread transmits them in queue order.
 * Inbound, each receiver thread batches transport packets by keypair and queues them the same way
 * through inOrder, and inbound checks them, filters them by source address and writes them to the
 * tunnel; handshake messages go through the handshakes queue to handshakeLoop. Per-peer deadlines
 * are optional times kept under the peer's mu and acted on by fireTimers, and buffers and batches
 * are recycled through pools that keep every allocation until destruction or shutdown.
 */
#include "wg/device_impl.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/perthread.h"
#include "base/text.h"

namespace merivane::wg {
namespace {

std::string shortKey(const crypto::Key& k) { return base::base64Encode(k).substr(0, 8); }

// Reads a big-endian 16-bit field; p must have two readable bytes, which parseIp's size checks
// guarantee before each call.
uint16_t loadBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The destination (outgoing) or source (incoming) address of an IP packet and
// the packet's own length; empty span when it is not a valid IP packet.
struct IpInfo {
  std::span<const uint8_t> dst, src;
  // For IPv4 this is the header's total length, for IPv6 the 40-byte fixed header plus the payload
  // length; deliverInbound uses it to cut off the zero padding that crypt adds before sealing.
  size_t length = 0;
};
// The version nibble picks the layout, and the packet is rejected when the buffer is shorter than
// the fixed header or than the length the header claims. A 60-byte IPv4 packet in an 80-byte
// buffer yields length 60, while a header claiming 100 bytes in the same buffer yields nullopt.
std::optional<IpInfo> parseIp(const uint8_t* p, size_t n) {
  if (n < 1) return std::nullopt;
  IpInfo info;
  switch (p[0] >> 4) {
    case 4:
      if (n < 20) return std::nullopt;
      info.length = loadBE16(p + 2);
      // A total length below 20 could not hold even the header it sits in.
      if (info.length < 20 || info.length > n) return std::nullopt;
      info.src = {p + 12, 4};
      info.dst = {p + 16, 4};
      return info;
    case 6:
      if (n < 40) return std::nullopt;
      // The IPv6 payload length leaves out the fixed header, so a payload of 1240 gives a packet
      // of 1280.
      info.length = 40 + size_t(loadBE16(p + 4));
      if (info.length > n) return std::nullopt;
      info.src = {p + 8, 16};
      info.dst = {p + 24, 16};
      return info;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Rounds the plaintext up to a multiple of 16 without going past the MTU, so ciphertext lengths
// reveal less. With mtu 1420, len 1 gives 16, and len 1415 rounds to 1424 and is capped at 1420.
// Len 1430 pads only its last part, 10 becoming 16, which gives 1436. An mtu of 0 means plain
// rounding.
size_t paddedLength(size_t len, size_t mtu) {
  size_t last = len;
  if (mtu == 0) return (last + 15) & ~size_t(15);
  if (last > mtu) last %= mtu;  // a packet larger than the MTU: pad its last part
  size_t padded = (last + 15) & ~size_t(15);
  if (padded > mtu) padded = mtu;
  return len + (padded - last);
}

// ---------------------------------------------------------------- pools

BufferPool::~BufferPool() {
  // Every buffer ever made is deleted here, including any still handed out, so no thread may hold
  // one when the pool goes.
  for (Buf* b : all_) delete b;
}

// The allocation happens outside the lock. Reserving free_ to the total count means put and
// putMany never reallocate while holding mu_, since the free list can never hold more buffers than
// exist.
Buf* BufferPool::get() {
  {
    std::lock_guard l(mu_);
    if (!free_.empty()) {
      Buf* b = free_.back();
      free_.pop_back();
      return b;
    }
  }
  Buf* b = new Buf;
  std::lock_guard l(mu_);
  all_.push_back(b);
  free_.reserve(all_.size());
  return b;
}

// Each buffer must come back exactly once; putting one twice would let get hand it to two users.
void BufferPool::put(Buf* b) {
  std::lock_guard l(mu_);
  free_.push_back(b);
}

void BufferPool::putMany(Buf* const* bs, size_t n) {
  std::lock_guard l(mu_);
  free_.insert(free_.end(), bs, bs + n);
}

// Same scheme as BufferPool::get: reuse from the free list, or else allocate unlocked and record
// the batch in allBatches, which shutdown deletes.
Batch* Device::Impl::getBatch() {
  {
    std::lock_guard l(batchMu);
    if (!freeBatches.empty()) {
      Batch* b = freeBatches.back();
      freeBatches.pop_back();
      return b;
    }
  }
  Batch* b = new Batch;
  std::lock_guard l(batchMu);
  allBatches.push_back(b);
  freeBatches.reserve(allBatches.size());
  return b;
}

// Batches are reset before they go back, so getBatch always returns one in its reset state,
// however it was used.
void Device::Impl::putBatch(Batch* b) {
  b->reset();
  std::lock_guard l(batchMu);
  freeBatches.push_back(b);
}

// ---------------------------------------------------------------- device

Device::Impl::Impl(std::shared_ptr<TunDevice> t, std::shared_ptr<Bind> b, DeviceOptions o)
    : tun(std::move(t)), bind(std::move(b)), opts(std::move(o)) {
  log = opts.logf.with("wg: ");
  vlog = opts.verbosef.with("wg: ");
  clock = opts.clock ? opts.clock : std::make_shared<SystemClock>();
}

Device::Device(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, DeviceOptions opts)
    : impl_(std::make_shared<Impl>(std::move(tun), std::move(bind), std::move(opts))) {
  // The threads start in the constructor, before the caller gets the device back; the interface
  // stays down until up() or a tunnel Up event.
  impl_->start();
}

// close may already have been called; shutdown ignores every call after the first.
Device::~Device() { close(); }

// hardware_concurrency may report 0, hence the floor of one worker. Without opts.timerThread no
// thread drives the timers, and the owner must call runTimers itself.
void Device::Impl::start() {
  readMtu();
  unsigned n = opts.workers ? opts.workers : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { worker(); });
  threads.emplace_back([this] { tunReader(); });
  threads.emplace_back([this] { sender(); });
  threads.emplace_back([this] { inbound(); });
  threads.emplace_back([this] { handshakeLoop(); });
  threads.emplace_back([this] { tunEvents(); });
  if (opts.timerThread) threads.emplace_back([this] { timerLoop(); });
}

// closed is swapped under cfgMu, so shutdown cannot interleave with setUp or setDown, and a second
// call returns at once. Closing the socket here joins the receiver threads before the queues they
// push into are closed.
void Device::Impl::shutdown() {
  {
    std::lock_guard l(cfgMu);
    if (closed.exchange(true)) return;
    upFlag = false;
    closeBindLocked();
  }
  if (auto st = tun->close(); !st) vlog("closing the tunnel device: {}", st.error());
  timerCv.notify_all();
  // handshakeLoop ends when pop yields nothing or when it sees closed.
  handshakes.close();
  // Order: producers first, then the ordered deliverers, then the workers.
  outOrder.close();
  // sender leaves its loop once outOrder is closed and then closes work, which ends the workers;
  // inbound ends with inOrder.
  inOrder.close();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  // Workers are among `threads`; they end once `work` is closed and drained.
  for (auto& [k, p] : peers) {
    // With every thread joined, dropping the keys and setting removed makes any later sendStaged,
    // fireTimers or handshake call on this peer return early.
    std::lock_guard l(p->mu);
    zeroPeerLocked(*p);
    p->removed = true;
  }
  for (auto& [k, p] : peers) flushStaged(*p);
  for (Batch* b : allBatches) delete b;
  allBatches.clear();
  freeBatches.clear();
}

void Device::close() { impl_->shutdown(); }

// An unreadable or non-positive MTU leaves the previous value in place; otherwise the value is
// capped at kMaxMtu and logged only when it changes.
void Device::Impl::readMtu() {
  auto m = tun->mtu();
  if (!m) {
    log("reading the tunnel device's MTU: {}", m.error());
    return;
  }
  if (*m <= 0) {
    log("the tunnel device's MTU {} is too small", *m);
    return;
  }
  int v = std::min(*m, kMaxMtu);
  if (mtu.exchange(v) != v) vlog("MTU is {}", v);
}

// Follows the tunnel device: up and down with it, and its MTU for padding.
void Device::Impl::tunEvents() {
  // Events are handled until the queue yields nothing or the device closes; errors from setUp and
  // setDown are logged and the loop carries on.
  while (auto ev = tun->events().pop()) {
    if (closed) break;
    switch (*ev) {
      case TunEvent::Up:
        vlog("tunnel device is up");
        if (auto st = setUp(); !st) log("bringing the interface up: {}", st.error());
        break;
      case TunEvent::Down:
        vlog("tunnel device is down");
        if (auto st = setDown(); !st) log("bringing the interface down: {}", st.error());
        break;
      case TunEvent::MtuUpdate:
        readMtu();
        break;
    }
  }
}

int Device::mtu() const { return impl_->mtu; }

bool Device::isClosed() const { return impl_->closed; }
bool Device::isUp() const { return impl_->upFlag; }

Status Device::up() { return impl_->setUp(); }
Status Device::down() { return impl_->setDown(); }

// Does nothing when already up, and runs under cfgMu. Once the socket is open, each peer with
// persistent keepalive gets one, and a peer with no keypair yet turns that into a handshake
// initiation inside sendStaged. sendKeepalive is called outside p->mu because it takes sendMu and
// mu itself.
Status Device::Impl::setUp() {
  auto& d = *this;
  std::lock_guard l(d.cfgMu);
  if (d.closed) return base::fail("device closed");
  if (d.upFlag) return {};
  if (auto st = d.openBindLocked(); !st) return st;
  d.upFlag = true;
  d.vlog("interface up on port {}", d.actualPort);
  for (auto& p : d.peerList()) {
    bool ka;
    {
      std::lock_guard pl(p->mu);
      ka = p->keepaliveInterval > 0;
    }
    if (ka) d.sendKeepalive(p);
  }
  return {};
}

Status Device::Impl::setDown() {
  auto& d = *this;
  std::lock_guard l(d.cfgMu);
  if (!d.upFlag) return {};
  // upFlag goes false first, so sendStaged, transmitLocked and tunReader stop using the peers
  // while their keys are dropped.
  d.upFlag = false;
  d.closeBindLocked();
  // The keys, the pending handshake and all five deadlines go, and staged packets return to the
  // pool, so bringing the interface up again starts each peer from scratch.
  for (auto& p : d.peerList()) {
    {
      std::lock_guard pl(p->mu);
      d.zeroPeerLocked(*p);
      p->retransmitHandshake.reset();
      p->sendKeepalive.reset();
      p->newHandshake.reset();
      p->zeroKeys.reset();
      p->persistentKeepalive.reset();
    }
    d.flushStaged(*p);
  }
  d.vlog("interface down");
  return {};
}

// actualPort is the port the socket really got, and listenPort() reports it while up. A failure to
// set the fwmark is only logged. One receiver thread is started for each receive function the bind
// returns.
Status Device::Impl::openBindLocked() {
  auto res = bind->open(listenPort);
  if (!res) return base::wrapErr("open socket", res.error());
  actualPort = res->port;
  if (fwmark != 0) {
    if (auto st = bind->setMark(fwmark); !st) vlog("setting fwmark: {}", st.error());
  }
  for (auto& fn : res->receivers) {
    receivers.emplace_back([this, fn = std::move(fn)] { receiver(fn); });
  }
  return {};
}

// The socket is closed before the join so that the receiver loops, which end on a closed error,
// can finish.
void Device::Impl::closeBindLocked() {
  if (auto st = bind->close(); !st) vlog("closing the socket: {}", st.error());
  for (auto& t : receivers) {
    if (t.joinable()) t.join();
  }
  receivers.clear();
}

// A snapshot taken under the shared lock, so callers can lock peers and send without holding
// peersMu.
std::vector<std::shared_ptr<Peer>> Device::Impl::peerList() const {
  std::shared_lock l(peersMu);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(peers.size());
  for (auto& [k, p] : peers) out.push_back(p);
  return out;
}

// Each peer is read on its own, so the result does not describe one single moment across peers.
std::vector<PeerStats> Device::peerStats() const {
  std::vector<PeerStats> out;
  for (auto& p : impl_->peerList()) {
    PeerStats s;
    s.publicKey = p->remoteStatic;
    {
      std::lock_guard l(p->mu);
      if (p->endpoint) s.endpoint = p->endpoint->dstToString();
    }
    s.rxBytes = p->rxBytes;
    s.txBytes = p->txBytes;
    s.handshakes = p->handshakes;
    // lastHandshakeNs stays 0 until the first completed handshake, and until then lastHandshake is
    // left unset.
    if (int64_t ns = p->lastHandshakeNs; ns != 0)
      s.lastHandshake = Wall(std::chrono::duration_cast<Wall::duration>(std::chrono::nanoseconds(ns)));
    out.push_back(std::move(s));
  }
  return out;
}

// Each counter is copied separately while packets keep flowing, so the totals may come from
// slightly different moments.
DropCounters Device::drops() const {
  auto& d = impl_->drops;
  DropCounters c;
  c.invalidMessage = d.invalidMessage;
  c.unknownReceiver = d.unknownReceiver;
  c.decryptFailed = d.decryptFailed;
  c.replayed = d.replayed;
  c.expiredKey = d.expiredKey;
  c.badInner = d.badInner;
  c.disallowedSource = d.disallowedSource;
  c.noPeer = d.noPeer;
  c.badHandshake = d.badHandshake;
  c.cookieRepliesSent = d.cookieRepliesSent;
  c.rateLimited = d.rateLimited;
  c.queueFull = d.queueFull;
  c.queueDelay = d.queueDelay;
  return c;
}

// While up, this is the port actually bound; otherwise it is the configured one.
uint16_t Device::listenPort() const {
  std::lock_guard l(impl_->cfgMu);
  return impl_->upFlag ? impl_->actualPort : impl_->listenPort;
}

std::optional<crypto::Key> Device::publicKey() const {
  std::shared_lock l(impl_->peersMu);
  if (!impl_->identity.set) return std::nullopt;
  return impl_->identity.pub;
}

void Device::runTimers() { impl_->runTimers(); }

Status Device::ipcSet(std::string_view text) { return impl_->ipcSet(text); }
Result<std::string> Device::ipcGet() { return impl_->ipcGet(); }

// ---------------------------------------------------------------- indices

uint32_t Device::Impl::newIndex(const std::shared_ptr<Peer>& p, const std::shared_ptr<Keypair>& kp) {
  // Index 0 stands for none (dropIndex ignores it, and an abandonedIndex of 0 means nothing was
  // abandoned), so a draw of 0 or of an index in use is repeated. A null keypair marks an index
  // whose handshake is still running: receivers reject transport packets sent to it, and only such
  // an index accepts a handshake response.
  std::unique_lock l(idxMu);
  for (;;) {
    uint32_t i = crypto::randomU32();
    if (i == 0 || idx.contains(i)) continue;
    idx.emplace(i, IndexEntry{p, kp});
    return i;
  }
}

void Device::Impl::dropIndex(uint32_t i) {
  if (i == 0) return;
  std::unique_lock l(idxMu);
  idx.erase(i);
}

// Once keys are attached, the index accepts transport packets and no longer matches handshake
// responses.
void Device::Impl::setIndexKeypair(uint32_t i, const std::shared_ptr<Keypair>& kp) {
  std::unique_lock l(idxMu);
  if (auto it = idx.find(i); it != idx.end()) it->second.kp = kp;
}

// ---------------------------------------------------------------- peers

std::shared_ptr<Peer> Device::Impl::newPeerLocked(const crypto::Key& pub) {
  // Modifies peers, so the caller holds peersMu for writing. The handshake and cookie state are
  // tied to the peer's public key, and both queue controllers start from the same settings.
  auto p = std::make_shared<Peer>();
  p->remoteStatic = pub;
  p->hs.remoteStatic = pub;
  p->cookies.init(pub);
  p->outCtl = p->inCtl = QueueControl(opts.queueTarget, opts.queueInterval);
  peers.emplace(pub, p);
  vlog("peer {} created", shortKey(pub));
  return p;
}

// The allowed addresses go first, so tunReader stops routing to the peer. removed then stops
// sendStaged, fireTimers and the handshake paths, each of which checks it under p->mu.
void Device::Impl::removePeerLocked(std::shared_ptr<Peer> p) {
  {
    std::unique_lock l(ipsMu);
    ips.removeOwner(p.get());
  }
  {
    std::lock_guard l(p->mu);
    p->removed = true;
    zeroPeerLocked(*p);
    p->retransmitHandshake.reset();
    p->sendKeepalive.reset();
    p->newHandshake.reset();
    p->zeroKeys.reset();
    p->persistentKeepalive.reset();
  }
  flushStaged(*p);
  peers.erase(p->remoteStatic);
  vlog("peer {} removed", shortKey(p->remoteStatic));
}

namespace {
// The index is dropped before the reference, so receivers stop finding this keypair; the keypair
// itself lives on while any queued batch still holds it.
void retire(Device::Impl& d, std::shared_ptr<Keypair>& k) {
  if (k) {
    d.dropIndex(k->localIndex);
    k.reset();
  }
}
}  // namespace

// Afterwards the peer has no keypair, so the next sendStaged leaves its packets staged and starts
// a handshake.
void Device::Impl::zeroPeerLocked(Peer& p) {
  retire(*this, p.prev);
  retire(*this, p.cur);
  retire(*this, p.next);
  dropIndex(p.abandonedIndex);
  p.abandonedIndex = 0;
  dropIndex(p.hs.localIndex);
  p.hs.clear();
}

// Pinning the send counters at the limit makes sendStaged treat both keypairs as used up and start
// a handshake, while received packets still open with them. Clearing haveSentHandshake lifts the
// once-per-kRekeyTimeout limit in sendHandshakeInitiation.
void Device::Impl::expireCurrentKeypairsLocked(Peer& p) {
  dropIndex(p.hs.localIndex);
  p.hs.clear();
  p.haveSentHandshake = false;
  if (p.cur) p.cur->sendNonce = kRejectAfterMessages;
  if (p.next) p.next->sendNonce = kRejectAfterMessages;
}

// ---------------------------------------------------------------- timers

Mono Device::Impl::jitter(std::chrono::nanoseconds base) {
  // Adds 0 to 333 ms of random delay, so the timers of many peers do not fire in step.
  return now() + base + std::chrono::milliseconds(crypto::randomU32() % 334);
}

// Armed when data is sent, unless it is already armed, and cleared by any received packet. If
// nothing comes back within kKeepaliveTimeout + kRekeyTimeout of the send, fireTimers starts a new
// handshake.
void Device::Impl::timersDataSentLocked(Peer& p) {
  if (!p.newHandshake) p.newHandshake = jitter(kKeepaliveTimeout + kRekeyTimeout);
}

// A keepalive falls due kKeepaliveTimeout after data arrives unless something is sent first. Data
// arriving while one is already pending asks fireTimers to arm another after it.
void Device::Impl::timersDataReceivedLocked(Peer& p) {
  if (!p.sendKeepalive) {
    p.sendKeepalive = now() + kKeepaliveTimeout;
  } else {
    p.needAnotherKeepalive = true;
  }
}

// Any packet sent serves as the keepalive, so the pending one is cancelled.
void Device::Impl::timersAnySentLocked(Peer& p) { p.sendKeepalive.reset(); }
void Device::Impl::timersAnyReceivedLocked(Peer& p) { p.newHandshake.reset(); }

// Re-armed on every packet sent or received, so a persistent keepalive goes out only after
// keepaliveInterval seconds without traffic either way; an interval of 0 leaves it unarmed.
void Device::Impl::timersTraversalLocked(Peer& p) {
  if (p.keepaliveInterval > 0) p.persistentKeepalive = now() + std::chrono::seconds(p.keepaliveInterval);
}

void Device::Impl::timersHandshakeInitiatedLocked(Peer& p) {
  p.retransmitHandshake = jitter(kRekeyTimeout);
}

// Records the wall time in nanoseconds for peerStats and resets the attempt count that fireTimers
// compares with kMaxTimerHandshakes.
void Device::Impl::timersHandshakeCompleteLocked(Peer& p) {
  p.retransmitHandshake.reset();
  p.handshakeAttempts = 0;
  p.lastHandshakeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          clock->wall().time_since_epoch()).count();
  p.handshakes++;
}

// fireTimers wipes the keys three times kRejectAfterTime after the last derivation, unless a newer
// derivation re-arms this first.
void Device::Impl::timersSessionDerivedLocked(Peer& p) { p.zeroKeys = now() + 3 * kRejectAfterTime; }

void Device::Impl::runTimers() {
  if (!upFlag || closed) return;
  for (auto& p : peerList()) fireTimers(p);
}

// Due deadlines are taken and cleared under p->mu in one step, then acted on without it, because
// the send paths take p->mu and sendMu themselves.
void Device::Impl::fireTimers(const std::shared_ptr<Peer>& p) {
  bool retransmit, keepalive, newHs, zero, persist, crossed = false;
  EndpointPtr ep;
  {
    std::lock_guard l(p->mu);
    if (p->removed) return;
    Mono n = now();
    auto due = [&](OptMono& t) {
      if (t && *t <= n) {
        t.reset();
        return true;
      }
      return false;
    };
    retransmit = due(p->retransmitHandshake);
    // The crossed flag belongs to a retransmit deadline, so it is consumed only when that deadline
    // fires.
    if (retransmit) crossed = std::exchange(p->crossed, false);
    keepalive = due(p->sendKeepalive);
    newHs = due(p->newHandshake);
    zero = due(p->zeroKeys);
    persist = due(p->persistentKeepalive);
    ep = p->endpoint;
  }
  if (retransmit) {
    bool giveUp = false;
    int attempt = 0;
    {
      std::lock_guard l(p->mu);
      // A first initiation resets handshakeAttempts to 0 and each retransmit adds one. Giving up
      // therefore comes after kMaxTimerHandshakes + 1 retransmits, kMaxTimerHandshakes + 2
      // initiations in all, as logged. Nothing re-arms retransmitHandshake on this path, so the
      // retries stop.
      if (p->handshakeAttempts > kMaxTimerHandshakes) {
        giveUp = true;
        p->sendKeepalive.reset();
        // Keepalives stop, and the keys are wiped later unless something re-arms zeroKeys first.
        if (!p->zeroKeys) p->zeroKeys = now() + 3 * kRejectAfterTime;
      } else {
        attempt = ++p->handshakeAttempts;
      }
    }
    if (giveUp) {
      vlog("handshake for peer {} did not complete after {} attempts, giving up",
           shortKey(p->remoteStatic), kMaxTimerHandshakes + 2);
      flushStaged(*p);
    } else if (crossed) {
      vlog("starting the handshake with peer {} again after crossed initiations", shortKey(p->remoteStatic));
      sendHandshakeInitiation(p, true);
    } else {
      vlog("handshake for peer {} did not complete after {} seconds, retrying (try {})",
           shortKey(p->remoteStatic), kRekeyTimeout.count(), attempt + 1);
      if (ep) ep->clearSrc();
      sendHandshakeInitiation(p, true);
    }
  }
  if (keepalive) {
    sendKeepalive(p);
    std::lock_guard l(p->mu);
    // This arms a second keepalive when data arrived while the first was pending.
    if (p->needAnotherKeepalive) {
      p->needAnotherKeepalive = false;
      p->sendKeepalive = now() + kKeepaliveTimeout;
    }
  }
  if (newHs) {
    vlog("retrying handshake with peer {} because we stopped hearing back after {} seconds",
         shortKey(p->remoteStatic), (kKeepaliveTimeout + kRekeyTimeout).count());
    if (ep) ep->clearSrc();
    sendHandshakeInitiation(p, false);
  }
  if (zero) {
    vlog("removing all keys for peer {}, since we haven't received a new one in {} seconds",
         shortKey(p->remoteStatic), (3 * kRejectAfterTime).count());
    std::lock_guard l(p->mu);
    zeroPeerLocked(*p);
  }
  if (persist) {
    bool on;
    {
      std::lock_guard l(p->mu);
      // The interval is read again under the lock, since it may have been set to 0 after the
      // deadline was armed.
      on = p->keepaliveInterval > 0;
    }
    if (on) sendKeepalive(p);
  }
}

// Runs the timers every 50 ms, or sooner when shutdown notifies timerCv; timerMu is released while
// they run.
void Device::Impl::timerLoop() {
  std::unique_lock l(timerMu);
  while (!closed) {
    timerCv.wait_for(l, 50ms);
    if (closed) break;
    l.unlock();
    runTimers();
    l.lock();
  }
}

// ---------------------------------------------------------------- sending

void Device::Impl::stagePacket(Peer& p, Buf* b, size_t len) {
  // The ring holds at most kStagedCap packets, and a full ring loses its oldest. That packet's
  // buffer goes back to the pool after sendMu is released.
  Buf* dropped = nullptr;
  {
    std::lock_guard l(p.sendMu);
    if (p.stagedCount == kStagedCap) {
      dropped = p.staged[p.stagedHead].buf;
      p.stagedHead = (p.stagedHead + 1) % kStagedCap;
      p.stagedCount--;
    }
    // The tail position is the head plus the count, modulo the capacity.
    p.staged[(p.stagedHead + p.stagedCount) % kStagedCap] = {b, len};
    p.stagedCount++;
  }
  if (dropped) pool.put(dropped);
}

void Device::Impl::dropOverCapLocked(Peer& p) {
  size_t queued = p.outQueued.load(std::memory_order_relaxed);
  size_t limit = opts.queueLimit;
  if (queued + p.stagedCount <= limit) return;
  // Large packets go first, oldest first; small ones only beyond twice the cap.
  size_t excess = queued + p.stagedCount - limit;
  // With a cap of 100, 190 queued and 20 staged give excess 110 and hard 10. The first 10 staged
  // packets go whatever their size, and the remaining 10 go only if larger than kSmallPacket.
  size_t hard = queued + p.stagedCount > 2 * limit ? queued + p.stagedCount - 2 * limit : 0;
  size_t kept = 0;
  for (size_t i = 0; i < p.stagedCount; ++i) {
    auto s = p.staged[(p.stagedHead + i) % kStagedCap];
    if (excess > 0 && (s.len > kSmallPacket || hard > 0)) {
      pool.put(s.buf);
      drops.queueFull++;
      excess--;
      if (hard > 0) hard--;
      continue;
    }
    // Kept entries move towards the head in place; kept never passes i, so no entry is overwritten
    // before it is read.
    p.staged[(p.stagedHead + kept++) % kStagedCap] = s;
  }
  p.stagedCount = kept;
}

// Returns every staged buffer to the pool; used when a peer goes down, is removed or gives up on
// its handshake.
void Device::Impl::flushStaged(Peer& p) {
  std::lock_guard l(p.sendMu);
  while (p.stagedCount > 0) {
    pool.put(p.staged[p.stagedHead].buf);
    p.stagedHead = (p.stagedHead + 1) % kStagedCap;
    p.stagedCount--;
  }
}

// An empty staged packet seals to a header and a bare tag, the keepalive. When data is already
// staged, it serves instead and nothing is added.
void Device::Impl::sendKeepalive(const std::shared_ptr<Peer>& p) {
  {
    std::lock_guard l(p->sendMu);
    if (p->stagedCount == 0) {
      p->staged[p->stagedHead] = {pool.get(), 0};
      p->stagedCount = 1;
    }
  }
  sendStaged(p);
}

// sendMu is held through counter assignment, the sealing of small batches and queueing, so each
// peer's batches enter outOrder, or go out directly, in counter order. Without a usable keypair
// nothing leaves the ring: the packets wait for the handshake this call starts.
void Device::Impl::sendStaged(const std::shared_ptr<Peer>& p) {
  bool needHandshake = false;
  Batch* direct = nullptr;  // sent by this thread, outMu held
  {
    std::unique_lock sl(p->sendMu);
    if (p->stagedCount == 0) return;
    std::shared_ptr<Keypair> kp;
    {
      std::lock_guard l(p->mu);
      if (p->removed) return;
      kp = p->cur;
    }
    if (!upFlag) return;
    Mono t = now();
    // A keypair is unusable once its send counter reaches kRejectAfterMessages or once it is
    // kRejectAfterTime old.
    if (!kp || kp->sendNonce.load() >= kRejectAfterMessages || t - kp->created >= kRejectAfterTime) {
      needHandshake = true;
    } else {
      dropOverCapLocked(*p);
      while (p->stagedCount > 0) {
        Batch* b = getBatch();
        b->outbound = true;
        b->peer = p;
        b->kp = kp;
        b->born = t;
        while (p->stagedCount > 0 && b->n < kMaxBatch) {
          // The counter is taken before the limit check, so on overflow it is pinned back to the
          // limit and the batch ends there.
          uint64_t nonce = kp->sendNonce.fetch_add(1);
          if (nonce >= kRejectAfterMessages) {
            kp->sendNonce = kRejectAfterMessages;
            needHandshake = true;
            break;
          }
          auto& s = p->staged[p->stagedHead];
          p->stagedHead = (p->stagedHead + 1) % kStagedCap;
          p->stagedCount--;
          b->bufs[b->n] = s.buf;
          b->lens[b->n] = s.len;
          b->counters[b->n] = nonce;
          if (s.len > 0) b->hasData = true;
          b->n++;
        }
        // Happens when the counter ran out before the first packet.
        if (b->n == 0) {
          putBatch(b);
          break;
        }
        // Counted before sealing and subtracted by transmitLocked; the count in between is the
        // backlog the queue controller sees.
        p->outQueued.fetch_add(uint32_t(b->n), std::memory_order_relaxed);
        // Batches of up to kInlineCrypto packets are sealed on this thread. If nothing waits in
        // outOrder and outMu is free, the batch is sent from here without queueing. Otherwise it
        // still takes its place in outOrder, already marked done.
        bool inline_ = b->n <= kInlineCrypto;
        if (inline_) {
          crypt(b);
          // Taken under sendMu, so a later batch of this peer queues and
          // the sender thread waits for this one.
          if (outPending.load(std::memory_order_acquire) == 0 && outMu.try_lock()) {
            direct = b;
            break;
          }
        }
        // outPending is raised before the push, so a concurrent direct attempt sees a batch
        // waiting. A failed push means the queue is closed: the counts are undone and the buffers
        // returned.
        outPending.fetch_add(1, std::memory_order_acq_rel);
        if (!outOrder.push(b)) {
          outPending.fetch_sub(1, std::memory_order_acq_rel);
          p->outQueued.fetch_sub(uint32_t(b->n), std::memory_order_relaxed);
          pool.putMany(b->bufs, b->n);
          putBatch(b);
          return;
        }
        // The batch goes to the workers only after outOrder has accepted it, so a batch refused by
        // a closed queue is never being sealed while it is freed.
        if (!inline_) work.push(b);
        // Once the counter has run out, the remaining packets stay staged for the next keypair.
        if (needHandshake) break;
      }
    }
  }
  // The direct send runs after sendMu is released, while outMu, taken by try_lock above, is held
  // through transmitLocked. The per-thread span vector avoids an allocation per call.
  if (direct) {
    struct SpansTag;
    auto& spans = base::perThread<std::vector<std::span<const uint8_t>>, SpansTag>();
    transmitLocked(direct, spans);
    outMu.unlock();
  }
  // Either the keys ran out, or they work and may be due for renewal.
  if (needHandshake) {
    sendHandshakeInitiation(p, false);
  } else {
    keepKeyFreshSending(p);
  }
}

// Sends handshake messages one at a time, outside the batching path. Without a known endpoint the
// message is dropped with a log line, and txBytes grows only when the send succeeds.
void Device::Impl::sendRaw(const std::shared_ptr<Peer>& p, const uint8_t* data, size_t len) {
  EndpointPtr ep;
  {
    std::lock_guard l(p->mu);
    ep = p->endpoint;
  }
  if (!ep) {
    vlog("no known endpoint for peer {}", shortKey(p->remoteStatic));
    return;
  }
  std::span<const uint8_t> one(data, len);
  if (auto st = bind->send(std::span(&one, 1), *ep); !st)
    vlog("send to peer {}: {}", shortKey(p->remoteStatic), st.error());
  else
    p->txBytes += len;
}

// The identity is copied under peersMu so that it is read consistently even if the configuration
// changes meanwhile.
void Device::Impl::sendHandshakeInitiation(const std::shared_ptr<Peer>& p, bool retry) {
  if (!upFlag) return;
  noise::Identity id;
  {
    std::shared_lock l(peersMu);
    id = identity;
  }
  uint8_t msg[noise::kInitiationSize];
  {
    std::lock_guard l(p->mu);
    if (p->removed) return;
    // A fresh, non-retry initiation restarts the attempt count that fireTimers uses to give up.
    if (!retry) p->handshakeAttempts = 0;
    Mono n = now();
    // At most one initiation per kRekeyTimeout; expireCurrentKeypairsLocked and a crossed
    // handshake clear haveSentHandshake to let the next one through.
    if (p->haveSentHandshake && n - p->lastSentHandshake < kRekeyTimeout) return;
    p->lastSentHandshake = n;
    p->haveSentHandshake = true;
    // Earlier handshake indexes are dropped, and the new index is registered with no keypair so
    // that only a response can use it.
    dropIndex(p->abandonedIndex);
    p->abandonedIndex = 0;
    dropIndex(p->hs.localIndex);
    p->hs.localIndex = 0;
    uint32_t index = newIndex(p->shared_from_this(), nullptr);
    if (!noise::createInitiation(id, p->hs, index, clock->wall(), msg)) {
      dropIndex(index);
      p->hs.clear();
      vlog("cannot create a handshake initiation for peer {}", shortKey(p->remoteStatic));
      return;
    }
    // The MACs are computed over the finished message, so they are added last.
    p->cookies.addMacs(msg, n);
    timersTraversalLocked(*p);
    timersAnySentLocked(*p);
    timersHandshakeInitiatedLocked(*p);
  }
  vlog("sending handshake initiation to peer {}", shortKey(p->remoteStatic));
  sendRaw(p, msg, sizeof msg);
}

// Only the side that initiated the current keypair renews it, once the send counter passes
// kRekeyAfterMessages or the keypair is older than kRekeyAfterTime. The rate limit in
// sendHandshakeInitiation keeps repeated calls from sending more than one initiation.
void Device::Impl::keepKeyFreshSending(const std::shared_ptr<Peer>& p) {
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard l(p->mu);
    kp = p->cur;
  }
  if (!kp || !kp->initiator) return;
  if (kp->sendNonce.load() > kRekeyAfterMessages || now() - kp->created > kRekeyAfterTime)
    sendHandshakeInitiation(p, false);
}

// On the receiving path the initiator renews once per keypair when the key nears kRejectAfterTime,
// leaving kKeepaliveTimeout + kRekeyTimeout for the handshake. sentLastMinuteHandshake is cleared
// when new keys arrive.
void Device::Impl::keepKeyFreshReceiving(const std::shared_ptr<Peer>& p) {
  bool go = false;
  {
    std::lock_guard l(p->mu);
    auto& kp = p->cur;
    if (!kp || !kp->initiator || p->sentLastMinuteHandshake) return;
    if (now() - kp->created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      p->sentLastMinuteHandshake = true;
      go = true;
    }
  }
  if (go) sendHandshakeInitiation(p, false);
}

// ---------------------------------------------------------------- threads

void Device::Impl::tunReader() {
  // Packets are read into the buffers after kHeadroom bytes, which leaves room for the transport
  // header that crypt writes in front. Each packet's owner is found by destination address, and
  // touched lists each owning peer once, keeping it alive until its staged packets are sent.
  size_t batch = std::clamp<size_t>(tun->batchSize(), 1, kMaxBatch);
  Buf* bufs[kMaxBatch];
  std::span<uint8_t> spans[kMaxBatch];
  size_t sizes[kMaxBatch];
  const void* owners[kMaxBatch];
  for (size_t i = 0; i < batch; ++i) bufs[i] = pool.get();
  std::vector<std::shared_ptr<Peer>> touched;
  touched.reserve(16);
  int errors = 0;
  while (!closed) {
    for (size_t i = 0; i < batch; ++i) spans[i] = std::span(bufs[i]->data, kBufSize - 32);
    auto r = tun->read(std::span(spans, batch), std::span(sizes, batch), kHeadroom);
    if (!r) {
      if (closed || wg::isClosed(r.error())) break;
      if (++errors > 100) {
        log("tunnel device read failed: {}", r.error());
        break;
      }
      vlog("tunnel device read: {}", r.error());
      continue;
    }
    errors = 0;
    size_t n = std::min(*r, batch);
    {
      std::shared_lock l(ipsMu);
      for (size_t i = 0; i < n; ++i) {
        auto ip = parseIp(bufs[i]->data + kHeadroom, sizes[i]);
        owners[i] = ip ? ips.lookup(ip->dst) : nullptr;
        if (!owners[i]) continue;
        auto* raw = static_cast<Peer*>(const_cast<void*>(owners[i]));
        bool seen = false;
        for (auto& t : touched) seen |= t.get() == raw;
        if (!seen) touched.push_back(raw->shared_from_this());
      }
    }
    // While the interface is down the buffers are kept and overwritten by the next read, which
    // drops the packets.
    if (!upFlag) {
      touched.clear();
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      if (!owners[i]) {
        drops.noPeer++;
        continue;
      }
      auto* raw = static_cast<Peer*>(const_cast<void*>(owners[i]));
      // The buffer now belongs to the staging ring, so the slot gets a fresh one.
      stagePacket(*raw, bufs[i], sizes[i]);
      bufs[i] = pool.get();
    }
    for (auto& p : touched) sendStaged(p);
    touched.clear();
  }
  // On exit the reader's own buffers go back to the pool.
  pool.putMany(bufs, batch);
}

// Ends when work is closed, which sender does after outOrder drains.
void Device::Impl::worker() {
  while (auto b = work.pop()) crypt(*b);
}

// done is set only after the lengths and results are written, with release ordering, so that
// sender and inbound, which wait with acquire, see them.
void Device::Impl::crypt(Batch* batch) {
  Keypair& kp = *batch->kp;
  crypto::Aead::Packet pkts[kMaxBatch];
  size_t n = batch->n;
  if (batch->outbound) {
    size_t mtuNow = size_t(mtu.load(std::memory_order_relaxed));
    for (size_t i = 0; i < n; ++i) {
      uint8_t* d = batch->bufs[i]->data;
      size_t len = batch->lens[i];
      size_t padded = paddedLength(len, mtuNow);
      // The zero padding becomes part of the sealed plaintext; deliverInbound cuts it off again
      // using the inner IP length.
      std::memset(d + kHeadroom + len, 0, padded - len);
      // The transport header (type, receiver index, counter) goes at the start of the buffer, in
      // front of the packet, so lengths from here on count from the buffer start.
      noise::storeLE32(d, noise::kTypeTransport);
      noise::storeLE32(d + 4, kp.remoteIndex);
      noise::storeLE64(d + 8, batch->counters[i]);
      pkts[i] = {batch->counters[i], d + kHeadroom, padded, false};
    }
    kp.send.sealBatch(std::span(pkts, n));
    // Sealing adds the 16-byte tag: a 1-byte packet pads to 16, seals to 32 and is sent as
    // kHeadroom + 32 bytes.
    for (size_t i = 0; i < n; ++i) batch->lens[i] = kHeadroom + pkts[i].len;
  } else {
    for (size_t i = 0; i < n; ++i) {
      uint8_t* d = batch->bufs[i]->data;
      // Inbound the counter comes from the same header field. After openBatch, each length is the
      // plaintext length, or 0 on a bad tag.
      uint64_t counter = noise::loadLE64(d + 8);
      batch->counters[i] = counter;
      pkts[i] = {counter, d + kHeadroom, batch->lens[i] - kHeadroom, false};
    }
    kp.recv.openBatch(std::span(pkts, n));
    for (size_t i = 0; i < n; ++i) {
      batch->ok[i] = pkts[i].ok;
      batch->lens[i] = pkts[i].len;
    }
  }
  batch->done.store(1, std::memory_order_release);
  batch->done.notify_all();
}

// Waits on each batch in queue order, so a peer's packets leave in counter order even when workers
// finish out of order. outMu serialises it with the direct path in sendStaged.
void Device::Impl::sender() {
  std::vector<std::span<const uint8_t>> spans;
  spans.reserve(kMaxBatch);
  while (auto ob = outOrder.pop()) {
    Batch* b = *ob;
    b->done.wait(0, std::memory_order_acquire);
    std::lock_guard l(outMu);
    transmitLocked(b, spans);
    outPending.fetch_sub(1, std::memory_order_acq_rel);
  }
  // Everything queued is sent or dropped; now the workers can stop.
  work.close();
}

// The endpoint is read once, so the whole batch goes to one endpoint.
void Device::Impl::transmitLocked(Batch* b, std::vector<std::span<const uint8_t>>& spans) {
  auto& p = b->peer;
  EndpointPtr ep;
  {
    std::lock_guard l(p->mu);
    ep = p->endpoint;
  }
  // The queue controller may drop the batch's first data packet when the
  // peer's packets have waited too long for too long.
  size_t skip = b->n;
  if (b->hasData) {
    Mono t = now();
    // backlog means more of this peer's packets are queued than this batch holds.
    bool backlog = p->outQueued.load(std::memory_order_relaxed) > b->n;
    if (p->outCtl.drop(t - b->born, backlog, t)) {
      // At most one packet is skipped: the first one longer than noise::kTransportMinSize, and so
      // carrying data. skip stays n when every packet is a keepalive.
      for (size_t i = 0; i < b->n && skip == b->n; ++i)
        if (b->lens[i] > noise::kTransportMinSize) skip = i;
      drops.queueDelay++;
    }
  }
  p->outQueued.fetch_sub(uint32_t(b->n), std::memory_order_relaxed);
  uint64_t total = 0;
  spans.clear();
  for (size_t i = 0; i < b->n; ++i) {
    if (i == skip) continue;
    spans.emplace_back(b->bufs[i]->data, b->lens[i]);
    total += b->lens[i];
  }
  bool sent = false;
  if (ep && upFlag) {
    // Timers first, so that whoever sees the datagram sees them updated.
    std::lock_guard l(p->mu);
    timersTraversalLocked(*p);
    timersAnySentLocked(*p);
    if (b->hasData) timersDataSentLocked(*p);
  }
  if (ep && upFlag) {
    // Sent in chunks of the socket's batch size. A failed chunk ends the batch, and no bytes are
    // counted for it, not even for chunks that went out.
    size_t chunk = std::max<size_t>(1, bind->batchSize());
    sent = true;
    for (size_t at = 0; at < spans.size(); at += chunk) {
      size_t m = std::min(chunk, spans.size() - at);
      if (auto st = bind->send(std::span(spans).subspan(at, m), *ep); !st) {
        vlog("send to peer {}: {}", shortKey(p->remoteStatic), st.error());
        sent = false;
        break;
      }
    }
  } else if (!ep) {
    vlog("no known endpoint for peer {}", shortKey(p->remoteStatic));
  }
  if (sent) p->txBytes += total;
  // Buffers and batch go back whether or not anything was sent.
  pool.putMany(b->bufs, b->n);
  putBatch(b);
}

// Each packet is checked for its tag, then against the replay window, then by source address.
// Authentic packets count towards rx and the timers even when they are not delivered. Delivered
// spans start at the buffer start and run for kHeadroom plus the inner IP length, which drops the
// padding.
void Device::Impl::deliverInbound(Batch* b, std::vector<std::span<uint8_t>>& out) {
  out.clear();
  auto& p = b->peer;
  auto& kp = b->kp;
  bool any = false, data = false;
  const EndpointPtr* from = nullptr;  // source of the last authentic packet
  uint64_t rx = 0;
  // The queue controller may drop the batch's first data packet when the
  // peer's packets have waited too long for too long.
  bool controlled = false;
  Mono t = now();
  for (size_t i = 0; i < b->n; ++i) {
    if (!b->ok[i]) {
      drops.decryptFailed++;
      continue;
    }
    // The replay window is checked only after the tag, so packets that fail authentication cannot
    // move it.
    if (!kp->replay.validate(b->counters[i], kRejectAfterMessages)) {
      drops.replayed++;
      continue;
    }
    any = true;
    // The source of the latest authentic packet becomes the peer's endpoint below.
    if (b->srcs[i]) from = &b->srcs[i];
    size_t plain = b->lens[i];
    rx += plain + noise::kTransportMinSize;
    // Keepalives are authentic and update the timers, but carry nothing to deliver.
    if (plain == 0) continue;  // keepalive
    data = true;
    if (!controlled) {
      controlled = true;
      // The queue controller is asked once per batch, on its first data packet; when it says drop,
      // only that packet goes.
      bool backlog = p->inQueued.load(std::memory_order_relaxed) > b->n;
      if (p->inCtl.drop(t - b->born, backlog, t)) {
        drops.queueDelay++;
        continue;
      }
    }
    uint8_t* pkt = b->bufs[i]->data + kHeadroom;
    auto ip = parseIp(pkt, plain);
    if (!ip) {
      drops.badInner++;
      continue;
    }
    const void* owner;
    {
      std::shared_lock l(ipsMu);
      owner = ips.lookup(ip->src);
    }
    // The inner source must be an allowed address of this same peer.
    if (owner != p.get()) {
      drops.disallowedSource++;
      continue;
    }
    out.emplace_back(b->bufs[i]->data, kHeadroom + ip->length);
  }
  if (!any) return;
  bool rotated = false;
  {
    std::lock_guard l(p->mu);
    // The first authentic packet under next proves that the peer has the keys. next becomes cur,
    // the old cur becomes prev and the old prev is retired, and packets staged while waiting are
    // sent below.
    if (p->next == kp) {
      retire(*this, p->prev);
      p->prev = std::move(p->cur);
      p->cur = std::move(p->next);
      p->next.reset();
      rotated = true;
      timersHandshakeCompleteLocked(*p);
    }
    // The endpoint follows the peer to the source of its latest authentic packet; sameAs avoids
    // replacing an equal one.
    if (from && (!p->endpoint || !p->endpoint->sameAs(**from))) p->endpoint = *from;
    timersAnyReceivedLocked(*p);
    timersTraversalLocked(*p);
    if (data) timersDataReceivedLocked(*p);
  }
  p->rxBytes += rx;
  // sendStaged takes p->mu and sendMu itself, so it runs after the lock is released.
  if (rotated) sendStaged(p);
  keepKeyFreshReceiving(p);
}

void Device::Impl::inbound() {
  std::vector<std::span<uint8_t>> out;
  out.reserve(kMaxBatch);
  while (auto ib = inOrder.pop()) {
    Batch* b = *ib;
    // Like sender: batches are delivered in receive order, and each is waited on until crypt marks
    // it done.
    b->done.wait(0, std::memory_order_acquire);
    std::lock_guard l(inMu);
    receiveLocked(b, out);
    inPending.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// After close nothing more is written to the tunnel, but the counts, buffers and batch are still
// released.
void Device::Impl::receiveLocked(Batch* b, std::vector<std::span<uint8_t>>& out) {
  out.clear();
  if (!closed) deliverInbound(b, out);
  b->peer->inQueued.fetch_sub(uint32_t(b->n), std::memory_order_relaxed);
  if (!out.empty()) {
    size_t chunk = std::max<size_t>(1, tun->batchSize());
    for (size_t at = 0; at < out.size(); at += chunk) {
      size_t m = std::min(chunk, out.size() - at);
      if (auto r = tun->write(std::span(out).subspan(at, m), kHeadroom); !r)
        vlog("tunnel device write: {}", r.error());
    }
  }
  pool.putMany(b->bufs, b->n);
  putBatch(b);
}

// lastIndex and last cache the latest index lookup, so a run of packets for one index takes idxMu
// once. A buffer whose packet is dropped stays in its slot and is overwritten by the next receive.
void Device::Impl::receiver(ReceiveFunc fn) {
  size_t batch = std::clamp<size_t>(bind->batchSize(), 1, kMaxBatch);
  Buf* bufs[kMaxBatch];
  std::span<uint8_t> spans[kMaxBatch];
  size_t sizes[kMaxBatch];
  EndpointPtr eps[kMaxBatch];
  for (size_t i = 0; i < batch; ++i) bufs[i] = pool.get();
  std::vector<std::span<uint8_t>> out;
  out.reserve(kMaxBatch);
  uint32_t lastIndex = 0;
  IndexEntry last;
  int errors = 0;
  for (;;) {
    for (size_t i = 0; i < batch; ++i) spans[i] = std::span(bufs[i]->data, kBufSize);
    auto r = fn(std::span(spans, batch), std::span(sizes, batch), std::span(eps, batch));
    if (!r) {
      if (wg::isClosed(r.error()) || closed) break;
      if (++errors > 100) {
        log("socket receive failed: {}", r.error());
        break;
      }
      vlog("socket receive: {}", r.error());
      continue;
    }
    errors = 0;
    size_t n = std::min(*r, batch);
    Batch* cur = nullptr;
    // Mirrors sendStaged. A small batch is opened here and delivered directly when nothing is
    // pending in inOrder and inMu is free; otherwise it takes its place in inOrder, and only a
    // batch not yet opened goes to the workers. A refused push releases everything.
    auto submit = [&] {
      if (!cur) return;
      cur->peer->inQueued.fetch_add(uint32_t(cur->n), std::memory_order_relaxed);
      bool inline_ = cur->n <= kInlineCrypto;
      if (inline_) {
        crypt(cur);
        // Nothing queued before it: deliver it from this thread. A later
        // batch of this receiver sees it pending or finds inMu taken.
        if (inPending.load(std::memory_order_acquire) == 0 && inMu.try_lock()) {
          receiveLocked(cur, out);
          inMu.unlock();
          cur = nullptr;
          return;
        }
      }
      inPending.fetch_add(1, std::memory_order_acq_rel);
      if (!inOrder.push(cur)) {
        inPending.fetch_sub(1, std::memory_order_acq_rel);
        cur->peer->inQueued.fetch_sub(uint32_t(cur->n), std::memory_order_relaxed);
        pool.putMany(cur->bufs, cur->n);
        putBatch(cur);
      } else if (!inline_) {
        work.push(cur);
      }
      cur = nullptr;
    };
    Mono n0 = now();
    for (size_t i = 0; i < n; ++i) {
      std::span<const uint8_t> msg(bufs[i]->data, sizes[i]);
      switch (noise::classify(msg)) {
        case noise::MessageKind::kTransport: {
          uint32_t ri = noise::loadLE32(msg.data() + 4);
          // A cached entry without a keypair is looked up again.
          if (ri != lastIndex || !last.kp) {
            std::shared_lock l(idxMu);
            auto it = idx.find(ri);
            // An index still in its handshake has no keypair and takes no transport packets.
            if (it == idx.end() || !it->second.kp) {
              drops.unknownReceiver++;
              continue;
            }
            last = it->second;
            lastIndex = ri;
          }
          // Age is measured at the receive time n0, the same for every datagram of this receive.
          if (n0 - last.kp->created >= kRejectAfterTime) {
            drops.expiredKey++;
            continue;
          }
          // A batch carries one keypair, so a change of keypair, or a full batch, submits the
          // current one first.
          if (cur && (cur->kp != last.kp || cur->n == kMaxBatch)) submit();
          // Past the peer's cap: large packets are dropped, small ones only
          // beyond twice the cap.
          if (size_t waiting = last.peer->inQueued.load(std::memory_order_relaxed) + (cur ? cur->n : 0);
              waiting >= opts.queueLimit &&
              (sizes[i] > noise::kTransportMinSize + kSmallPacket || waiting >= 2 * size_t(opts.queueLimit))) {
            drops.queueFull++;
            continue;
          }
          if (!cur) {
            cur = getBatch();
            cur->outbound = false;
            cur->peer = last.peer;
            cur->kp = last.kp;
            cur->born = n0;
          }
          cur->bufs[cur->n] = bufs[i];
          cur->lens[cur->n] = sizes[i];
          cur->srcs[cur->n] = std::move(eps[i]);
          cur->n++;
          // The buffer now belongs to the batch, so the slot gets a fresh one.
          bufs[i] = pool.get();
          break;
        }
        case noise::MessageKind::kInitiation:
        case noise::MessageKind::kResponse:
        case noise::MessageKind::kCookieReply: {
          // Handshake messages are copied out and the receive buffer stays in place; a full queue
          // drops the message and counts it as a bad handshake.
          auto m = std::make_unique<HandshakeMsg>();
          std::memcpy(m->data, msg.data(), msg.size());
          m->len = msg.size();
          m->src = eps[i];
          if (!handshakes.tryPush(std::move(m))) drops.badHandshake++;
          break;
        }
        default:
          drops.invalidMessage++;
          break;
      }
    }
    submit();
    // Releases the source endpoints so that this thread holds none between receives.
    for (size_t i = 0; i < n; ++i) eps[i].reset();
    // Forget the cached keypair so that a removed peer is not kept alive.
    if (last.kp && last.peer->removed) {
      last = {};
      lastIndex = 0;
    }
  }
  pool.putMany(bufs, batch);
}

// Load is judged by the queue length each time a message is taken. Once seen, it lasts
// kUnderLoadAfter, during which handleHandshake asks for cookies.
void Device::Impl::handshakeLoop() {
  while (auto m = handshakes.pop()) {
    if (closed) break;
    Mono n = now();
    bool underLoad = handshakes.size() >= opts.underLoadQueueLength;
    if (underLoad) {
      underLoadUntil = n + kUnderLoadAfter;
    } else if (n < underLoadUntil) {
      underLoad = true;
    }
    handleHandshake(**m, underLoad);
  }
}

void Device::Impl::handleHandshake(HandshakeMsg& m, bool underLoad) {
  std::span<const uint8_t> msg(m.data, m.len);
  auto kind = noise::classify(msg);
  Mono n = now();
  // A cookie reply names, at offset 4, the index of our own message, which leads to its peer; the
  // peer's cookie state decides whether the reply is valid.
  if (kind == noise::MessageKind::kCookieReply) {
    std::shared_ptr<Peer> p;
    {
      std::shared_lock l(idxMu);
      auto it = idx.find(noise::loadLE32(m.data + 4));
      if (it != idx.end()) p = it->second.peer;
    }
    if (!p || !p->cookies.consumeReply(m.data, n)) {
      drops.badHandshake++;
      return;
    }
    vlog("received cookie reply from peer {}", shortKey(p->remoteStatic));
    return;
  }
  // Every other handshake message must carry a valid mac1.
  if (!cookieChecker.checkMac1(msg)) {
    drops.badHandshake++;
    return;
  }
  // Under load, mac2 must match a recent cookie for the sender's address. Without it the sender
  // gets a cookie reply tied to its index at offset 4, and nothing else is done.
  if (underLoad) {
    std::vector<uint8_t> src = m.src ? m.src->dstToBytes() : std::vector<uint8_t>{};
    if (!cookieChecker.checkMac2(msg, src, n)) {
      // With no source address there is nowhere to send the cookie.
      if (!m.src) return;
      uint8_t reply[noise::kCookieReplySize];
      cookieChecker.createReply(msg, noise::loadLE32(m.data + 4), src, n, reply);
      std::span<const uint8_t> one(reply, sizeof reply);
      if (bind->send(std::span(&one, 1), *m.src)) drops.cookieRepliesSent++;
      return;
    }
    // The source is proven by the cookie; now it gets its share only.
    if (kind == noise::MessageKind::kInitiation && m.src) {
      // Rate limited by IP, or by the whole endpoint string when it has no IP form.
      std::string ip = m.src->dstIP();
      if (!limiter.allow(ip.empty() ? m.src->dstToString() : ip, n)) {
        drops.rateLimited++;
        return;
      }
    }
  }
  noise::Identity id;
  {
    std::shared_lock l(peersMu);
    id = identity;
  }
  // The initiation is opened with our static key, and its sender must be a configured peer.
  if (kind == noise::MessageKind::kInitiation) {
    auto opened = noise::openInitiation(id, m.data);
    if (!opened) {
      drops.badHandshake++;
      return;
    }
    std::shared_ptr<Peer> p;
    {
      std::shared_lock l(peersMu);
      if (auto it = peers.find(opened->remoteStatic); it != peers.end()) p = it->second;
    }
    if (!p) {
      drops.badHandshake++;
      vlog("handshake initiation from an unknown peer");
      return;
    }
    uint8_t resp[noise::kResponseSize];
    {
      std::lock_guard l(p->mu);
      if (p->removed) return;
      // TAI64N is big-endian, so memcmp orders timestamps by time. An initiation is refused when
      // its timestamp is not newer than the last accepted one, or when it comes within
      // kHandshakeInitiationRate of the last one.
      if (std::memcmp(opened->timestamp.data(), p->hs.lastTimestamp.data(), crypto::kTimestampSize) <= 0 ||
          n - p->hs.lastInitiationConsumption <= kHandshakeInitiationRate) {
        drops.badHandshake++;
        vlog("handshake initiation from peer {} replayed or too soon", shortKey(p->remoteStatic));
        return;
      }
      if (p->hs.state == noise::Handshake::State::kInitiationCreated) {
        // Ours crossed this one: its answer will find us answering instead.
        dropIndex(p->abandonedIndex);
        // The crossed initiation's index is kept with its null keypair, so the peer's response to
        // it is recognised as abandoned.
        p->abandonedIndex = p->hs.localIndex;
      } else {
        dropIndex(p->hs.localIndex);
      }
      noise::acceptInitiation(p->hs, *opened, n);
      uint32_t index = newIndex(p, nullptr);
      if (!noise::createResponse(p->hs, index, resp)) {
        dropIndex(index);
        p->hs.clear();
        return;
      }
      auto keys = noise::deriveKeys(p->hs);
      auto kp = std::make_shared<Keypair>();
      kp->send.setKey(keys->send);
      kp->recv.setKey(keys->recv);
      kp->localIndex = index;
      kp->remoteIndex = keys->remoteIndex;
      kp->initiator = false;
      kp->created = n;
      setIndexKeypair(index, kp);
      retire(*this, p->next);
      retire(*this, p->prev);
      // The responder's keypair goes to next, not cur, and deliverInbound promotes it only when a
      // transport packet from the peer arrives under it. Any older unconfirmed next, and prev, are
      // retired.
      p->next = kp;
      p->sentLastMinuteHandshake = false;
      // A valid initiation also moves the endpoint to its source.
      if (m.src && (!p->endpoint || !p->endpoint->sameAs(*m.src))) p->endpoint = m.src;
      p->cookies.addMacs(resp, n);
      timersTraversalLocked(*p);
      timersAnyReceivedLocked(*p);
      timersSessionDerivedLocked(*p);
      timersAnySentLocked(*p);
    }
    p->rxBytes += msg.size();
    vlog("received handshake initiation from peer {}, sending response", shortKey(p->remoteStatic));
    sendRaw(p, resp, sizeof resp);
    return;
  }
  if (kind == noise::MessageKind::kResponse) {
    // A response names our initiation's index at offset 8, and only an index with no keypair can
    // be in a handshake.
    uint32_t receiver = noise::loadLE32(m.data + 8);
    std::shared_ptr<Peer> p;
    {
      std::shared_lock l(idxMu);
      auto it = idx.find(receiver);
      if (it != idx.end() && !it->second.kp) p = it->second.peer;
    }
    if (!p) {
      drops.badHandshake++;
      return;
    }
    {
      std::lock_guard l(p->mu);
      if (!p->removed && receiver == p->abandonedIndex) {
        // The answer to our initiation that crossed the peer's: both sides
        // answered and both dropped the answer. The larger key starts again
        // at once; the other side waits for that, but not for five seconds.
        dropIndex(receiver);
        p->abandonedIndex = 0;
        // The deadline set below goes through fireTimers, which sees crossed and sends a new
        // initiation; clearing haveSentHandshake lets it past the kRekeyTimeout limit.
        bool first = std::memcmp(id.pub.data(), p->remoteStatic.data(), id.pub.size()) > 0;
        p->haveSentHandshake = false;
        p->crossed = true;
        p->retransmitHandshake = n + (first ? std::chrono::nanoseconds(kCrossedRestart) : kCrossedFallback);
        drops.badHandshake++;
        vlog("handshake initiations with peer {} crossed", shortKey(p->remoteStatic));
        return;
      }
      // The response must answer the handshake this peer still has open, and consumeResponse must
      // accept it.
      if (p->removed || p->hs.localIndex != receiver || !noise::consumeResponse(id, p->hs, m.data)) {
        drops.badHandshake++;
        return;
      }
      auto keys = noise::deriveKeys(p->hs);
      auto kp = std::make_shared<Keypair>();
      kp->send.setKey(keys->send);
      kp->recv.setKey(keys->recv);
      kp->localIndex = keys->localIndex;
      kp->remoteIndex = keys->remoteIndex;
      kp->initiator = true;
      kp->created = n;
      setIndexKeypair(kp->localIndex, kp);
      // The initiator uses its keys at once. An unconfirmed next, from an initiation answered
      // meanwhile, becomes prev and cur is retired; otherwise cur becomes prev.
      if (p->next) {
        retire(*this, p->prev);
        p->prev = std::move(p->next);
        retire(*this, p->cur);
      } else {
        retire(*this, p->prev);
        p->prev = std::move(p->cur);
      }
      p->cur = kp;
      p->next.reset();
      p->sentLastMinuteHandshake = false;
      if (m.src && (!p->endpoint || !p->endpoint->sameAs(*m.src))) p->endpoint = m.src;
      timersTraversalLocked(*p);
      timersAnyReceivedLocked(*p);
      timersSessionDerivedLocked(*p);
      timersHandshakeCompleteLocked(*p);
    }
    p->rxBytes += msg.size();
    vlog("received handshake response from peer {}", shortKey(p->remoteStatic));
    // The keepalive confirms the new keys to the responder, whose next becomes cur on receiving
    // it, and it sends any packets staged while waiting.
    sendKeepalive(p);
    return;
  }
  // Reached only by a message of another kind.
  drops.invalidMessage++;
}

}  // namespace merivane::wg
