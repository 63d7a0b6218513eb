#include "routes/forwarder.h"

#include <fmt/format.h>

#include <cstring>

#include "netstack/ostcp.h"
#include "platform/netif.h"
#include "platform/udpconn.h"

namespace merivane::routes {

namespace {

using namespace std::chrono_literals;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = proto;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  uint16_t ck = inetChecksum(std::span(p.data(), 20));
  p[10] = static_cast<uint8_t>(ck >> 8);
  p[11] = static_cast<uint8_t>(ck);
  if (!payload.empty()) std::memcpy(&p[20], payload.data(), payload.size());
  return p;
}

void copyLoop(netstack::Conn& from, netstack::Conn& to) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) break;
    if (!to.write(std::span(buf).first(*n))) break;
  }
  if (!to.closeWrite()) to.close();
}

}  // namespace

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

void proxyTCP(netstack::Conn& a, netstack::Conn& b) {
  std::thread t([&] { copyLoop(b, a); });
  copyLoop(a, b);
  t.join();
  a.close();
  b.close();
}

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
  f->reader_ = std::thread([raw = f.get()] { raw->readLoop(); });
  return f;
}

Forwarder::~Forwarder() { close(); }

void Forwarder::close() {
  {
    std::lock_guard l(workMu_);
    if (closed_) return;
    closed_ = true;
  }
  ctx_.cancel();
  stack_->close();
  std::set<std::shared_ptr<netstack::Conn>> live;
  {
    std::lock_guard l(workMu_);
    live = live_;
  }
  for (auto& c : live) c->close();
  if (reader_.joinable()) reader_.join();
  std::unique_lock l(workMu_);
  workDone_.wait(l, [&] { return workers_ == 0; });
}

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
  if (pkt.size() >= 40 && pkt[0] >> 4 == 6) {
    int up = opt_.upper6 ? opt_.upper6(pkt) : pkt[6];
    if (up < 0 || up == 58) return;
    (void)stack_->inject(pkt);
    return;
  }
  if (pkt.size() >= 28 && pkt[0] >> 4 == 4 && pkt[9] == 1) {
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    if (ihl < 20 || pkt.size() < ihl + 8 || pkt[ihl] != 8) return;
    {
      std::lock_guard l(workMu_);
      if (closed_ || pings_ >= opt_.maxPings) return;
      ++pings_;
    }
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

void Forwarder::track(const std::shared_ptr<netstack::Conn>& c) {
  std::lock_guard l(workMu_);
  live_.insert(c);
}

void Forwarder::untrack(const std::shared_ptr<netstack::Conn>& c) {
  std::lock_guard l(workMu_);
  live_.erase(c);
}

void Forwarder::acceptTCP(netstack::TcpRequest req) {
  const IPAddr peer = req.src().addr();
  if (!take(peer)) return;  // the dropped request resets the peer
  auto r = std::make_shared<netstack::TcpRequest>(std::move(req));
  spawn([self = shared_from_this(), r, peer] {
    const std::string dst = r->dst().string();
    std::shared_ptr<netstack::Conn> os;
    if (self->opt_.dial) {
      auto fd = self->opt_.dial("tcp", dst);
      if (fd) os = std::make_shared<netstack::OsTcpConn>(*fd);
    } else if (auto c = netstack::osDialTCP(dst, self->opt_.dialTimeout)) {
      os = std::move(*c);
    }
    if (!os) {
      r->reset();
      self->give(peer);
      return;
    }
    self->track(os);
    auto in = r->accept();
    if (!in) {
      r->reset();
      os->close();
    } else {
      (*in)->setKeepAlive(true);
      proxyTCP(**in, *os);
    }
    self->untrack(os);
    self->give(peer);
  });
}

void Forwarder::acceptUDP(std::unique_ptr<netstack::UdpConn> c) {
  const IPAddr peer = c->src().addr();
  if (!take(peer)) return;
  std::shared_ptr<netstack::UdpConn> in(std::move(c));
  spawn([self = shared_from_this(), in, peer] {
    const proto::IPPort dstPort = in->dst();
    const std::string dst = dstPort.string();
    std::unique_ptr<platform::UdpConn> os;
    if (self->opt_.dial) {
      if (auto fd = self->opt_.dial("udp", dst)) os = platform::UdpConn::adopt(*fd);
    } else if (auto u = platform::UdpConn::dial(dst)) {
      os = std::move(*u);
    }
    if (!os) {
      in->close();
      self->give(peer);
      return;
    }
    const auto idle = dstPort.port() == 53 ? self->opt_.udpIdleDNS : self->opt_.udpIdle;
    std::atomic<bool> stop{false};
    // Stack to OS on a second thread; OS to stack here. Either ending ends both.
    std::thread up([&] {
      std::vector<uint8_t> buf(65535);
      while (!stop.load()) {
        in->setReadDeadline(netstack::Clock::now() + idle);
        auto n = in->read(buf);
        if (!n || !os->send(std::span(buf).first(*n))) break;
      }
      stop.store(true);
    });
    std::vector<uint8_t> buf(65535);
    auto deadline = std::chrono::steady_clock::now() + idle;
    while (!stop.load() && !self->ctx_.done()) {
      // Short waits, so that the end of the other direction is seen soon.
      auto until = std::min(deadline, std::chrono::steady_clock::now() + 500ms);
      auto n = os->recv(buf, until);
      if (!n) {
        if (n.error().is("timeout") && std::chrono::steady_clock::now() < deadline) continue;
        break;
      }
      if (!in->write(std::span(buf).first(*n))) break;
      deadline = std::chrono::steady_clock::now() + idle;
    }
    stop.store(true);
    in->close();
    up.join();
    os.reset();
    self->give(peer);
  });
}

void Forwarder::ping(std::vector<uint8_t> pkt, size_t ihl) {
  std::span<const uint8_t> src(pkt.data() + 12, 4), dst(pkt.data() + 16, 4);
  std::span<const uint8_t> icmp(pkt.data() + ihl, pkt.size() - ihl);
  std::span<const uint8_t> payload = icmp.subspan(8);
  if (payload.size() > kMaxPingPayload) return;
  IPAddr d = IPAddr::from4(std::array<uint8_t, 4>{dst[0], dst[1], dst[2], dst[3]});
  base::Status st;
  if (opt_.ping) {
    st = opt_.ping(d, payload, 3000ms);
  } else {
    std::array<uint8_t, 4> a{dst[0], dst[1], dst[2], dst[3]};
    st = platform::icmpEcho4(a, payload, 3000ms);
  }
  if (!st || ctx_.done()) return;
  std::vector<uint8_t> reply(icmp.begin(), icmp.end());
  reply[0] = 0;
  reply[1] = 0;
  reply[2] = reply[3] = 0;
  uint16_t ck = inetChecksum(reply);
  reply[2] = static_cast<uint8_t>(ck >> 8);
  reply[3] = static_cast<uint8_t>(ck);
  auto out = ipv4Packet(1, reply, dst, src);
  if (opt_.out) opt_.out(out);
}

}  // namespace merivane::routes
