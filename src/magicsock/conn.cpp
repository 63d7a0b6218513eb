/*
 * Runs a WireGuard-style engine's UDP traffic over one IPv4 socket. It opens and closes that
 * socket, parses endpoint text into address or peer endpoints, and sends each outgoing batch to a
 * peer in one of four ways: directly, through a relay hook, by spraying the peer's coordinated
 * endpoints, or by holding it until a way opens. The receive functions split incoming datagrams
 * into STUN replies, discovery messages, relay frames and engine packets; discovery pings, pongs
 * and call-me messages build each peer's candidate addresses and choose its best direct path. A
 * housekeeping thread per socket wakes every second, or sooner on a kick, to run STUN rounds,
 * publish endpoints and tick, which pings peers, sends call-me messages and starts port probes on
 * background threads. Shared state is guarded by mu_, while network writes and agent callbacks
 * happen after it is released, the callbacks on a single notifier thread.
 */
#include "magicsock/conn.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "base/perthread.h"
#include "base/text.h"
#include "magicsock/natclass.h"
#include "magicsock/stunclient.h"
#include "platform/udp4.h"
#include "stun/stun.h"

namespace merivane::magicsock {
namespace {

// Requested send and receive buffer size for the socket: 4 << 20 is 4,194,304 bytes.
constexpr int kSocketBuffer = 4 << 20;

// Both fields arrive in network byte order and are converted before building the IPPort.
IPPort fromSockaddr(const sockaddr_in& sa) { return IPPort(IPAddr::from4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)); }

// Only IPv4 destinations can be reached from the IPv4 socket.
bool toSockaddr(const IPPort& a, sockaddr_in& sa) {
  // unmap turns an IPv4-mapped IPv6 address into plain IPv4, so such destinations still go out;
  // any other IPv6 address makes the caller report a send error.
  IPAddr ip = a.addr().unmap();
  if (!ip.is4()) return false;
  sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port());
  sa.sin_addr.s_addr = htonl(ip.as4Uint());
  return true;
}

// Used to test priv_ and prevPriv_ before sealing, deriving disco keys or opening sealed messages.
bool allZero(const PrivateKeyBytes& k) {
  return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
}

// Rounds to the nearest multiple of unit, halves away from zero: with a 1000ns unit, 1499ns gives
// (1499+500)/1000 = 1, so 1000ns; 1500ns gives 2000ns; -1500ns gives (-1500-500)/1000 = -2, so
// -2000ns. unit must not be zero.
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  auto q = (d.count() + (d.count() >= 0 ? unit.count() / 2 : -unit.count() / 2)) / unit.count();
  return std::chrono::nanoseconds(q * unit.count());
}

// RTTs are printed to the microsecond, so 1234567ns is formatted as 1235us.
std::string rttText(std::chrono::nanoseconds d) { return base::formatDuration(roundTo(d, 1us)); }

// Writes every buffer as one datagram to one destination; the first error.
base::Status writeBatch(int fd, std::span<const std::span<const uint8_t>> bufs, const sockaddr_in& to) {
  return platform::udp4::sendBatch(fd, bufs, to);
}

// writeBatch through the test filter: each datagram the filter lets pass.
base::Status writeFiltered(const std::function<bool(std::span<const uint8_t>, const IPPort&)>& filter, int fd,
                           std::span<const std::span<const uint8_t>> bufs, const IPPort& dst, const sockaddr_in& to) {
  // Datagrams the filter rejects are dropped without an error; when every one is rejected an empty
  // list still reaches writeBatch.
  std::vector<std::span<const uint8_t>> pass;
  for (const auto& b : bufs)
    if (filter(b, dst)) pass.push_back(b);
  return writeBatch(fd, pass, to);
}

}  // namespace

// Only this destructor closes the descriptor, once the last holder lets go: the Conn, the
// housekeeping and tunnel threads, or a receive function. close() only shuts the socket down.
Conn::Socket::~Socket() {
  if (fd >= 0) platform::udp4::close(fd);
}

// closed is set under m so that housekeeping's wait predicate sees it. Every waiter is then woken,
// the tunnel frame queue that tunnelReceiver pops from is closed, and ctx is cancelled.
void Conn::Socket::signalClose() {
  {
    std::lock_guard l(m);
    closed = true;
  }
  cv.notify_all();
  tunIn.close();
  ctx.cancel();
}

// A single thread that runs the agent's callbacks one after another, so that
// they never run under the Conn lock, never hold up the receive path or the
// housekeeping loop, and arrive in the order they were raised. Callbacks
// still queued when the Conn goes away are dropped.
class Conn::Notifier {
 public:
  // The worker starts in the constructor; t_ is declared last, so the mutex, condition variable
  // and queue it uses are built before it runs.
  Notifier() : t_([this] { run(); }) {}
  // Queued callbacks are discarded, but one already running finishes, because join waits for it.
  // When the last reference goes inside a callback, the destructor runs on the worker itself;
  // joining would then deadlock, so the thread is detached.
  ~Notifier() {
    {
      std::lock_guard l(m_);
      stop_ = true;
      q_.clear();
    }
    cv_.notify_all();
    if (t_.get_id() == std::this_thread::get_id())
      t_.detach();
    else
      t_.join();
  }
  // Posts after stop are ignored; otherwise each callback runs once, in posting order.
  void post(std::function<void()> fn) {
    {
      std::lock_guard l(m_);
      if (stop_) return;
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  // The lock is released around fn, so other threads and fn itself can post without blocking.
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !q_.empty(); });
      // Stop is checked before the queue, so pending callbacks never run once stop is set.
      if (stop_) return;
      auto fn = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread t_;
};

// One outgoing discovery message, sealed after the lock is released.
struct Conn::Out {
  proto::Disco d;
  // Which forms to send, as outFraming chose them: sealed (timed or not) and/or plain.
  Framing f;
  // The peer's disco key, used only when f.sealed is set.
  DiscoKeyBytes key{};
  IPPort to;             // direct destination
  bool viaRelay = false; // to `peer` through the relay
  Key peer;
  // Passed with peer to sendRelay when viaRelay is set.
  IPPort peerHome;
};

// Copies the coordination fields one to one into the form SetPeers takes.
PeerInfo peerInfoFrom(const proto::Peer& p) {
  PeerInfo i;
  i.ID = p.device_id;
  i.Key = p.node_key;
  i.Endpoints = p.endpoints;
  i.HomeRelay = p.home_relay;
  i.Sealed = p.sealed_disco;
  i.Timed = p.disco_time;
  i.SeenIP = p.seen_ip;
  return i;
}

// opts_ is initialised first in the member list, so the lambdas below may read opts_ through this.
Conn::Conn(Options opts) : opts_(std::move(opts)) {
  logf_ = opts_.Logf;
  clock_ = opts_.Clock ? opts_.Clock : std::make_shared<wg::SystemClock>();
  priv_ = opts_.Private;
  // The notifier must exist before the STUN client, whose endpoint callback posts to it.
  notifier_ = std::make_unique<Notifier>();
  // The STUN side: rounds go out on this socket, endpoint changes reach the
  // agent through the notifier.
  StunClient::Env env;
  // Every hook captures this, so the STUN client reaches the socket, port and relay list only
  // through Conn's own locked accessors.
  env.send = [this](std::span<const uint8_t> b, const IPPort& to) { return writeTo(b, to); };
  env.localPort = [this] { return localPort(); };
  env.relays = [this] { return relayList(); };
  env.onEndpoints = [this](const std::vector<std::string>& eps) {
    if (auto cb = opts_.OnEndpoints) notify([cb, eps] { cb(eps); });
  };
  env.clock = clock_;
  env.logf = logf_;
  env.noRelay = opts_.NoRelay;
  stun_ = std::make_shared<StunClient>(std::move(env));
  installBuiltinRelay();
}

// The order matters. close stops the socket threads, joinBackground waits for sprays and probes
// that still use this, and the notifier goes last, so callbacks queued in the meantime are dropped
// instead of running on a destroyed Conn.
Conn::~Conn() {
  (void)close();
  joinBackground();
  notifier_.reset();
}

void Conn::notify(std::function<void()> fn) { notifier_->post(std::move(fn)); }

// Once SetSelf has stored a key it replaces opts_.Self; the atomic load lets callers read it with
// or without mu_ held.
Key Conn::selfKey() const {
  auto k = selfKey_.load();
  return k ? *k : opts_.Self;
}

// Returns 0 when no socket is open.
uint16_t Conn::localPort() {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard l(mu_);
    s = pc_;
  }
  if (!s) return 0;
  return platform::udp4::localPort(s->fd);
}

// The socket is created and bound outside mu_. Only installing it, and starting its threads,
// happens under the lock.
base::Result<wg::OpenResult> Conn::open(uint16_t port) {
  SocketOption opt;
  {
    std::lock_guard l(mu_);
    // Fails early when a socket is already open; the same check is repeated at install time.
    if (pc_) return base::fail(wg::errBindOpen());
    opt = sockOpt_;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!opts_.BindIP.empty()) {
    auto ip = proto::parseIPAddr(opts_.BindIP);
    // BindIP must be IPv4 or IPv4-mapped; when it is empty the address stays zeroed in the
    // sockaddr.
    if (!ip || !ip->unmap().is4()) return base::failf("listen on {}: not an IPv4 address", base::quote(opts_.BindIP));
    sa.sin_addr.s_addr = htonl(ip->unmap().as4Uint());
  }
  auto s = std::make_shared<Socket>();
  namespace udp4 = platform::udp4;
  s->fd = udp4::open();
  if (s->fd < 0) return base::fail(udp4::error("socket", udp4::lastError()));
  sa.sin_port = htons(port);
  if (!udp4::bind(s->fd, sa)) {
    base::Error err = udp4::error(fmt::format("listen udp4 {}", fromSockaddr(sa).string()), udp4::lastError());
    // A busy requested port falls back to a kernel-chosen port. A failed bind with port 0 is
    // returned as the error.
    if (port == 0) return base::fail(err);
    logf_("magicsock: port {} busy ({}), using a random port", port, err);
    sa.sin_port = 0;
    if (!udp4::bind(s->fd, sa))
      return base::fail(udp4::error(fmt::format("listen udp4 {}", fromSockaddr(sa).string()), udp4::lastError()));
  }
  udp4::setBuffers(s->fd, kSocketBuffer);
  if (opt) {
    // A failing socket option is only logged; the socket is still used.
    if (auto st = opt(s->fd); !st) logf_("magicsock: socket option: {}", st.error());
  }
  {
    std::lock_guard l(mu_);
    // Another open may have won while the lock was free. Returning here drops s, whose destructor
    // closes this descriptor.
    if (pc_) return base::fail(wg::errBindOpen());
    pc_ = s;
    openedAt_ = now();
    // Each thread holds its own reference to s, so the socket outlives pc_ until both threads
    // exit.
    housekeeping_ = std::thread([this, s] { housekeeping(s); });
    if (opts_.Tunnel) tunnelLoop_ = std::thread([this, s] { tunnelLoop(s); });
  }
  wg::OpenResult r;
  // The UDP receiver comes first and the tunnel receiver second; the tunnel receiver is returned
  // even without opts_.Tunnel.
  r.receivers.push_back(udpReceiver(s));
  r.receivers.push_back(tunnelReceiver(s));
  // Read from the bound socket, so after the busy-port fallback it reports the kernel-chosen port.
  r.port = localPort();
  return r;
}

base::Status Conn::close() {
  std::shared_ptr<Socket> s;
  std::thread hk, tl;
  {
    // Moving pc_ and the thread handles out under mu_ means a second or concurrent close finds
    // nothing and returns at once.
    std::lock_guard l(mu_);
    s = std::move(pc_);
    hk = std::move(housekeeping_);
    tl = std::move(tunnelLoop_);
  }
  if (!s) return {};
  s->signalClose();
  // Wakes receive calls blocked on the socket; the descriptor closes when
  // the last of them lets go of it.
  platform::udp4::shutdown(s->fd);
  // If close runs on the housekeeping or tunnel thread itself, joining would deadlock, so that
  // thread is detached instead.
  for (std::thread* t : {&hk, &tl}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
  // The tunnel goes with the socket; closing its stream ends its reader.
  std::shared_ptr<tunnelConn> tc;
  {
    // The tunnel is detached from the Conn under mu_, and its stream is closed outside the lock.
    std::lock_guard l(mu_);
    tc = std::move(tun_);
  }
  if (tc) (void)tc->rwc->close();
  // Background sprays and probes are waited for before held packets are discarded.
  joinBackground();
  {
    std::lock_guard l(mu_);
    // Every peer's held packets are discarded; the peers themselves and their paths stay.
    for (auto& [k, p] : peers_) p->held.clear();
  }
  return {};
}

// Two forms are accepted. "pk:" followed by exactly 64 hex digits, in either case, decodes to the
// 32-byte peer key. Anything else must parse as address:port, and the address is unmapped so it
// compares equal to the plain IPv4 form used by byAddr_ and the receive cache.
base::Result<wg::EndpointPtr> Conn::parseEndpoint(std::string_view text) {
  if (text.starts_with("pk:")) {
    std::string_view hex = text.substr(3);
    bool ok = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
              });
    auto bytes = ok ? base::hexDecode(hex) : std::nullopt;
    if (!bytes || bytes->size() != Key::kSize) return base::failf("bad peer endpoint {}", base::quote(text));
    return std::make_shared<PeerEndpoint>(Key(std::span<const uint8_t, 32>(bytes->data(), 32)));
  }
  auto a = proto::parseIPPort(text);
  if (!a) return base::fail(a.error());
  return std::make_shared<AddrEndpoint>(IPPort(a->addr().unmap(), a->port()));
}

// Address endpoints go straight out on the socket. Peer endpoints get their way chosen and their
// targets copied under mu_, and the writes happen after the lock is released.
base::Status Conn::send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) {
  if (auto* a = dynamic_cast<const AddrEndpoint*>(&ep)) {
    std::shared_ptr<Socket> s;
    {
      std::lock_guard l(mu_);
      s = pc_;
    }
    if (!s) return base::fail(wg::errClosed());
    sockaddr_in to;
    if (!toSockaddr(a->addr, to)) return base::failf("send to {}: not an IPv4 address", a->addr.string());
    if (opts_.SendFilterForTests) return writeFiltered(opts_.SendFilterForTests, s->fd, bufs, a->addr, to);
    return writeBatch(s->fd, bufs, to);
  }
  auto* pe = dynamic_cast<const PeerEndpoint*>(&ep);
  if (!pe) return base::fail(wg::errWrongEndpoint());

  Way way;
  std::shared_ptr<Socket> s;
  std::shared_ptr<RelayHook> relay;
  IPPort direct, peerHome;
  struct SprayTag;
  // A per-thread vector holds the spray targets, so repeated sends on the same thread reuse its
  // storage. The span passed to sendOn is used only on this thread.
  auto& spray = base::perThread<std::vector<IPPort>, SprayTag>();
  {
    std::lock_guard l(mu_);
    s = pc_;
    if (!s) return base::fail(wg::errClosed());
    auto it = peers_.find(pe->key);
    if (it == peers_.end()) return base::failf("unknown peer {}", pe->key.shortString());
    peerState& p = *it->second;
    Mono t = now();
    way = wayLocked(p, t);
    switch (way) {
      case Way::direct:
        direct = p.bestAddr;
        break;
      case Way::relay:
        relay = relay_;
        peerHome = p.home;
        break;
      case Way::spray:
        spray.assign(p.coordEps.begin(), p.coordEps.end());
        break;
      case Way::hold:
        // Held frames are copied, and the send reports success even though nothing has gone out
        // yet.
        holdLocked(p, bufs, t);
        return {};
    }
  }
  return sendOn(s, relay, pe->key, way, direct, peerHome, spray, bufs);
}

// The order of preference is: a fresh direct path unless ForceRelay; then the relay, but only once
// it is ready; then spraying coordinated endpoints; otherwise hold. With a usable but
// unacknowledged relay the result is hold even when coordinated endpoints exist, and ForceRelay
// with no usable relay also gives hold.
Conn::Way Conn::wayLocked(const peerState& p, Mono t) const {
  if (!opts_.ForceRelay && p.fresh(t)) return Way::direct;
  // Frames sent to a relay that does not know us yet are lost: they wait
  // for its acknowledgement.
  if (relayUsableLocked()) return relayReadyLocked() ? Way::relay : Way::hold;
  if (!opts_.ForceRelay && !p.coordEps.empty()) return Way::spray;
  return Way::hold;
}

// Runs without mu_, on values copied under it. A direct send returns its write error. A relay send
// stops at the first failing frame. A spray skips non-IPv4 targets, ignores write errors and
// reports success.
base::Status Conn::sendOn(const std::shared_ptr<Socket>& s, const std::shared_ptr<RelayHook>& relay, const Key& peer,
                          Way way, const IPPort& direct, const IPPort& peerHome, std::span<const IPPort> spray,
                          std::span<const std::span<const uint8_t>> bufs) {
  switch (way) {
    case Way::direct: {
      sockaddr_in to;
      if (!toSockaddr(direct, to)) return base::failf("send to {}: not an IPv4 address", direct.string());
      if (opts_.SendFilterForTests) return writeFiltered(opts_.SendFilterForTests, s->fd, bufs, direct, to);
      return writeBatch(s->fd, bufs, to);
    }
    case Way::relay:
      for (const auto& b : bufs) {
        if (auto st = relay->sendRelay(b, peer, peerHome); !st) return st;
      }
      return {};
    case Way::spray:
      for (const auto& a : spray) {
        sockaddr_in to;
        if (!toSockaddr(a, to)) continue;
        if (opts_.SendFilterForTests)
          (void)writeFiltered(opts_.SendFilterForTests, s->fd, bufs, a, to);
        else
          (void)writeBatch(s->fd, bufs, to);
      }
      return {};
    case Way::hold:
      return {};
  }
  return {};
}

void Conn::holdLocked(peerState& p, std::span<const std::span<const uint8_t>> bufs, Mono t) {
  // first records whether the queue was empty before this call, so only the batch that starts a
  // queue kicks housekeeping. At most kHeldPackets are kept per peer: once full, each new buffer
  // evicts the oldest. Each entry is stamped with t so flushHeld can expire it after kHeldLife.
  bool first = p.held.empty();
  for (const auto& b : bufs) {
    if (p.held.size() >= kHeldPackets) p.held.pop_front();
    p.held.push_back({std::vector<uint8_t>(b.begin(), b.end()), t});
  }
  // The way may only need a tick (a hello to the home relay, pings).
  if (first) kickLocked();
}

// Expires held packets older than kHeldLife. For each peer whose way is no longer hold, it moves
// the queue out and then sends it with sendOn, in held order, after the lock is released.
void Conn::flushHeld() {
  struct Out {
    Key peer;
    Way way;
    IPPort direct, peerHome;
    std::vector<IPPort> spray;
    std::deque<peerState::Held> held;
  };
  std::vector<Out> outs;
  std::shared_ptr<Socket> s;
  std::shared_ptr<RelayHook> relay;
  {
    std::lock_guard l(mu_);
    s = pc_;
    if (!s) return;
    relay = relay_;
    Mono t = now();
    for (auto& [k, pp] : peers_) {
      peerState& p = *pp;
      while (!p.held.empty() && t - p.held.front().at > kHeldLife) p.held.pop_front();
      if (p.held.empty()) continue;
      Way way = wayLocked(p, t);
      if (way == Way::hold) continue;
      // p.held is moved into the Out, and the clear that follows puts the moved-from deque back
      // into a known empty state.
      Out o{k, way, p.bestAddr, p.home, {}, std::move(p.held)};
      p.held.clear();
      if (way == Way::spray) o.spray = p.coordEps;
      outs.push_back(std::move(o));
    }
  }
  for (auto& o : outs) {
    std::vector<std::span<const uint8_t>> bufs;
    for (const auto& h : o.held) bufs.emplace_back(h.b);
    (void)sendOn(s, relay, o.peer, o.way, o.direct, o.peerHome, o.spray, bufs);
  }
}

// kick is set under the socket's own mutex so that housekeeping's wait predicate sees it and wakes
// before its one-second timeout. Callers hold mu_, so the lock order is mu_ then pc_->m.
void Conn::kickLocked() {
  if (!pc_) return;
  {
    std::lock_guard l(pc_->m);
    pc_->kick = true;
  }
  pc_->cv.notify_all();
}

// All three must hold: a valid home relay address, relaying not disabled, and a relay hook
// installed.
bool Conn::relayUsableLocked() const { return relayAddr_.isValid() && !opts_.NoRelay && relay_ != nullptr; }

// With the built-in relay, frames may go only after the home relay has acknowledged us. If the
// tunnel points at the home relay, the tunnel's ack counts; otherwise the UDP ack does. A default
// Mono means no ack yet.
bool Conn::relayReadyLocked() const {
  if (!builtinRelay_) return true;  // another relay side knows for itself
  if (tun_ && tun_->relay == relayAddr_) return tunAck_ != Mono{};
  return relayAck_ != Mono{};
}

wg::ReceiveFunc Conn::udpReceiver(std::shared_ptr<Socket> s) {
  // The last source seen and what it maps to, valid while gen_ is unchanged.
  struct Cache {
    IPPort src;
    uint64_t gen = 0;
    bool relay = false;
    wg::EndpointPtr ep;
  };
  auto cache = std::make_shared<Cache>();
  return [this, s, cache](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                          std::span<wg::EndpointPtr> eps) -> base::Result<size_t> {
    // At most kBatch datagrams per call, further bounded by the smallest of the three output
    // spans.
    size_t n = std::min({bufs.size(), sizes.size(), eps.size(), kBatch});
    if (n == 0) return size_t(0);
    sockaddr_in from[kBatch];
    size_t lens[kBatch];
    auto lookup = [&](const IPPort& src) {
      // Fast path without mu_: same source as last time and gen_ unchanged since that lookup.
      if (cache->ep && cache->src == src && cache->gen == gen_.load(std::memory_order_acquire)) return;
      std::lock_guard l(mu_);
      cache->gen = gen_.load(std::memory_order_acquire);
      cache->src = src;
      // A source counts as a relay if it is the home relay or any listed relay.
      cache->relay = src == relayAddr_ || std::find(relays_.begin(), relays_.end(), src) != relays_.end();
      auto it = byAddr_.find(src);
      auto pit = it == byAddr_.end() ? peers_.end() : peers_.find(it->second);
      if (pit != peers_.end())
        cache->ep = pit->second->ep;
      else
        cache->ep = std::make_shared<AddrEndpoint>(src);
    };
    for (;;) {
      // closed is checked before and after the blocking receive, because shutdown in close wakes
      // the receive and that wake-up must be reported as closed rather than as data or an error.
      if (s->closed) return base::fail(wg::errClosed());
      auto rr = platform::udp4::recvBatch(s->fd, bufs.first(n), std::span<size_t>(lens, n),
                                          std::span<sockaddr_in>(from, n));
      if (s->closed) return base::fail(wg::errClosed());
      if (!rr) return base::fail(rr.error());
      size_t r = *rr;
      // DropUDPForTests discards the whole batch and keeps reading.
      if (opts_.DropUDPForTests) continue;
      size_t got = 0;
      // Payloads kept for the engine are packed down into slots 0 to got-1. For example, [STUN,
      // packet, packet] moves the packets from slots 1 and 2 to slots 0 and 1 and returns 2.
      for (size_t i = 0; i < r; ++i) {
        if (from[i].sin_family != AF_INET) continue;
        IPPort src = fromSockaddr(from[i]);
        std::span<const uint8_t> d(bufs[i].data(), lens[i]);
        lookup(src);
        // From a relay, STUN replies go to the STUN hook and everything else is treated as a relay
        // frame.
        if (cache->relay) {
          if (stun::Is(d)) {
            if (auto h = std::atomic_load(&stun_)) h->handleSTUN(d, src);
            continue;
          }
          // deliverRelayed writes into bufs[got], which may be the very buffer holding the frame;
          // it copies with memmove.
          if (deliverRelayed(d, src, false, bufs[got], sizes[got], eps[got])) ++got;
          continue;
        }
        if (stun::Is(d)) {
          if (auto h = std::atomic_load(&stun_)) h->handleSTUN(d, src);
          continue;
        }
        if (proto::IsDisco(d) || proto::IsSealedDisco(d)) {
          handleDisco(d, src, false);
          continue;
        }
        // Nothing to move when the slot is already in place; memmove tolerates the buffers
        // overlapping.
        if (got != i) std::memmove(bufs[got].data(), d.data(), d.size());
        sizes[got] = d.size();
        eps[got] = cache->ep;
        ++got;
      }
      // A batch with nothing for the engine is never returned as zero; the loop reads again.
      if (got > 0) return got;
    }
  };
}

// A relay frame that arrived over UDP from the home relay or through the
// tunnel: discovery payloads go to discovery handling; a WireGuard payload
// from a known peer is copied into buf for the engine (true).
bool Conn::deliverRelayed(std::span<const uint8_t> frame, const IPPort& from, bool viaTunnel,
                          std::span<uint8_t> buf, size_t& size, wg::EndpointPtr& ep) {
  std::shared_ptr<RelayHook> h;
  {
    std::lock_guard l(mu_);
    h = relay_;
  }
  if (!h) return false;
  auto del = h->relayFrame(frame, from, viaTunnel);
  if (!del) return false;
  if (proto::IsDisco(del->payload) || proto::IsSealedDisco(del->payload)) {
    // Relayed discovery has no source address. handleDisco drops pings and pongs that came via the
    // relay, so only call-me messages take effect this way.
    handleDisco(del->payload, IPPort(), true);
    return false;
  }
  wg::EndpointPtr peerEp;
  {
    std::lock_guard l(mu_);
    auto it = peers_.find(del->peer);
    if (it != peers_.end()) peerEp = it->second->ep;
  }
  // Frames from peers not in peers_ are dropped.
  if (!peerEp) return false;
  // A payload longer than buf is cut to buf.size().
  size_t len = std::min(del->payload.size(), buf.size());
  std::memmove(buf.data(), del->payload.data(), len);
  size = len;
  ep = std::move(peerEp);
  return true;
}

// Delivers one frame per call, into slot 0. Frames that deliverRelayed consumes or drops are
// skipped and the next one is awaited. An ended queue or a closed socket returns errClosed.
wg::ReceiveFunc Conn::tunnelReceiver(std::shared_ptr<Socket> s) {
  return [this, s](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                   std::span<wg::EndpointPtr> eps) -> base::Result<size_t> {
    if (bufs.empty() || sizes.empty() || eps.empty()) return size_t(0);
    for (;;) {
      auto f = s->tunIn.pop();
      if (!f || s->closed) return base::fail(wg::errClosed());
      if (deliverRelayed(f->b, f->from, true, bufs[0], sizes[0], eps[0])) return size_t(1);
    }
  };
}

// Copies the frame onto the open socket's tunnel queue for tunnelReceiver. Returns false without a
// socket, or when push returns false.
bool Conn::queueTunnelFrame(const IPPort& relay, std::span<const uint8_t> frame) {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard l(mu_);
    s = pc_;
  }
  if (!s) return false;
  return s->tunIn.push(TunFrame{relay, std::vector<uint8_t>(frame.begin(), frame.end())});
}

// The single-datagram path used by STUN and discovery. When sendAllowed refuses, success is
// returned without sending.
base::Status Conn::writeTo(std::span<const uint8_t> b, const IPPort& to) {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard l(mu_);
    s = pc_;
  }
  if (!s) return base::fail(wg::errClosed());
  sockaddr_in sa;
  if (!toSockaddr(to, sa)) return base::failf("send to {}: not an IPv4 address", to.string());
  if (!sendAllowed(b, to)) return {};
  std::span<const uint8_t> one[1] = {b};
  return writeBatch(s->fd, one, sa);
}

// Wakes every second, or on a kick, and returns only once closed. A STUN round runs when more than
// 20s have passed since the last one, a publish after more than 5s, and tick on every wake. A kick
// 0.3s after a round ticks again but waits out the 20s before the next round.
void Conn::housekeeping(std::shared_ptr<Socket> s) {
  std::optional<Mono> lastStun, lastPublish;
  for (;;) {
    {
      std::unique_lock l(s->m);
      // wait_for returns the predicate's value, so a plain timeout also falls through to the work
      // below. kick is cleared so the next wait blocks again.
      if (s->cv.wait_for(l, 1s, [&] { return s->closed.load() || s->kick; }) && s->closed) return;
      s->kick = false;
    }
    Mono t = now();
    auto stun = std::atomic_load(&stun_);
    if (stun) {
      if (!lastStun || t - *lastStun > 20s) {
        lastStun = t;
        stun->round();
      }
      if (!lastPublish || t - *lastPublish > 5s) {
        lastPublish = t;
        stun->publish();
      }
    }
    tick();
  }
}

// An external hook replaces the relay and clears builtinRelay_, after which relayReadyLocked no
// longer waits for acknowledgements.
void Conn::setRelayHook(std::shared_ptr<RelayHook> h) {
  std::lock_guard l(mu_);
  relay_ = std::move(h);
  builtinRelay_ = false;
}

std::vector<uint8_t> Conn::relayTicket() {
  std::lock_guard l(mu_);
  return relayTicket_;
}

// Readers load stun_ atomically without mu_, so the hook can be swapped while receives run.
void Conn::setStunHook(std::shared_ptr<StunHook> h) { std::atomic_store(&stun_, std::move(h)); }

// bumpLocked follows because udpReceiver's per-source cache records whether each source is a
// relay.
void Conn::setRelayState(const IPPort& home, std::vector<IPPort> relays) {
  std::lock_guard l(mu_);
  relayAddr_ = home;
  relays_ = std::move(relays);
  rebuildProbesLocked();
  bumpLocked();
}

std::vector<IPPort> Conn::relayList() {
  std::lock_guard l(mu_);
  return relays_;
}

std::vector<std::string> Conn::Endpoints() {
  auto h = std::atomic_load(&stun_);
  return h ? h->endpoints() : std::vector<std::string>{};
}

std::string Conn::NATType() {
  auto h = std::atomic_load(&stun_);
  return h ? h->natType() : std::string();
}

std::string Conn::HomeRelay() {
  std::lock_guard l(mu_);
  return relayAddr_.isValid() ? relayAddr_.string() : std::string();
}

// Stored for later opens and for probe sockets, and applied at once to an open socket; its result
// is returned only in that case.
base::Status Conn::SetSocketOption(SocketOption fn) {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard l(mu_);
    sockOpt_ = fn;
    s = pc_;
  }
  if (s && fn) return fn(s->fd);
  return {};
}

// Records a in the peer and maps it back to the peer in byAddr_. A new mapping, or one taken over
// from another peer, calls bumpLocked. Returns false when the peer's addCandidate refuses the
// address.
bool Conn::addCandidateLocked(peerState& p, const IPPort& a, Mono t) {
  if (!p.addCandidate(a, t)) return false;
  auto [it, inserted] = byAddr_.try_emplace(a, p.key);
  if (inserted || it->second != p.key) {
    it->second = p.key;
    bumpLocked();
  }
  return true;
}

// Replaces the peer set. New keys get fresh state, listed keys are updated, and unlisted keys are
// removed together with their address mappings. Disco keys are then derived, a new peer kicks
// housekeeping, and held packets are flushed.
void Conn::SetPeers(const std::vector<PeerInfo>& list) {
  bool added = false;
  {
    std::lock_guard l(mu_);
    Mono t = now();
    std::unordered_map<Key, bool> wanted;
    // wanted is filled first so the key-rotation search below skips entries that remain in the
    // list.
    for (const auto& pi : list) wanted[pi.Key] = true;
    for (const auto& pi : list) {
      auto& slot = peers_[pi.Key];
      if (!slot) {
        added = true;
        slot = std::make_unique<peerState>();
        slot->key = pi.Key;
        slot->ep = std::make_shared<PeerEndpoint>(pi.Key);
        if (!pi.ID.empty()) {
          // The peer may have rotated its key: carry its paths over.
          for (auto& [k, old] : peers_) {
            // An unlisted entry with the same ID is taken as the same device under a new key, and
            // only the first match is used. That old entry is then removed by the loop below,
            // since it is not wanted.
            if (k == pi.Key || !old || old->id != pi.ID || wanted.contains(k)) continue;
            slot->bestAddr = old->bestAddr;
            slot->bestAt = old->bestAt;
            slot->rtt = old->rtt;
            slot->sealedSeen = old->sealedSeen;
            slot->timedSeen = old->timedSeen;
            slot->timedAt = old->timedAt;
            for (const auto& [a, when] : old->candidates) {
              slot->candidates[a] = when;
              byAddr_[a] = pi.Key;
            }
            bumpLocked();
            break;
          }
        }
      }
      peerState& p = *slot;
      p.id = pi.ID;
      // When the map stops marking the peer as sealing or timing, the matching seen flag is reset
      // too, so unsealed or untimed messages from it are accepted again.
      if (p.sealedMap && !pi.Sealed) p.sealedSeen = false;
      if (p.timedMap && !pi.Timed) p.timedSeen = false;
      p.sealedMap = pi.Sealed;
      p.timedMap = pi.Timed;
      auto seen = proto::parseIPAddr(pi.SeenIP);
      p.seenIP = seen ? seen->unmap() : IPAddr();
      // The home relay is reset on every update, and only an IPv4 literal sets it again.
      p.home = IPPort();
      if (!pi.HomeRelay.empty()) {
        auto h = proto::parseIPPort(pi.HomeRelay);
        if (h && h->addr().unmap().is4()) p.home = IPPort(h->addr().unmap(), h->port());
        // Host names are resolved by the relay side; a text that is not an
        // address leaves the peer without a home relay.
      }
      p.coordEps.clear();
      for (const auto& e : pi.Endpoints) {
        auto a = proto::parseIPPort(e);
        if (!a) continue;
        IPPort ap(a->addr().unmap(), a->port());
        p.coordEps.push_back(ap);
        addCandidateLocked(p, ap, t);
      }
      // Clearing lastPingAll lets the next tick ping this peer's candidates at once.
      p.lastPingAll = Mono{};
    }
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      for (const auto& [a, when] : it->second->candidates) {
        auto b = byAddr_.find(a);
        // Only mappings still pointing at the removed peer are erased; addresses since claimed by
        // another peer keep their owner.
        if (b != byAddr_.end() && b->second == it->first) byAddr_.erase(b);
      }
      it = peers_.erase(it);
      bumpLocked();
    }
  }
  fillDiscoKeys();
  if (added) {
    // A new peer is pinged (and asked to call back) at once, once its disco
    // key is in place: a first ping without it would go unsealed only.
    std::lock_guard l(mu_);
    kickLocked();
  }
  // New coordinated endpoints or candidates may give held packets a way out.
  flushHeld();
}

// Keeps the old private key usable until kPrevKeyGrace has passed, so sealed messages from peers
// still on the old key can be opened. Each peer's disco key moves to prevDiscoKey and is
// re-derived. Bumping keyGen_ makes derivations already in flight discard their result.
void Conn::SetSelf(const Key& pub, const PrivateKeyBytes& priv) {
  {
    std::lock_guard l(mu_);
    selfKey_.store(std::make_shared<const Key>(pub));
    prevPriv_ = priv_;
    prevPrivUntil_ = now() + kPrevKeyGrace;
    priv_ = priv;
    ++keyGen_;
    relayHello_ = Mono{};  // the home relay hears the new key at the next tick
    for (auto& [k, p] : peers_) {
      p->prevDiscoKey = p->discoKey;
      p->discoKey.reset();
    }
  }
  fillDiscoKeys();
}

// Derives the missing disco keys outside mu_. The results are dropped if keyGen_ changed in the
// meantime, and they never overwrite a key that was set concurrently.
void Conn::fillDiscoKeys() {
  uint64_t gen;
  PrivateKeyBytes priv;
  std::vector<Key> missing;
  {
    std::lock_guard l(mu_);
    gen = keyGen_;
    priv = priv_;
    if (allZero(priv)) return;
    for (auto& [k, p] : peers_)
      if (!p->discoKey) missing.push_back(k);
  }
  if (missing.empty()) return;
  std::vector<std::pair<Key, DiscoKeyBytes>> derived;
  for (const auto& k : missing)
    if (auto dk = proto::DiscoKey(k, priv)) derived.emplace_back(k, *dk);
  std::lock_guard l(mu_);
  if (keyGen_ != gen) return;
  for (const auto& [k, dk] : derived) {
    auto it = peers_.find(k);
    if (it != peers_.end() && !it->second->discoKey) it->second->discoKey = dk;
  }
}

// The framing depends on whether our own key is set, whether the peer's disco key is known, and
// whether the peer times and seals. A message that would be neither sealed nor plain is not queued
// at all.
void Conn::discoOutLocked(peerState& p, const proto::Disco& d, const IPPort& to, bool viaRelay,
                          std::vector<Out>& out) {
  Mono t = now();
  Out o;
  o.d = d;
  o.f = outFraming(allZero(priv_), p.discoKey.has_value(), p.timed(t), p.sealed(t));
  if (p.discoKey) o.key = *p.discoKey;
  o.to = to;
  o.viaRelay = viaRelay;
  o.peer = p.key;
  o.peerHome = p.home;
  if (o.f.sealed || o.f.plain) out.push_back(std::move(o));
}

// Runs outside mu_, and the wall clock is read once for all timed seals. Each message yields up to
// two datagrams, sealed before plain. Relay and write errors are ignored.
void Conn::sendOut(std::vector<Out>& out) {
  if (out.empty()) return;
  std::shared_ptr<RelayHook> relay;
  {
    std::lock_guard l(mu_);
    relay = relay_;
  }
  Wall wall = clock_->wall();
  for (auto& o : out) {
    std::vector<uint8_t> dgrams[2];
    int n = 0;
    if (o.f.sealed)
      dgrams[n++] = o.f.timed ? proto::SealDiscoTimed(o.d, o.key, base::Time::fromSys(wall))
                              : proto::SealDisco(o.d, o.key);
    if (o.f.plain) dgrams[n++] = proto::Marshal(o.d);
    for (int i = 0; i < n; ++i) {
      if (o.viaRelay) {
        if (relay) (void)relay->sendRelay(dgrams[i], o.peer, o.peerHome);
      } else {
        (void)writeTo(dgrams[i], o.to);
      }
    }
  }
}

// A timed message is refused when clockSkew reports the sender's clock too far from ours, with one
// warning per peer. Otherwise acceptNonce decides, which covers replays.
bool Conn::freshLocked(peerState& p, const proto::Disco& d, Mono t) {
  Wall wallNow = clock_->wall();
  Wall sealedAt = d.Sealed.toSys();
  if (auto skew = clockSkew(sealedAt, wallNow)) {
    if (!p.clockWarned) {
      p.clockWarned = true;
      logf_("magicsock: {}'s clock is {} from ours: its direct-path messages are refused (they could be replays); "
            "set both clocks right (the relay still works)",
            p.key.shortString(), base::formatDuration(roundTo(*skew, 1s)));
    }
    return false;
  }
  return acceptNonce(p, d.Nonce, sealedAt, wallNow, t);
}

void Conn::handleDisco(std::span<const uint8_t> b, const IPPort& from, bool viaRelay) {
  const bool sealedForm = proto::IsSealedDisco(b);
  // Timed sealed messages carry 'T' at offset 4 of the sealed form.
  const bool timedForm = sealedForm && b[4] == 'T';
  Key sender;
  proto::Disco d;
  if (sealedForm) {
    auto k = proto::SealedDiscoSender(b);
    if (!k) return;
    sender = *k;
  } else if (proto::IsDisco(b)) {
    auto r = proto::ParseDisco(b);
    if (!r) return;
    d = std::move(*r);
    sender = d.Sender;
  } else {
    return;
  }
  // Messages carrying our own key as sender are ignored.
  if (sender == selfKey()) return;

  std::unique_lock l(mu_);
  auto it = peers_.find(sender);
  // Messages from senders not in peers_ are dropped.
  if (it == peers_.end()) return;
  peerState* p = it->second.get();
  Mono t = now();
  // Sealed path: the keys are copied, the lock is released for the crypto, and after relocking the
  // peer must still be the same object, so a peer removed and re-added meanwhile is refused.
  // Derived keys are stored only if keyGen_ is unchanged.
  if (sealedForm) {
    if (allZero(priv_)) return;
    uint64_t gen = keyGen_;
    PrivateKeyBytes priv = priv_, prevPriv = prevPriv_;
    bool prevOk = !allZero(prevPriv_) && t < prevPrivUntil_;
    auto dk = p->discoKey, pdk = p->prevDiscoKey;
    l.unlock();
    std::optional<DiscoKeyBytes> newDk, newPdk;
    std::optional<proto::Disco> opened;
    if (!dk) dk = newDk = proto::DiscoKey(sender, priv);
    if (dk) {
      if (auto r = proto::OpenDisco(b, *dk)) opened = std::move(*r);
    }
    // The previous key is tried only when the current one fails and the grace period has not run
    // out.
    if (!opened && prevOk) {
      if (!pdk) pdk = newPdk = proto::DiscoKey(sender, prevPriv);
      if (pdk) {
        if (auto r = proto::OpenDisco(b, *pdk)) opened = std::move(*r);
      }
    }
    l.lock();
    it = peers_.find(sender);
    if (it == peers_.end() || it->second.get() != p) return;
    if (keyGen_ == gen) {
      if (newDk && !p->discoKey) p->discoKey = newDk;
      if (newPdk && !p->prevDiscoKey) p->prevDiscoKey = newPdk;
    }
    if (!opened) return;
    d = std::move(*opened);
    t = now();
    if (timedForm) {
      if (!freshLocked(*p, d, t)) return;
      p->timedAt = t;
      if (!p->timedSeen) {
        p->timedSeen = true;
        if (!p->timedMap)
          logf_("magicsock: {} times its disco messages; untimed ones from it are ignored from now on",
                p->key.shortString());
      }
    } else if (!acceptUntimedSealed(*p, t)) {
      return;
    }
    if (!p->sealedSeen) {
      p->sealedSeen = true;
      if (!p->sealedMap)
        logf_("magicsock: {} seals its disco messages; unsealed ones from it are ignored from now on",
              p->key.shortString());
    }
  } else if (!acceptPlain(allZero(priv_), p->sealed(t))) {
    return;
  }

  std::vector<Out> out;
  const Key self = selfKey();
  switch (d.Type) {
    case proto::kDiscoPing: {
      // Pings via the relay have no source address to answer or record, so they are dropped.
      if (viaRelay) return;
      addCandidateLocked(*p, from, t);
      // The pong echoes the TxID and carries, as its payload, the address we saw the ping come
      // from.
      proto::Disco pong{proto::kDiscoPong, self, d.TxID, from.string(), {}, {}};
      discoOutLocked(*p, pong, from, false, out);
      // Without a fresh path, the sender is pinged back at the same address, so the path is tested
      // from both ends.
      if (!p->fresh(t) && !opts_.ForceRelay) {
        auto id = proto::NewDiscoTxID();
        p->pending[id] = ping{from, t};
        discoOutLocked(*p, proto::Disco{proto::kDiscoPing, self, id, {}, {}, {}}, from, false, out);
      }
      l.unlock();
      sendOut(out);
      return;
    }
    case proto::kDiscoPong: {
      if (viaRelay) return;
      auto pit = p->pending.find(d.TxID);
      // A pong must match a pending ping sent to the same address; the RTT sample is the time
      // since that ping.
      if (pit == p->pending.end() || pit->second.to != from) return;
      auto sample = std::chrono::duration_cast<std::chrono::nanoseconds>(t - pit->second.sentAt);
      p->pending.erase(pit);
      const bool hadPath = p->fresh(t);
      if (takesPath(*p, from, sample, t)) {
        if (p->bestAddr != from || !p->fresh(t))
          logf_("magicsock: direct path to {} via {} (rtt {})", p->key.shortString(), from.string(), rttText(sample));
        p->bestAddr = from;
        p->bestAt = t;
        p->rtt = sample;
        p->sprays = 0;
      }
      addCandidateLocked(*p, from, t);
      // A flush is worth doing only when this pong made the path fresh and packets are waiting for
      // it.
      const bool newPath = !hadPath && p->fresh(t) && !p->held.empty();
      l.unlock();
      // Packets that waited for a way to this peer go now.
      if (newPath) flushHeld();
      // The payload is our own address as the peer saw it, and it is handed to the STUN hook.
      if (auto a = proto::parseIPPort(d.Payload)) {
        if (auto h = std::atomic_load(&stun_)) h->notePeerReflexive(IPPort(a->addr().unmap(), a->port()), t);
      }
      return;
    }
    case proto::kDiscoCallMe: {
      // Call-me messages from one peer are taken at most once per kCallMeAccept.
      if (p->lastCallMeIn != Mono{} && t - p->lastCallMeIn < kCallMeAccept) return;
      p->lastCallMeIn = t;
      auto cm = proto::ParseCallMe(d.Payload);
      for (const auto& a : cm.endpoints) addCandidateLocked(*p, a, t);
      p->lastPingAll = Mono{};
      // ident is used after relocking to check that the peer is still the same object.
      const peerState* ident = p;
      std::string hint = cm.hint;
      l.unlock();
      std::string nat;
      if (auto h = std::atomic_load(&stun_)) nat = h->natType();
      std::vector<IPPort> ports;
      if (!hint.empty()) {
        std::lock_guard g(mu_);
        auto again = peers_.find(sender);
        if (again != peers_.end() && again->second.get() == ident)
          ports = sprayLocked(*again->second, hint, nat, now());
      }
      // tick runs at once, so the new candidates are pinged without waiting for housekeeping.
      tick();
      // 256 pings: written in the background, as the port probe is, so that
      // the receive function gets back to the engine's packets.
      if (!ports.empty())
        startBackground([this, sender, ident, ports = std::move(ports)] { sendSpray(sender, ident, ports); });
      return;
    }
    default:
      return;
  }
}

// No spray when the relay is forced, a path is fresh, or our own NAT is "hard". The hint must
// parse, name the peer's seen IP and be a public mapping, and sprayDue rate-limits it. The ports
// then cover sprayRange around the hint's last port.
std::vector<IPPort> Conn::sprayLocked(peerState& p, const std::string& hint, const std::string& nat, Mono t) {
  if (opts_.ForceRelay || p.fresh(t) || nat == "hard") return {};
  auto h = parseHardHint(hint);
  if (!h || h->ip != p.seenIP || !publicMapped(h->ip)) return {};
  if (!sprayDue(p, t)) return {};
  p.lastSpray = t;
  ++p.sprays;
  auto [start, end] = sprayRange(h->last);
  std::vector<IPPort> out;
  out.reserve(kSprayPorts);
  for (int port = start; port <= end; ++port) out.emplace_back(h->ip, uint16_t(port));
  return out;
}

// One ping per address, each registered as pending so that a pong from any of them can set the
// path. Nothing is sent if the peer changed identity in the meantime.
void Conn::sendSpray(const Key& peer, const peerState* ident, const std::vector<IPPort>& addrs) {
  std::vector<Out> out;
  {
    std::lock_guard l(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second.get() != ident) return;
    Mono t = now();
    Key self = selfKey();
    for (const auto& a : addrs) {
      auto id = proto::NewDiscoTxID();
      it->second->pending[id] = ping{a, t};
      discoOutLocked(*it->second, proto::Disco{proto::kDiscoPing, self, id, {}, {}, {}}, a, false, out);
    }
  }
  sendOut(out);
}

// A port hint is shared only when our NAT is "hard", a probe produced one, and it is no older than
// kHintLife.
std::string Conn::hintLocked(const peerState& p, const std::string& nat, Mono t) const {
  if (nat == "hard" && !p.portHint.empty() && t - p.portHintAt <= kHintLife) return p.portHint;
  return {};
}

// Ticks the relay and reads STUN state outside mu_. Then, for each peer, expired pending pings are
// dropped and at most one ping burst is sent per kPingBurst: to the best address when fresh,
// otherwise to every candidate, possibly with a port probe and a call-me.
void Conn::tick() {
  std::shared_ptr<RelayHook> relay;
  {
    std::lock_guard l(mu_);
    relay = relay_;
  }
  if (relay) relay->tick();
  std::vector<std::string> eps;
  std::string nat;
  IPPort stunServer;
  if (auto h = std::atomic_load(&stun_)) {
    eps = h->endpoints();
    nat = h->natType();
    stunServer = h->stunServer();
  }
  std::vector<Out> out;
  std::vector<std::pair<Key, const peerState*>> probes;
  {
    std::lock_guard l(mu_);
    Mono t = now();
    const Key self = selfKey();
    // A probe counts as possible only with a hard NAT and somewhere to send it: a STUN server or a
    // listed relay.
    const bool hard = nat == "hard" && (stunServer.isValid() || !relays_.empty());
    const bool relayOK = relayUsableLocked();
    for (auto& [k, pp] : peers_) {
      peerState& p = *pp;
      std::erase_if(p.pending, [&](const auto& e) { return t - e.second.sentAt > kPendingLife; });
      if (opts_.ForceRelay || t - p.lastPingAll < kPingBurst) continue;
      p.lastPingAll = t;
      const bool fresh = p.fresh(t);
      std::vector<IPPort> targets;
      if (fresh) {
        targets.push_back(p.bestAddr);
      } else {
        for (const auto& [a, when] : p.candidates) targets.push_back(a);
      }
      for (const auto& a : targets) {
        auto id = proto::NewDiscoTxID();
        p.pending[id] = ping{a, t};
        discoOutLocked(p, proto::Disco{proto::kDiscoPing, self, id, {}, {}, {}}, a, false, out);
      }
      if (!fresh) {
        // notePings decides whether this round starts a port probe for the peer.
        if (notePings(p, targets, hard, t)) probes.emplace_back(k, &p);
        if (relayOK && t - p.lastCallMe > kCallMeInterval && !eps.empty()) {
          p.lastCallMe = t;
          std::string payload = proto::CallMePayload(eps, hintLocked(p, nat, t));
          // A call-me goes through the relay, so it gets no direct address.
          discoOutLocked(p, proto::Disco{proto::kDiscoCallMe, self, proto::NewDiscoTxID(), payload, {}, {}}, IPPort(),
                         true, out);
        }
      }
      // The path is logged only when it changes, and not when it is set for the first time.
      std::string path = fresh ? "direct " + p.bestAddr.string() : relayOK ? "relay" : "none";
      if (path != p.lastPath) {
        if (!p.lastPath.empty()) logf_("magicsock: path to {}: {} -> {}", k.shortString(), p.lastPath, path);
        p.lastPath = path;
      }
    }
  }
  sendOut(out);
  for (auto& [k, ident] : probes) {
    Key key = k;
    const peerState* id = ident;
    // Probes block on their own socket for up to kProbeWait, so they run on background threads.
    startBackground([this, key, id] { probePort(key, id); });
  }
}

// Threads that have finished are reaped first and joined outside bgMu_. The done flag is set after
// fn returns, so a reaped thread's join does not block on work.
void Conn::startBackground(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard l(bgMu_);
    for (auto it = bg_.begin(); it != bg_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->t));
        it = bg_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    bg_.push_back(Background{std::thread([fn = std::move(fn), done] {
                               fn();
                               done->store(true);
                             }),
                             done});
  }
  for (auto& t : finished) t.join();
}

// Repeats until the list stays empty, so threads started while joining are waited for too.
void Conn::joinBackground() {
  for (;;) {
    std::vector<Background> bg;
    {
      std::lock_guard l(bgMu_);
      bg.swap(bg_);
    }
    if (bg.empty()) return;
    for (auto& b : bg) b.t.join();
  }
}

// Opens a separate socket and sends one STUN request to the STUN server, or failing that the first
// listed relay, then waits up to kProbeWait for the matching reply. The reply yields a hint only
// when its mapped IP is public and equals the main socket's mapped IP, which shows the NAT kept
// the address but chose another port.
void Conn::probePort(Key peer, const peerState* ident) {
  IPPort target, mapped;
  if (auto h = std::atomic_load(&stun_)) {
    target = h->stunServer();
    mapped = h->stunMapped();
  }
  SocketOption opt;
  {
    std::lock_guard l(mu_);
    if (!target.isValid() && !relays_.empty()) target = relays_.front();
    opt = sockOpt_;
  }
  std::string hint;
  sockaddr_in to;
  if (target.isValid() && toSockaddr(target, to)) {
    namespace udp4 = platform::udp4;
    int fd = udp4::open();
    if (fd >= 0) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      if (auto ip = proto::parseIPAddr(opts_.BindIP); ip && ip->unmap().is4())
        sa.sin_addr.s_addr = htonl(ip->unmap().as4Uint());
      if (udp4::bind(fd, sa)) {
        if (opt) (void)opt(fd);
        auto [req, tx] = stun::Request();
        if (udp4::sendOne(fd, req, to)) {
          auto deadline = std::chrono::steady_clock::now() + kProbeWait;
          uint8_t buf[kProbeBuffer];
          for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            sockaddr_in src{};
            long n = udp4::recvOne(fd, buf, src, int(left.count()));
            if (n < 0) break;
            auto resp = stun::ParseResponse(std::span<const uint8_t>(buf, size_t(n)));
            // Replies with another transaction ID or from another source are skipped, and the wait
            // goes on.
            if (!resp || resp->txID != tx || fromSockaddr(src) != target) continue;
            auto ma = resp->mapped.address();
            // An IPv4-mapped reply address is converted to IPv4 before the check.
            if (ma.is_v6() && ma.to_v6().is_v4_mapped()) ma = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ma.to_v6());
            if (ma.is_v4()) {
              IPAddr ip = IPAddr::from4(ma.to_v4().to_uint());
              if (publicMapped(ip) && ip == mapped.addr().unmap()) hint = formatHardHint(ip, resp->mapped.port());
            }
            // Any matching reply ends the wait, even one that produced no hint.
            break;
          }
        }
      }
      udp4::close(fd);
    }
  }
  std::lock_guard l(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.get() != ident) return;
  peerState& p = *it->second;
  // probing is cleared whatever the outcome, unless the peer changed meanwhile.
  p.probing = false;
  if (!hint.empty()) {
    Mono t = now();
    p.portHint = hint;
    p.portHintAt = t;
    // Backdating lastCallMe brings forward the next call-me, which carries this hint via
    // hintLocked. Clearing lastPingAll lets the next tick ping at once.
    p.lastCallMe = t - std::chrono::milliseconds(6900);
    p.lastPingAll = Mono{};
  }
}

// Builds a snapshot for display. Peers are sorted by key bytes, and candidates as text, so the
// output order is stable.
ConnStatus Conn::Status() {
  ConnStatus st;
  st.Port = localPort();
  if (auto h = std::atomic_load(&stun_)) {
    auto m = h->stunMapped();
    if (m.isValid()) st.PublicAddr = m.string();
    st.Endpoints = h->endpoints();
    st.NAT = h->natType();
  }
  std::shared_ptr<RelayHook> relay;
  {
    std::lock_guard l(mu_);
    relay = relay_;
  }
  if (relay) {
    auto rs = relay->stat();
    st.RelayUp = rs.up;
    st.RelayOverHTTPS = rs.overHTTPS;
    st.Relays = std::move(rs.relays);
  }
  std::lock_guard l(mu_);
  Mono t = now();
  if (relayAddr_.isValid()) st.Relay = relayAddr_.string();
  // Unlike relayUsableLocked, this does not require a relay hook to be installed.
  const bool relayOK = relayAddr_.isValid() && !opts_.NoRelay;
  std::vector<const peerState*> ps;
  for (auto& [k, p] : peers_) ps.push_back(p.get());
  std::sort(ps.begin(), ps.end(), [](auto* a, auto* b) { return a->key.bytes < b->key.bytes; });
  for (const peerState* p : ps) {
    PeerStatus s;
    s.Key = p->key;
    if (!opts_.ForceRelay && p->fresh(t)) {
      s.Path = "direct";
      s.Addr = p->bestAddr.string();
      s.RTT = rttText(p->rtt);
    } else if (relayOK) {
      // A peer whose home relay differs from ours is shown as "relay-forward", with that relay's
      // address.
      if (p->home.isValid() && p->home != relayAddr_) {
        s.Path = "relay-forward";
        s.Addr = p->home.string();
      } else {
        s.Path = "relay";
      }
    } else {
      s.Path = "none";
    }
    for (const auto& [a, when] : p->candidates) s.Candidates.push_back(a.string());
    std::sort(s.Candidates.begin(), s.Candidates.end());
    st.Peers.push_back(std::move(s));
  }
  return st;
}

}  // namespace merivane::magicsock
