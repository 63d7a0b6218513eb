/*
 * Bridges peers' connections, which end in a userspace TCP/IP stack, to sockets opened from this
 * machine. create builds the stack, registers its TCP and UDP handlers, and starts the I/O thread
 * and the read loop that hands the stack's outgoing packets to opt_.out. handle injects inbound
 * packets into the stack, except IPv4 echo requests, which are answered from a detached thread.
 * Each accepted connection takes a slot, is dialed, becomes a TcpFlow or UdpFlow in flows_ carried
 * on the single I/O thread, and gives the slot back through finished. close stops things in order:
 * stack and read loop, worker threads, flows, then the I/O thread.
 */
#include "routes/forwarder.h"

#include <fmt/format.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "netstack/ostcp.h"
#include "platform/netif.h"

namespace merivane::routes {

namespace {

using namespace std::chrono_literals;

// Steady-clock time in nanoseconds, so the local-network cache's expiry can be kept in an atomic
// int64.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One's-complement sum of big-endian 16-bit words, folded and inverted. An odd last byte counts as
// a high byte: {0x12,0x34,0x56} sums 0x1234+0x5600=0x6834, giving 0x97CB.
uint16_t inetChecksum(std::span<const uint8_t> d) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < d.size(); i += 2) sum += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
  if (i < d.size()) sum += static_cast<uint32_t>(d[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet: 20-byte header (TTL 64, checksum) and payload.
std::vector<uint8_t> ipv4Packet(uint8_t proto, std::span<const uint8_t> payload, std::span<const uint8_t> src,
                                std::span<const uint8_t> dst) {
  // Identification, flags and fragment offset stay zero, since the vector is zero-filled.
  std::vector<uint8_t> p(20 + payload.size());
  // Version 4 in the high nibble, header length 5 words (20 bytes) in the low one.
  p[0] = 0x45;
  // The total length includes the header: a 64-byte ICMP reply gives 84, so p[2]=0 and p[3]=84.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = proto;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  // The checksum covers only the header and is computed while its own field is still zero. The
  // payload is copied afterwards, which does not change it.
  uint16_t ck = inetChecksum(std::span(p.data(), 20));
  p[10] = static_cast<uint8_t>(ck >> 8);
  p[11] = static_cast<uint8_t>(ck);
  if (!payload.empty()) std::memcpy(&p[20], payload.data(), payload.size());
  return p;
}

// Blocking copy until end of stream or an error on either side. It then half-closes the
// destination, or closes it fully when the half-close fails.
void copyLoop(netstack::Conn& from, netstack::Conn& to) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) break;
    if (!to.write(std::span(buf).first(*n))) break;
  }
  if (!to.closeWrite()) to.close();
}


namespace asio = boost::asio;
using boost::system::error_code;

// Wakes a flow on the I/O thread from the stack's callback, at most one
// wake-up waiting at a time. The callback runs under the stack's lock: it
// only posts, and holds the flow weakly so that it never ends a flow there.
template <class F>
std::function<void()> wakeOnIO(asio::io_context& io, const std::shared_ptr<F>& f) {
  // The flag is shared by the callback and the posted handler: while one wake-up is queued,
  // further notifications return at once and are merged into it.
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<F> w = f;
  return [&io, w, waiting] {
    if (waiting->exchange(true)) return;
    asio::post(io, [w, waiting] {
      // The flag is cleared before onStack runs, so a notification arriving during onStack posts a
      // fresh wake-up instead of being lost.
      waiting->store(false);
      // A flow already destroyed is not revived; the wake-up does nothing.
      if (auto f = w.lock()) f->onStack();
    });
  };
}

}  // namespace

struct Forwarder::Flow {
  virtual ~Flow() = default;
  virtual void start() = 0;  // on the I/O thread
  virtual void stop() = 0;   // on the I/O thread; ends the flow
};

// The work guard keeps io.run() from returning while no handler is queued, until close resets it.
// The concurrency hint 1 matches the one thread that runs it.
struct Forwarder::Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  // Datagrams pass through here (one I/O thread: one at a time).
  std::vector<uint8_t> datagram = std::vector<uint8_t>(65535);
};

namespace {

// One proxied TCP connection: the peer's, ending in the stack, and this
// machine's socket. Each direction copies through its own buffer; an ended
// direction half-closes its destination; both ended, or an error, ends the
// connection.
class TcpFlow final : public Forwarder::Flow, public std::enable_shared_from_this<TcpFlow> {
 public:
  static constexpr size_t kBuffer = 16 * 1024;

  // in_ is the peer's accepted connection in the stack; os_ is the connected OS socket; done_ is
  // called once, when the flow ends.
  TcpFlow(asio::io_context& io, std::unique_ptr<netstack::TcpConn> in, asio::ip::tcp::socket os,
          std::function<void(const std::shared_ptr<Forwarder::Flow>&)> done)
      : io_(io), in_(std::move(in)), os_(std::move(os)), done_(std::move(done)) {}

  // The notification is installed before the first onStack, so data arriving in between still
  // triggers a wake-up. readOS starts the socket-to-stack direction.
  void start() override {
    in_->setNotify(wakeOnIO(io_, shared_from_this()));
    readOS();
    onStack();
  }
  void stop() override { finish(); }

  // The stack side may have changed: bytes arrived, room to send, the end.
  void onStack() {
    // Wake-ups already queued, or write completions arriving after finish, end here.
    if (ended_) return;
    // Only one async_write uses up_ at a time, because up_ is reused for each chunk. The loop
    // stops once a write is in flight, and the write's completion calls onStack again to read the
    // next chunk.
    while (!upBusy_ && !upEnded_) {
      auto n = in_->tryRead(up_);
      if (!n) {
        // No data yet: wait for the stack's next notification.
        if (n.error().is(netstack::kKindWouldBlock)) break;
        return finish();
      }
      // A zero read means the peer finished sending. The OS socket's send side is shut so the far
      // end sees end of stream, and the flow ends if the other direction has already ended.
      if (*n == 0) {
        upEnded_ = true;
        error_code ec;
        os_.shutdown(asio::socket_base::shutdown_send, ec);
        if (downEnded_) return finish();
        break;
      }
      upBusy_ = true;
      asio::async_write(os_, asio::buffer(up_.data(), *n), [self = shared_from_this()](error_code ec, size_t) {
        self->upBusy_ = false;
        if (ec) return self->finish();
        self->onStack();
      });
    }
    // A wake-up may mean room in the stack's send buffer, so socket data still pending in down_ is
    // retried here.
    if (downOff_ < downLen_) pushDown();
  }

 private:
  // At most one read is outstanding. The next one is issued only after pushDown has handed all of
  // down_ to the stack, so down_ is never overwritten while bytes are pending.
  void readOS() {
    os_.async_read_some(asio::buffer(down_), [self = shared_from_this()](error_code ec, size_t n) {
      if (self->ended_) return;
      if (ec == asio::error::eof) {
        self->downEnded_ = true;
        // End of stream from the socket half-closes the peer's side. The flow ends if that fails
        // or if the peer's direction has also ended.
        if (!self->in_->closeWrite() || self->upEnded_) self->finish();
        return;
      }
      if (ec) return self->finish();
      self->downOff_ = 0;
      self->downLen_ = n;
      self->pushDown();
    });
  }

  // Hands what the socket gave to the stack, as far as its send buffer
  // takes it; the rest waits for the stack's next wake-up.
  void pushDown() {
    // tryWrite may accept part of the span, or nothing. The offset advances by what was taken, and
    // the rest waits for a later onStack.
    auto n = in_->tryWrite(std::span<const uint8_t>(down_).subspan(downOff_, downLen_ - downOff_));
    if (!n) return finish();
    downOff_ += *n;
    if (downOff_ == downLen_) {
      downOff_ = downLen_ = 0;
      readOS();
    }
  }

  // Idempotent through ended_. The notification is cleared before closing, so the stack stops
  // waking the flow. done_ then removes the flow from flows_ and releases its slot, while
  // shared_from_this keeps the flow alive during that call.
  void finish() {
    if (ended_) return;
    ended_ = true;
    in_->setNotify(nullptr);
    in_->close();
    error_code ec;
    os_.close(ec);
    done_(shared_from_this());
  }

  asio::io_context& io_;
  std::unique_ptr<netstack::TcpConn> in_;
  asio::ip::tcp::socket os_;
  std::function<void(const std::shared_ptr<Forwarder::Flow>&)> done_;
  // up_ carries peer-to-socket bytes, down_ socket-to-peer bytes.
  std::array<uint8_t, kBuffer> up_{}, down_{};
  // down_[downOff_, downLen_) is the socket data not yet accepted by the stack; both are zero when
  // none is pending.
  size_t downOff_ = 0, downLen_ = 0;
  bool upBusy_ = false, upEnded_ = false, downEnded_ = false, ended_ = false;
};

// One UDP flow: datagrams both ways until it has been idle for its limit.
class UdpFlow final : public Forwarder::Flow, public std::enable_shared_from_this<UdpFlow> {
 public:
  // scratch is the Loop's single datagram buffer, shared by every UdpFlow. That works because all
  // their handlers run on the one I/O thread and never hold it across a wait.
  UdpFlow(asio::io_context& io, std::vector<uint8_t>& scratch, std::unique_ptr<netstack::UdpConn> in,
          asio::ip::udp::socket os, std::chrono::milliseconds idle,
          std::function<void(const std::shared_ptr<Forwarder::Flow>&)> done)
      : io_(io), scratch_(scratch), in_(std::move(in)), os_(std::move(os)), idle_(idle), timer_(io),
        done_(std::move(done)) {}

  // With a non-blocking socket, send and receive return would_block instead of stalling the I/O
  // thread. last_ starts now, so the first idle deadline is one limit from the start.
  void start() override {
    error_code ec;
    os_.non_blocking(true, ec);
    in_->setNotify(wakeOnIO(io_, shared_from_this()));
    last_ = std::chrono::steady_clock::now();
    armTimer();
    waitOS();
    onStack();
  }
  void stop() override { finish(); }

  // Datagrams from the peer: sent on at once (one the socket cannot take
  // now is dropped, as a full network would).
  void onStack() {
    // Drains every datagram queued in the stack on each wake-up. Any send that does not end the
    // flow, dropped datagrams included, refreshes last_.
    for (;;) {
      if (ended_) return;
      auto n = in_->tryRead(scratch_);
      if (!n) {
        if (!n.error().is(netstack::kKindWouldBlock)) finish();
        return;
      }
      error_code ec;
      os_.send(asio::buffer(scratch_.data(), *n), 0, ec);
      // connection_refused comes from an earlier datagram on this connected socket and is ignored
      // on send; would_block drops the datagram.
      if (ec && ec != asio::error::would_block && ec != asio::error::connection_refused) return finish();
      last_ = std::chrono::steady_clock::now();
    }
  }

 private:
  // Waits for readability, then receives without blocking until would_block, forwarding each
  // datagram to the peer, and waits again.
  void waitOS() {
    os_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->ended_) return;
      if (ec) return self->finish();
      for (;;) {
        error_code rec;
        size_t n = self->os_.receive(asio::buffer(self->scratch_), 0, rec);
        if (rec == asio::error::would_block) break;
        // A refused port (an ICMP error for an earlier datagram) ends the flow.
        if (rec) return self->finish();
        if (!self->in_->write(std::span<const uint8_t>(self->scratch_).first(n))) return self->finish();
        self->last_ = std::chrono::steady_clock::now();
      }
      self->waitOS();
    });
  }

  // Arms a single timer for last_ + idle_ rather than resetting it on each datagram. When it fires
  // after activity, it rearms at the new deadline. With a 300 ms limit and traffic at t=200 ms,
  // the timer fires at 300, finds 300 < 500, and rearms for 500.
  void armTimer() {
    timer_.expires_at(last_ + idle_);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      // A cancelled wait, from finish, reports an error and stops here.
      if (ec || self->ended_) return;
      if (std::chrono::steady_clock::now() >= self->last_ + self->idle_) return self->finish();
      self->armTimer();
    });
  }

  // Same order as TcpFlow::finish, plus cancelling the idle timer so its pending wait does
  // nothing.
  void finish() {
    if (ended_) return;
    ended_ = true;
    in_->setNotify(nullptr);
    in_->close();
    error_code ec;
    timer_.cancel();
    os_.close(ec);
    done_(shared_from_this());
  }

  asio::io_context& io_;
  std::vector<uint8_t>& scratch_;
  std::unique_ptr<netstack::UdpConn> in_;
  asio::ip::udp::socket os_;
  std::chrono::milliseconds idle_;
  asio::steady_timer timer_;
  std::function<void(const std::shared_ptr<Forwarder::Flow>&)> done_;
  std::chrono::steady_clock::time_point last_{};
  bool ended_ = false;
};

void closeSocket(int fd) {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(fd));
#else
  ::close(fd);
#endif
}

// The family of a socket descriptor (AF_INET when it cannot be told).
int socketFamily(int fd) {
  // Used to choose the v4 or v6 protocol when an OS descriptor is handed to asio.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // When getsockname fails, IPv4 is assumed.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_INET;
  return ss.ss_family;
}
}  // namespace

// Only 4-byte and 16-byte addresses are formatted; any other length aborts the process.
std::string fullAddr(uint16_t port, std::span<const uint8_t> addr) {
  if (addr.size() == 4) {
    return proto::IPPort(IPAddr::from4(std::array<uint8_t, 4>{addr[0], addr[1], addr[2], addr[3]}), port).string();
  }
  if (addr.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), addr.data(), 16);
    return proto::IPPort(IPAddr::from16(b), port).string();
  }
  // A caller's mistake, not outside input.
  std::fprintf(stderr, "bad address length for address %zu\n", addr.size());
  std::abort();
}

// A second thread copies b to a while the caller copies a to b. Both connections are closed only
// after the join, so neither is closed under the other thread's read.
void proxyTCP(netstack::Conn& a, netstack::Conn& b) {
  std::thread t([&] { copyLoop(b, a); });
  copyLoop(a, b);
  t.join();
  a.close();
  b.close();
}

Forwarder::Forwarder(ForwarderOptions opt) : opt_(std::move(opt)), loop_(std::make_unique<Loop>()) {}

// The stack's handlers capture the forwarder weakly: the stack does not keep it alive, and a
// request arriving after its destruction is dropped.
base::Result<std::shared_ptr<Forwarder>> Forwarder::create(ForwarderOptions opt) {
  netstack::Options so;
  so.mtu = 1280;
  so.queueLen = 1024;
  so.maxPendingTcp = 1024;
  auto st = netstack::Stack::create(so);
  if (!st) return base::fail("forwarder: " + st.error().message());
  std::shared_ptr<Forwarder> f(new Forwarder(std::move(opt)));
  f->stack_ = *st;
  std::weak_ptr<Forwarder> w = f;
  f->stack_->setTcpHandler([w](netstack::TcpRequest r) {
    if (auto s = w.lock()) s->acceptTCP(std::move(r));
  });
  f->stack_->setUdpHandler([w](std::unique_ptr<netstack::UdpConn> c) {
    if (auto s = w.lock()) s->acceptUDP(std::move(c));
  });
  // The raw Loop pointer stays valid because close joins this thread before loop_ can be
  // destroyed.
  f->loop_->thread = std::thread([l = f->loop_.get()] { l->io.run(); });
  // readLoop runs on a raw pointer; the destructor's close joins it before the object goes away.
  f->reader_ = std::thread([raw = f.get()] { raw->readLoop(); });
  return f;
}

Forwarder::~Forwarder() { close(); }

// closed_ makes close run once. Clearing setups_ makes the set-up threads exit after their current
// job; each dropped job releases its captured request, which resets the peer.
void Forwarder::close() {
  {
    std::lock_guard l(workMu_);
    if (closed_) return;
    closed_ = true;
    setups_.clear();
  }
  // Cancelling ctx_ ends readPackets, and makes a ping finishing later skip its reply.
  ctx_.cancel();
  // Wakes every set-up waiting for a handshake and every carried flow.
  stack_->close();
  if (reader_.joinable()) reader_.join();
  {
    std::unique_lock l(workMu_);
    // workers_ counts both the ping threads and the set-up threads; none touches the forwarder
    // after this wait.
    workDone_.wait(l, [&] { return workers_ == 0; });
  }
  // No flow starts any more: end those carried, then the I/O thread.
  std::set<std::shared_ptr<Flow>> flows;
  {
    std::lock_guard l(workMu_);
    // A snapshot is taken because stop leads to finished, which erases from flows_ under workMu_.
    flows = flows_;
  }
  // Stops are posted because flows are only touched on the I/O thread.
  for (auto& f : flows) asio::post(loop_->io, [f] { f->stop(); });
  // Without the guard, run returns once the posted stops and the handlers they abort have run, and
  // the join completes.
  loop_->work.reset();
  if (loop_->thread.joinable()) loop_->thread.join();
}

// conns_ counts slots taken, including TCP connections still being set up.
size_t Forwarder::active() const {
  std::lock_guard l(workMu_);
  return conns_;
}

void Forwarder::set(std::vector<IPPrefix> routes, bool exit) {
  std::lock_guard l(mu_);
  routes_ = std::move(routes);
  exit_ = exit;
}

bool Forwarder::wants(const IPAddr& dst) {
  bool exit;
  {
    std::lock_guard l(mu_);
    for (const auto& p : routes_) {
      if (p.contains(dst)) return true;
    }
    exit = exit_;
  }
  if (!exit) return false;
  if (opt_.isInternet && !opt_.isInternet(dst)) return opt_.exitPrivateOK;
  if (onLocalNet(dst)) return opt_.exitPrivateOK;
  return true;
}

// The list from opt_.local is cached for kLocalCache and refreshed outside the lock. Two threads
// may refresh at once; the last to store wins.
bool Forwarder::onLocalNet(const IPAddr& a) {
  if (!opt_.local) return false;
  std::shared_ptr<const std::vector<IPPrefix>> nets;
  {
    std::lock_guard l(localMu_);
    nets = localNets_;
  }
  if (!nets || nowNanos() >= localUntil_.load()) {
    nets = std::make_shared<const std::vector<IPPrefix>>(opt_.local());
    std::lock_guard l(localMu_);
    localNets_ = nets;
    localUntil_.store(nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(kLocalCache).count());
  }
  for (const auto& p : *nets) {
    if (p.contains(a)) return true;
  }
  return false;
}

void Forwarder::handle(std::span<const uint8_t> pkt) {
  // For IPv6 the upper protocol comes from upper6 when set, else from the fixed header's
  // next-header byte. A chain that does not parse, or protocol 58, is dropped rather than
  // injected.
  if (pkt.size() >= 40 && pkt[0] >> 4 == 6) {
    int up = opt_.upper6 ? opt_.upper6(pkt) : pkt[6];
    if (up < 0 || up == 58) return;
    (void)stack_->inject(pkt);
    return;
  }
  // For IPv4 ICMP, only echo requests (type 8) are answered here and other ICMP is dropped. IHL is
  // the low nibble times 4: 0x45 gives 20.
  if (pkt.size() >= 28 && pkt[0] >> 4 == 4 && pkt[9] == 1) {
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    if (ihl < 20 || pkt.size() < ihl + 8 || pkt[ihl] != 8) return;
    {
      std::lock_guard l(workMu_);
      // Beyond maxPings echoes in progress, further requests are dropped silently.
      if (closed_ || pings_ >= opt_.maxPings) return;
      ++pings_;
    }
    // The packet is copied because pkt is only valid during this call.
    std::vector<uint8_t> copy(pkt.begin(), pkt.end());
    spawn([self = shared_from_this(), copy = std::move(copy), ihl]() mutable {
      self->ping(std::move(copy), ihl);
      std::lock_guard l(self->workMu_);
      --self->pings_;
    });
    return;
  }
  (void)stack_->inject(pkt);
}

void Forwarder::readLoop() {
  // 64 buffers of 1280 bytes, the stack's MTU, per readPackets call. The loop ends when
  // readPackets fails, after ctx_ is cancelled or the stack is closed.
  std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(1280));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(store.size());
  for (;;) {
    auto n = stack_->readPackets(ctx_, bufs, sizes);
    if (!n) return;
    for (size_t i = 0; i < *n; ++i) {
      if (opt_.out) opt_.out(std::span(store[i]).first(sizes[i]));
    }
  }
}

// workers_ is raised before the thread starts, so close's wait cannot miss it. fn is released
// before the count falls, so its captures are gone before close can proceed.
void Forwarder::spawn(std::function<void()> fn) {
  {
    std::lock_guard l(workMu_);
    ++workers_;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    std::lock_guard l(self->workMu_);
    if (--self->workers_ == 0) self->workDone_.notify_all();
  }).detach();
}

bool Forwarder::take(const IPAddr& peer) {
  std::lock_guard l(workMu_);
  if (closed_ || conns_ >= opt_.maxConns) return false;
  // operator[] adds a zero entry for a new peer; give erases entries that fall back to zero.
  size_t& n = perPeer_[peer];
  if (n >= opt_.maxConnsPerPeer) return false;
  ++n;
  ++conns_;
  return true;
}

void Forwarder::give(const IPAddr& peer) {
  std::lock_guard l(workMu_);
  --conns_;
  auto it = perPeer_.find(peer);
  if (it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
}

// Jobs queue in setups_. A new thread starts only while fewer than kSetupThreads run; otherwise a
// running thread picks the job up.
bool Forwarder::setup(std::function<void()> fn) {
  std::lock_guard l(workMu_);
  if (closed_) return false;
  setups_.push_back(std::move(fn));
  if (setupThreads_ >= kSetupThreads) return true;
  ++setupThreads_;
  ++workers_;
  std::thread([self = shared_from_this()] { self->setupLoop(); }).detach();
  return true;
}

// The emptiness check and the decrements share workMu_ with setup(). A job pushed concurrently is
// therefore either run by this thread or starts a new one.
void Forwarder::setupLoop() {
  std::unique_lock l(workMu_);
  while (!setups_.empty()) {
    auto fn = std::move(setups_.front());
    setups_.pop_front();
    l.unlock();
    fn();
    fn = nullptr;
    l.lock();
  }
  --setupThreads_;
  if (--workers_ == 0) workDone_.notify_all();
}

// The insertion is checked against closed_ under workMu_, so close's snapshot of flows_ includes
// every flow that will start.
bool Forwarder::carry(const std::shared_ptr<Flow>& f) {
  {
    std::lock_guard l(workMu_);
    if (closed_) return false;
    flows_.insert(f);
  }
  asio::post(loop_->io, [f] { f->start(); });
  return true;
}

void Forwarder::finished(const std::shared_ptr<Flow>& f, const IPAddr& peer) {
  give(peer);
  std::lock_guard l(workMu_);
  flows_.erase(f);
}

// Runs in the stack's callback, so only the slot is taken here. The blocking dial and handshake go
// to the set-up pool, and the request is shared because std::function needs a copyable callable.
void Forwarder::acceptTCP(netstack::TcpRequest req) {
  const IPAddr peer = req.src().addr();
  if (!take(peer)) return;  // the dropped request resets the peer
  auto r = std::make_shared<netstack::TcpRequest>(std::move(req));
  std::weak_ptr<Forwarder> w = shared_from_this();
  // Not taken up once closed: the request resets when dropped.
  if (!setup([w, r, peer] {
        if (auto self = w.lock()) self->setupTCP(*r, peer);
      })) {
    give(peer);
  }
}

// The OS side is dialed before the peer's handshake is accepted, so a refused or failed dial
// resets the peer instead of accepting and then closing.
void Forwarder::setupTCP(netstack::TcpRequest& req, const IPAddr& peer) {
  const std::string dst = req.dst().string();
  int fd = -1;
  if (opt_.dial) {
    if (auto d = opt_.dial("tcp", dst)) fd = *d;
  } else if (auto c = netstack::osDialTCP(dst, opt_.dialTimeout)) {
    // The descriptor is released from the OsTcpConn so the asio socket below owns it.
    fd = static_cast<netstack::OsTcpConn&>(**c).release();
  }
  if (fd < 0) {
    req.reset();
    give(peer);
    return;
  }
  asio::ip::tcp::socket os(loop_->io);
  error_code ec;
  os.assign(socketFamily(fd) == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    // A failed assign leaves the descriptor unowned, so it is closed here.
    closeSocket(fd);
    req.reset();
    give(peer);
    return;
  }
  auto in = req.accept();
  if (!in) {
    req.reset();
    give(peer);
    return;
  }
  (*in)->setKeepAlive(true);
  std::weak_ptr<Forwarder> w = shared_from_this();
  auto flow = std::make_shared<TcpFlow>(loop_->io, std::move(*in), std::move(os),
                                        [w, peer](const std::shared_ptr<Flow>& f) {
                                          if (auto self = w.lock()) self->finished(f, peer);
                                        });
  if (!carry(flow)) give(peer);
}

// UDP needs no handshake, so the dial happens inline in the stack's callback rather than on the
// set-up pool.
void Forwarder::acceptUDP(std::unique_ptr<netstack::UdpConn> c) {
  const IPAddr peer = c->src().addr();
  if (!take(peer)) return;
  const proto::IPPort dstPort = c->dst();
  const std::string dst = dstPort.string();
  asio::ip::udp::socket os(loop_->io);
  error_code ec;
  if (opt_.dial) {
    auto fd = opt_.dial("udp", dst);
    if (fd) {
      os.assign(socketFamily(*fd) == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), *fd, ec);
      // ec stays set after a failed assign, so the flow is dropped below.
      if (ec) closeSocket(*fd);
    } else {
      ec = asio::error::host_unreachable;
    }
  } else {
    auto a = asio::ip::make_address(dstPort.addr().string(), ec);
    // Connecting the UDP socket opens it and fixes its destination, so send and receive need no
    // endpoint.
    if (!ec) os.connect(asio::ip::udp::endpoint(a, dstPort.port()), ec);
  }
  if (ec) {
    c->close();
    give(peer);
    return;
  }
  // Port 53 flows use the DNS idle limit, all others the general one.
  const auto idle = dstPort.port() == 53 ? opt_.udpIdleDNS : opt_.udpIdle;
  std::weak_ptr<Forwarder> w = shared_from_this();
  auto flow = std::make_shared<UdpFlow>(loop_->io, loop_->datagram, std::move(c), std::move(os), idle,
                                        [w, peer](const std::shared_ptr<Flow>& f) {
                                          if (auto self = w.lock()) self->finished(f, peer);
                                        });
  if (!carry(flow)) give(peer);
}

// Runs on a spawned thread and blocks up to 3 s for the echo from this machine.
void Forwarder::ping(std::vector<uint8_t> pkt, size_t ihl) {
  std::span<const uint8_t> src(pkt.data() + 12, 4), dst(pkt.data() + 16, 4);
  std::span<const uint8_t> icmp(pkt.data() + ihl, pkt.size() - ihl);
  std::span<const uint8_t> payload = icmp.subspan(8);
  // Payloads over kMaxPingPayload get no echo and no reply: 1201 bytes are ignored, 1200 are sent.
  if (payload.size() > kMaxPingPayload) return;
  IPAddr d = IPAddr::from4(std::array<uint8_t, 4>{dst[0], dst[1], dst[2], dst[3]});
  base::Status st;
  if (opt_.ping) {
    st = opt_.ping(d, payload, 3000ms);
  } else {
    std::array<uint8_t, 4> a{dst[0], dst[1], dst[2], dst[3]};
    st = platform::icmpEcho4(a, payload, 3000ms);
  }
  // Without a reply, or once the forwarder is closing, nothing is sent back.
  if (!st || ctx_.done()) return;
  std::vector<uint8_t> reply(icmp.begin(), icmp.end());
  // Type 0 (echo reply) and code 0, with the checksum zeroed before it is recomputed. Identifier,
  // sequence and data stay as in the request.
  reply[0] = 0;
  reply[1] = 0;
  reply[2] = reply[3] = 0;
  uint16_t ck = inetChecksum(reply);
  reply[2] = static_cast<uint8_t>(ck >> 8);
  reply[3] = static_cast<uint8_t>(ck);
  // Source and destination are swapped, so the reply appears to come from the pinged address.
  auto out = ipv4Packet(1, reply, dst, src);
  if (opt_.out) opt_.out(out);
}

}  // namespace merivane::routes
