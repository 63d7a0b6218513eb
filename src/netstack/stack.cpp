/*
 * Runs a user-space TCP/IP stack on lwIP behind the Stack, TcpConn, TcpListener, TcpRequest and
 * UdpConn handles. inject gives each packet to the interface's input, where input4 and input6
 * either leave it to lwIP or consume it; packets lwIP emits are copied by linkOut into a fixed
 * ring that readPackets drains. Traffic for foreign destinations is sorted by foreign: a new TCP
 * SYN is parked as a request and a new UDP flow gets a UdpConn, both handed to the handlers by
 * drain once the core lock is released. lwIP calls and the shared records its callbacks update are
 * made under coreMutex, and each record's cv or wake lets a blocked caller see changes.
 */
#include "netstack/stack.h"

#include <algorithm>
#include <cstring>

#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/priv/tcp_priv.h"
#include "netstack/internal.h"

namespace merivane::netstack {

using base::Error;
using base::Result;
using base::Status;
using proto::IPAddr;
using proto::IPPort;

// The kinds attached to these errors let callers test for timeout, closure or would-block without
// comparing message text.
base::Error errTimeout() { return Error("i/o timeout").withKind(kKindTimeout); }
base::Error errClosedConn() { return Error("use of closed network connection").withKind(kKindClosed); }
base::Error errWouldBlock() { return Error("nothing to read yet").withKind(kKindWouldBlock); }

namespace {

// At most 128 datagrams wait in each UDP flow's queue; onUdpRecv drops any beyond that.
constexpr size_t kUdpQueue = 128;
// The temporary address slot used to accept a packet for a foreign IPv6
// destination.
constexpr int kForeign6Slot = LWIP_IPV6_NUM_ADDRESSES - 1;

const char* errText(err_t e) {
  switch (e) {
    case ERR_MEM:
      return "out of memory";
    case ERR_BUF:
      return "buffer error";
    case ERR_TIMEOUT:
      return "i/o timeout";
    case ERR_RTE:
      return "no route to host";
    case ERR_INPROGRESS:
      return "operation in progress";
    case ERR_VAL:
      return "invalid argument";
    case ERR_WOULDBLOCK:
      return "operation would block";
    case ERR_USE:
      return "address already in use";
    case ERR_ALREADY:
      return "operation already in progress";
    case ERR_ISCONN:
      return "already connected";
    case ERR_CONN:
      return "not connected";
    case ERR_IF:
      return "network interface error";
    case ERR_ABRT:
      return "connection aborted";
    case ERR_RST:
      return "connection reset by peer";
    case ERR_CLSD:
      return "use of closed network connection";
    case ERR_ARG:
      return "invalid argument";
    default:
      return "network stack error";
  }
}

// ERR_RST before the handshake has completed means the peer refused the connection; after it, the
// open connection was reset.
Error lwipError(err_t e, bool connected) {
  switch (e) {
    case ERR_RST:
      return connected ? Error("connection reset by peer") : Error("connection refused");
    case ERR_ABRT:
      return Error("connection aborted");
    case ERR_CLSD:
      return errClosedConn();
    case ERR_TIMEOUT:
      return errTimeout();
    default:
      return Error(errText(e));
  }
}

IPPort pcbLocal(const tcp_pcb* p) { return IPPort(fromLwip(p->local_ip), p->local_port); }
IPPort pcbRemote(const tcp_pcb* p) { return IPPort(fromLwip(p->remote_ip), p->remote_port); }

uint16_t be16(const uint8_t* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// Waits on cv until pred or the deadline; false on timeout.
template <class Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, const Deadline& d, Pred pred) {
  if (!d) {
    cv.wait(l, pred);
    return true;
  }
  return cv.wait_until(l, *d, pred);
}

// The pcb, or null when lwIP has freed it behind our back (a connection in
// TIME-WAIT is freed by the timer without a callback).
tcp_pcb* livePcb(ConnState* cs) {
  if (!cs->pcb) return nullptr;
  if (cs->eof || cs->wrClosed) {
    for (tcp_pcb* p = tcp_active_pcbs; p; p = p->next) {
      if (p == cs->pcb && p->callback_arg == cs) return p;
    }
    for (tcp_pcb* p = tcp_tw_pcbs; p; p = p->next) {
      if (p == cs->pcb && p->callback_arg == cs) return p;
    }
    cs->pcb = nullptr;
    if (cs->st) cs->st->conns.erase(cs);  // may end cs's life: callers hold a reference
    return nullptr;
  }
  return cs->pcb;
}

// Clears every callback and the argument so lwIP no longer calls into a ConnState that is about to
// be released.
void detachPcb(tcp_pcb* p) {
  tcp_arg(p, nullptr);
  tcp_recv(p, nullptr);
  tcp_sent(p, nullptr);
  tcp_err(p, nullptr);
}

// Forgets the pcb (lwIP keeps or frees it) and drops the stack's reference.
void release(ConnState* cs) {
  cs->pcb = nullptr;
  cs->wake();
  if (cs->st) {
    Stack::Impl* st = cs->st;
    cs->st = nullptr;
    st->conns.erase(cs);  // may destroy cs
  }
}

// With no ConnState (detached by close), data is acknowledged and freed so the window does not
// stay shut. A null pbuf is the peer's FIN; if the pcb is in TIME_WAIT or CLOSED, lwIP may free it
// without a further callback, so it is detached and released here. Data pbufs are queued whole and
// acknowledged only when takeReceived copies them out, which limits how much a slow reader
// buffers.
err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* cs = static_cast<ConnState*>(arg);
  if (!cs) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (!p) {
    cs->eof = true;
    cs->wake();
    if (pcb->state == TIME_WAIT || pcb->state == CLOSED) {
      detachPcb(pcb);
      release(cs);
    }
    return ERR_OK;
  }
  cs->rx.push_back(p);
  cs->wake();
  return ERR_OK;
}

err_t onSent(void* arg, tcp_pcb*, u16_t) {
  if (auto* cs = static_cast<ConnState*>(arg)) cs->wake();
  return ERR_OK;
}

// lwIP calls this after it has freed the pcb. Only the first error is kept, and ERR_CLSD is an
// orderly close that becomes end of stream instead of an error.
void onErr(void* arg, err_t e) {
  auto* cs = static_cast<ConnState*>(arg);
  if (!cs) return;
  // The pcb is already gone.
  if (e != ERR_CLSD && !cs->err) cs->err = lwipError(e, cs->connected);
  if (e == ERR_CLSD) cs->eof = true;
  release(cs);
}

err_t onConnected(void* arg, tcp_pcb*, err_t) {
  if (auto* cs = static_cast<ConnState*>(arg)) {
    cs->connected = true;
    cs->wake();
  }
  return ERR_OK;
}

// The stack's conns map holds the owning reference, and lwIP's callback argument is the raw
// pointer; release drops the map entry, and after that a TcpConn handle keeps the state alive.
std::shared_ptr<ConnState> attach(Stack::Impl* st, tcp_pcb* pcb) {
  auto cs = std::make_shared<ConnState>();
  cs->st = st;
  cs->pcb = pcb;
  cs->local = pcbLocal(pcb);
  cs->remote = pcbRemote(pcb);
  st->conns[cs.get()] = cs;
  tcp_arg(pcb, cs.get());
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onErr);
  tcp_nagle_disable(pcb);
  return cs;
}

// Refuses, by abort, connections for a closed listener or beyond TCP_DEFAULT_LISTEN_BACKLOG
// unaccepted ones. Returning ERR_ABRT after tcp_abort tells lwIP the pcb is already gone.
err_t onAccept(void* arg, tcp_pcb* npcb, err_t e) {
  auto* ls = static_cast<ListenerState*>(arg);
  if (e != ERR_OK || !npcb) return ERR_VAL;
  if (!ls || ls->closed || !ls->st || ls->q.size() >= TCP_DEFAULT_LISTEN_BACKLOG) {
    tcp_abort(npcb);
    return ERR_ABRT;
  }
  auto cs = attach(ls->st, npcb);
  cs->connected = true;
  ls->q.push_back(std::move(cs));
  ls->cv.notify_all();
  return ERR_OK;
}

// Accept callback of the listeners made for approved foreign SYNs: the
// waiting request gets the connection.
err_t onPromAccept(void* arg, tcp_pcb* npcb, err_t e) {
  auto* st = static_cast<Stack::Impl*>(arg);
  if (e != ERR_OK || !npcb) return ERR_VAL;
  FlowKey key{pcbRemote(npcb), pcbLocal(npcb)};
  auto it = st->pendingAccept.find(key);
  if (it == st->pendingAccept.end()) {
    tcp_abort(npcb);
    return ERR_ABRT;
  }
  auto cs = attach(st, npcb);
  cs->connected = true;
  it->second->conn = cs;
  it->second->cv.notify_all();
  return ERR_OK;
}

// The datagram is copied out, or dropped when the flow is closed or its queue is full; the pbuf is
// freed in every case.
void onUdpRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t) {
  auto* us = static_cast<UdpState*>(arg);
  if (us && !us->closed && us->q.size() < kUdpQueue) {
    std::vector<uint8_t> d(p->tot_len);
    pbuf_copy_partial(p, d.data(), p->tot_len, 0);
    us->q.push_back(std::move(d));
    us->wake();
  }
  pbuf_free(p);
}

// Copies a packet into one new RAM pbuf, or returns null if allocation fails. The u16_t casts need
// a size of at most 65535, which inject checks first.
pbuf* toPbuf(std::span<const uint8_t> pkt) {
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
  if (p) pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size()));
  return p;
}

// Both output hooks ignore the next hop: every outgoing packet is put in the ring whatever its
// destination.
err_t netifOut4(netif* n, pbuf* p, const ip4_addr_t*) {
  static_cast<Stack::Impl*>(n->state)->linkOut(p);
  return ERR_OK;
}

err_t netifOut6(netif* n, pbuf* p, const ip6_addr_t*) {
  static_cast<Stack::Impl*>(n->state)->linkOut(p);
  return ERR_OK;
}

err_t netifInit(netif* n) {
  auto* st = static_cast<Stack::Impl*>(n->state);
  n->name[0] = 'm';
  n->name[1] = 'v';
  n->output = netifOut4;
  n->output_ip6 = netifOut6;
  n->mtu = static_cast<u16_t>(st->opt.mtu);
#if LWIP_ND6_ALLOW_RA_UPDATES
  n->mtu6 = static_cast<u16_t>(st->opt.mtu);
#endif
  // No link-layer flags are set; output leaves only through the two IP hooks above.
  n->flags = 0;
  return ERR_OK;
}

// True when lwIP already has an active pcb for this flow, so its SYN is passed to lwIP instead of
// becoming a new request.
bool hasActivePcb(const FlowKey& k) {
  for (tcp_pcb* p = tcp_active_pcbs; p; p = p->next) {
    if (p->remote_port == k.src.port() && p->local_port == k.dst.port() && fromLwip(p->remote_ip) == k.src.addr() &&
        fromLwip(p->local_ip) == k.dst.addr())
      return true;
  }
  return false;
}

}  // namespace

// An invalid IPAddr becomes the zero address of type any.
ip_addr_t toLwip(const IPAddr& a) {
  ip_addr_t r;
  if (a.is4()) {
    auto b = a.as4();
    IP_ADDR4(&r, b[0], b[1], b[2], b[3]);
  } else if (a.is6()) {
    ip_addr_set_zero_ip6(&r);
    std::memcpy(ip_2_ip6(&r)->addr, a.bytes(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&r));
  } else {
    ip_addr_set_zero(&r);
    IP_SET_TYPE_VAL(r, IPADDR_TYPE_ANY);
  }
  return r;
}

IPAddr fromLwip(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
    return IPAddr::from4(b);
  }
  if (IP_IS_V6_VAL(a)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    // unmap turns an IPv4-mapped IPv6 address back into IPv4, so both forms compare equal to the
    // stack's addresses.
    return IPAddr::from16(b).unmap();
  }
  return IPAddr();
}

ConnState::~ConnState() {
  // Data still queued when the last reference goes is freed here.
  for (pbuf* p : rx) pbuf_free(p);
}

// ---- Stack::Impl: link and hooks ----

void Stack::Impl::linkOut(pbuf* p) {
  // Copies each outbound packet into slot (head + count) % N of the ring. A packet larger than a
  // slot (the MTU), or one arriving while the ring is full or closed, is counted in dropped. With
  // 1024 slots, head 1020 and count 10, the packet goes to slot 6. Only outMu is taken, so
  // readPackets never needs the core lock.
  if (p->tot_len > slot) {
    dropped++;
    return;
  }
  std::lock_guard l(outMu);
  if (outClosed || count == lens.size()) {
    dropped++;
    return;
  }
  size_t i = (head + count) % lens.size();
  pbuf_copy_partial(p, ring.data() + i * slot, p->tot_len, 0);
  lens[i] = p->tot_len;
  count++;
  outCv.notify_one();
}

// The new requests, flows and handlers are copied out under the core lock and used after it is
// released, so a handler can call back into the stack without deadlocking. When no handler is set,
// the request or connection is destroyed here, and its destructor answers it.
void Stack::Impl::drain() {
  std::vector<std::shared_ptr<PendingSyn>> tcp;
  std::vector<std::shared_ptr<UdpState>> udp;
  std::function<void(TcpRequest)> th;
  std::function<void(std::unique_ptr<UdpConn>)> uh;
  {
    std::lock_guard l(coreMutex());
    if (newTcp.empty() && newUdp.empty()) return;
    tcp.swap(newTcp);
    udp.swap(newUdp);
    th = tcpHandler;
    uh = udpHandler;
  }
  for (auto& p : tcp) {
    TcpRequest r(std::move(p));
    if (th) th(std::move(r));
  }
  for (auto& u : udp) {
    auto c = std::make_unique<UdpConn>(std::move(u));
    if (uh) uh(std::move(c));
  }
}

namespace {

// Takes one of src's slots unless it has max of them already.
bool takeSlot(std::unordered_map<IPAddr, size_t>& perPeer, const IPAddr& src, size_t max) {
  auto it = perPeer.find(src);
  if (it == perPeer.end()) {
    if (max == 0) return false;
    perPeer.emplace(src, 1);
    return true;
  }
  if (it->second >= max) return false;
  it->second++;
  return true;
}

void giveSlot(std::unordered_map<IPAddr, size_t>& perPeer, const IPAddr& src) {
  auto it = perPeer.find(src);
  if (it == perPeer.end()) return;
  // Erasing at zero keeps only peers that hold slots in the map.
  if (--it->second == 0) perPeer.erase(it);
}

// Half-open connections (SYN received, handshake not complete) from src to
// dst.
size_t halfOpen(const IPAddr& src, const IPPort& dst) {
  size_t n = 0;
  for (tcp_pcb* p = tcp_active_pcbs; p; p = p->next) {
    if (p->state == SYN_RCVD && p->local_port == dst.port() && fromLwip(p->remote_ip) == src &&
        fromLwip(p->local_ip) == dst.addr())
      n++;
  }
  return n;
}

// Whether a TCP segment to one of the stack's own addresses is a SYN that
// its source may not open now.
bool tooManyHalfOpen(const Stack::Impl& st, const uint8_t* l4, size_t avail, const IPAddr& src, const IPAddr& dst) {
  // A segment shorter than 14 bytes has no flags byte (offset 13) and is let through. Only a bare
  // SYN counts, and its destination port is read at offset 2.
  if (avail < 14) return false;
  uint8_t flags = l4[13];
  if (!(flags & TCP_SYN) || (flags & (TCP_ACK | TCP_RST))) return false;
  return halfOpen(src, IPPort(dst, be16(l4 + 2))) >= st.opt.maxHalfOpenPerPeer;
}

}  // namespace

void Stack::Impl::releaseTcpSlot(PendingSyn& ps) {
  // counted makes the slot go back at most once, although accept, reset and the failure paths all
  // call this.
  if (!ps.counted) return;
  ps.counted = false;
  giveSlot(tcpPerPeer, ps.key.src.addr());
}

void Stack::Impl::releaseUdpSlot(const UdpState& us) { giveSlot(udpPerPeer, us.key.src.addr()); }

namespace {

// Classifies a packet for a foreign destination: consumes it (returns
// true) or lets lwIP take it as if the destination were ours (false).
// `l4` points at the transport header, `avail` bytes of it in the first pbuf.
enum class Verdict { drop, deliver, queued };

// TCP: segments without a bare SYN, and SYNs of approved flows, are delivered, so an accepted
// connection's later segments reach its pcb. A new SYN within the limits is copied whole into a
// PendingSyn, filed in pending and newTcp, then dropped; TcpRequest::accept or reset replays it
// later. UDP: the first datagram of a flow creates a udp_pcb bound to the foreign destination and
// connected to the source, and is delivered to it.
Verdict foreign(Stack::Impl* st, pbuf* p, uint8_t proto, const uint8_t* l4, size_t avail, const IPAddr& src,
                const IPAddr& dst) {
  if (proto == IP_PROTO_TCP) {
    // A TCP header is at least 20 bytes; anything shorter in the first pbuf is dropped.
    if (!st->tcpHandler || avail < 20) return Verdict::drop;
    FlowKey k{IPPort(src, be16(l4)), IPPort(dst, be16(l4 + 2))};
    uint8_t flags = l4[13];
    bool syn = (flags & TCP_SYN) && !(flags & (TCP_ACK | TCP_RST));
    if (!syn || st->approved.contains(k)) return Verdict::deliver;
    if (st->pending.contains(k)) return Verdict::drop;  // retransmitted SYN
    // A SYN for a flow that lwIP already carries goes to its pcb.
    if (hasActivePcb(k)) return Verdict::deliver;
    if (st->pending.size() >= st->opt.maxPendingTcp) return Verdict::drop;
    if (!takeSlot(st->tcpPerPeer, src, st->opt.maxPendingTcpPerPeer)) return Verdict::drop;
    auto ps = std::make_shared<PendingSyn>();
    ps->stack = st->self;
    ps->key = k;
    ps->counted = true;
    ps->syn.resize(p->tot_len);
    pbuf_copy_partial(p, ps->syn.data(), p->tot_len, 0);
    st->pending[k] = ps;
    st->newTcp.push_back(std::move(ps));
    return Verdict::drop;
  }
  if (proto == IP_PROTO_UDP) {
    if (!st->udpHandler || avail < 8) return Verdict::drop;
    FlowKey k{IPPort(src, be16(l4)), IPPort(dst, be16(l4 + 2))};
    if (st->udpFlows.contains(k)) return Verdict::deliver;
    if (st->udpFlows.size() >= st->opt.maxUdpFlows) return Verdict::drop;
    if (!takeSlot(st->udpPerPeer, src, st->opt.maxUdpFlowsPerPeer)) return Verdict::drop;
    udp_pcb* pcb = udp_new_ip_type(dst.is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (!pcb) {
      giveSlot(st->udpPerPeer, src);
      return Verdict::drop;
    }
    // Address reuse lets several flows share one destination address and port, each told apart by
    // the source it is connected to.
    ip_set_option(pcb, SOF_REUSEADDR);
    udp_bind_netif(pcb, &st->nif);
    ip_addr_t d = toLwip(dst), s = toLwip(src);
    if (udp_bind(pcb, &d, k.dst.port()) != ERR_OK || udp_connect(pcb, &s, k.src.port()) != ERR_OK) {
      udp_remove(pcb);
      giveSlot(st->udpPerPeer, src);
      return Verdict::drop;
    }
    auto us = std::make_shared<UdpState>();
    us->st = st;
    us->pcb = pcb;
    us->key = k;
    udp_recv(pcb, onUdpRecv, us.get());
    st->udps[us.get()] = us;
    st->udpFlows[k] = us.get();
    st->newUdp.push_back(std::move(us));
    return Verdict::deliver;
  }
  return Verdict::drop;
}

}  // namespace

// Returning 0 leaves p to lwIP; returning 1 means p was consumed here, either freed or passed to
// ip4_input. Packets too short or with a bad header length are left to lwIP, which drops them.
int Stack::Impl::input4(pbuf* p) {
  if (p->len < 20) return 0;  // lwIP drops it
  const auto* h = static_cast<const uint8_t*>(p->payload);
  size_t ihl = static_cast<size_t>(h[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > p->len) return 0;
  ip4_addr_t dest;
  std::memcpy(&dest.addr, h + 16, 4);
  uint16_t frag = be16(h + 6);
  IPAddr src = IPAddr::from4({h[12], h[13], h[14], h[15]});
  // The interface's address is this stack's own, or (without one) the
  // foreign destination being delivered just now.
  if ((hasV4 || !ip4_addr_isany_val(dest)) && ip4_addr_cmp(&dest, netif_ip4_addr(&nif))) {
    // Only the stack's own IPv4 address gets the half-open limit, and only for an unfragmented
    // packet or a first fragment, which carries the TCP header.
    if (hasV4 && h[9] == IP_PROTO_TCP && (frag & 0x1fff) == 0 && tooManyHalfOpen(*this, h + ihl, p->len - ihl, src, addr4)) {
      pbuf_free(p);
      return 1;
    }
    return 0;
  }
  // Multicast and broadcast are left to lwIP and never create foreign flows.
  if (ip4_addr_ismulticast(&dest) || ip4_addr_isbroadcast(&dest, &nif)) return 0;
  IPAddr dst = IPAddr::from4({h[16], h[17], h[18], h[19]});
  Verdict v = Verdict::drop;
  // Later fragments carry no transport header, so v stays drop and they are freed below.
  if ((frag & 0x1fff) == 0) v = foreign(this, p, h[9], h + ihl, p->len - ihl, src, dst);
  if (v == Verdict::deliver) {
    // Take the packet as if the destination were this interface's address.
    ip4_addr_t saved = *netif_ip4_addr(&nif);
    ip4_addr_copy(*ip_2_ip4(&nif.ip_addr), dest);
    IP_SET_TYPE_VAL(nif.ip_addr, IPADDR_TYPE_V4);
    ip4_input(p, &nif);
    ip4_addr_copy(*ip_2_ip4(&nif.ip_addr), saved);
    return 1;
  }
  pbuf_free(p);
  return 1;
}

int Stack::Impl::input6(pbuf* p) {
  if (p->len < 40) return 0;
  const auto* h = static_cast<const uint8_t*>(p->payload);
  std::array<uint8_t, 16> d;
  std::memcpy(d.data(), h + 24, 16);
  // IPv6 packets are not reassembled or searched for extension headers; the byte at offset 6 is
  // taken as the transport protocol.
  if (d[0] == 0xff) return 0;  // multicast: lwIP decides
  std::array<uint8_t, 16> s;
  std::memcpy(s.data(), h + 8, 16);
  IPAddr dst = IPAddr::from16(d), src = IPAddr::from16(s);
  for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
    if (ip6_addr_isvalid(netif_ip6_addr_state(&nif, i)) &&
        std::memcmp(netif_ip6_addr(&nif, i)->addr, d.data(), 16) == 0) {
      // The half-open limit applies only to the stack's own addresses, as for IPv4.
      if (h[6] == IP_PROTO_TCP && tooManyHalfOpen(*this, h + 40, p->len - 40, src.unmap(), dst)) {
        pbuf_free(p);
        return 1;
      }
      return 0;
    }
  }
  // Only a transport header right after the fixed header is looked at.
  Verdict v = foreign(this, p, h[6], h + 40, p->len - 40, src, dst);
  if (v == Verdict::deliver) {
    ip6_addr_t a;
    std::memcpy(a.addr, d.data(), 16);
    ip6_addr_clear_zone(&a);
    ip6_addr_assign_zone(&a, IP6_UNKNOWN, &nif);
    // The foreign address occupies the last address slot, as preferred, only for the duration of
    // ip6_input and is then invalidated; the stack's own IPv6 address sits in slot 0.
    ip_addr_copy_from_ip6(nif.ip6_addr[kForeign6Slot], a);
    nif.ip6_addr_state[kForeign6Slot] = IP6_ADDR_PREFERRED;
    ip6_input(p, &nif);
    nif.ip6_addr_state[kForeign6Slot] = IP6_ADDR_INVALID;
    ip_addr_set_zero_ip6(&nif.ip6_addr[kForeign6Slot]);
    return 1;
  }
  pbuf_free(p);
  return 1;
}

// ---- Stack ----

Result<std::shared_ptr<Stack>> Stack::create(Options opt) {
  // The MTU must lie between 1280, the IPv6 minimum, and 65535, which fits lwIP's u16_t MTU. A
  // queue length of 0 means the default of 1024 packets.
  if (opt.mtu < 1280 || opt.mtu > 65535) return base::failf("netstack: bad MTU {}", opt.mtu);
  if (opt.queueLen == 0) opt.queueLen = 1024;
  std::shared_ptr<Stack> s(new Stack);
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.self = s;
  // At most one IPv4 and one IPv6 address are accepted; a second of either family, or an invalid
  // address, fails.
  for (const auto& a : opt.addrs) {
    IPAddr u = a.unmap();
    if (u.is4() && !im.hasV4) {
      im.hasV4 = true;
      im.addr4 = u;
    } else if (u.is6() && !im.hasV6) {
      im.hasV6 = true;
      im.addr6 = u;
    } else {
      return base::failf("netstack: bad local address {}", a.string());
    }
  }
  im.opt = std::move(opt);
  // Each ring slot holds one MTU-sized packet: with 1024 slots and an MTU of 1280 the ring is
  // 1310720 bytes.
  im.slot = static_cast<size_t>(im.opt.mtu);
  im.ring.resize(im.slot * im.opt.queueLen);
  im.lens.resize(im.opt.queueLen);

  // acquireCore is paired with releaseCore both in close and on the failure below.
  acquireCore();
  std::lock_guard l(coreMutex());
  ip4_addr_t a4, mask, gw;
  ip4_addr_set_zero(&a4);
  ip4_addr_set_zero(&gw);
  // The all-ones mask and zero gateway give the interface only its own address.
  IP4_ADDR(&mask, 255, 255, 255, 255);
  if (im.hasV4) {
    ip_addr_t la = toLwip(im.addr4);
    a4 = *ip_2_ip4(&la);
  }
  if (!netif_add(&im.nif, &a4, &mask, &gw, &im, netifInit, ip_input)) {
    releaseCore();
    return base::fail("netstack: cannot add the network interface");
  }
  im.added = true;
  if (im.hasV6) {
    ip_addr_t a6 = toLwip(im.addr6);
    netif_ip6_addr_set(&im.nif, 0, ip_2_ip6(&a6));
    netif_ip6_addr_set_state(&im.nif, 0, IP6_ADDR_PREFERRED);
  }
  netif_set_link_up(&im.nif);
  netif_set_up(&im.nif);
  return s;
}

Stack::~Stack() { close(); }

bool Stack::closed() const {
  std::lock_guard l(coreMutex());
  return impl_->closed;
}

void Stack::close() {
  // conns is copied because livePcb and release erase from it during the loop. Each live pcb is
  // detached before the abort so lwIP's error callback does not reach the ConnState; waiters then
  // see a closed-connection error. Listeners, UDP flows, request listeners and pending SYNs are
  // ended and their waiters woken, and the ring is closed last under outMu to wake readPackets.
  Impl& im = *impl_;
  {
    std::lock_guard l(coreMutex());
    if (im.closed) return;
    im.closed = true;
    auto conns = im.conns;
    for (auto& [raw, cs] : conns) {
      if (tcp_pcb* p = livePcb(raw)) {
        detachPcb(p);
        tcp_abort(p);
      }
      if (!cs->err) cs->err = errClosedConn();
      release(raw);
    }
    for (auto& [raw, ls] : im.listeners) {
      if (ls->pcb) {
        tcp_arg(ls->pcb, nullptr);
        tcp_accept(ls->pcb, nullptr);
        tcp_close(ls->pcb);
        ls->pcb = nullptr;
      }
      ls->st = nullptr;
      ls->closed = true;
      ls->cv.notify_all();
    }
    im.listeners.clear();
    for (auto& [raw, us] : im.udps) {
      if (us->pcb) udp_remove(us->pcb);
      us->pcb = nullptr;
      us->st = nullptr;
      us->closed = true;
      us->wake();
    }
    im.udps.clear();
    im.udpFlows.clear();
    im.udpPerPeer.clear();
    im.tcpPerPeer.clear();
    for (auto& [k, pl] : im.promListeners) {
      tcp_arg(pl.pcb, nullptr);
      tcp_accept(pl.pcb, nullptr);
      tcp_close(pl.pcb);
    }
    im.promListeners.clear();
    for (auto& [k, ps] : im.pending) {
      // done makes a later accept or reset of these requests a no-op.
      ps->done = true;
      ps->cv.notify_all();
    }
    // Waiters in TcpRequest::accept wake, see im.closed and give up.
    for (auto& [k, ps] : im.pendingAccept) ps->cv.notify_all();
    im.pending.clear();
    im.approved.clear();
    im.newTcp.clear();
    im.newUdp.clear();
    im.tcpHandler = nullptr;
    im.udpHandler = nullptr;
    if (im.added) {
      netif_remove(&im.nif);
      im.added = false;
    }
  }
  {
    std::lock_guard l(im.outMu);
    im.outClosed = true;
    im.outCv.notify_all();
  }
  releaseCore();
}

Status Stack::inject(std::span<const uint8_t> pkt) {
  Impl& im = *impl_;
  // Empty or oversized packets, and packets whose pbuf cannot be allocated, are dropped while
  // reporting success.
  if (pkt.empty() || pkt.size() > 65535) return {};
  pbuf* p = toPbuf(pkt);
  if (!p) return {};
  {
    std::lock_guard l(coreMutex());
    if (im.closed) {
      pbuf_free(p);
      return base::fail(errClosedConn());
    }
    im.nif.input(p, &im.nif);
  }
  // drain runs after the core lock is released, so handlers for new flows run on the injecting
  // thread.
  im.drain();
  return {};
}

// Blocks until at least one packet is queued, the stack closes or ctx is done. The onDone callback
// takes outMu itself, so the lock is released while it is registered and the loop rechecks before
// waiting.
Result<size_t> Stack::readPackets(const base::Context& ctx, std::span<const std::span<uint8_t>> bufs,
                                  std::span<size_t> sizes, size_t offset) {
  Impl& im = *impl_;
  if (bufs.empty()) return size_t{0};
  std::optional<uint64_t> hook;
  std::unique_lock l(im.outMu);
  while (im.count == 0 && !im.outClosed) {
    if (ctx.done()) break;
    if (!hook) {
      l.unlock();
      hook = ctx.onDone([&im] {
        std::lock_guard g(im.outMu);
        im.outCv.notify_all();
      });
      l.lock();
      continue;
    }
    im.outCv.wait(l);
  }
  size_t n = 0;
  // A packet that does not fit after offset leaves the ring, is counted as dropped and is not
  // returned. With offset 16, a 1296-byte buffer and a 1281-byte packet, 16 + 1281 > 1296, so it
  // is dropped.
  while (im.count > 0 && n < bufs.size() && n < sizes.size()) {
    size_t len = im.lens[im.head];
    const uint8_t* src = im.ring.data() + im.head * im.slot;
    im.head = (im.head + 1) % im.lens.size();
    im.count--;
    if (offset + len > bufs[n].size()) {
      im.dropped++;
      continue;
    }
    std::memcpy(bufs[n].data() + offset, src, len);
    sizes[n] = len;
    n++;
  }
  bool closed = im.outClosed;
  l.unlock();
  if (hook) ctx.removeOnDone(*hook);
  // Packets already taken are returned before closure or cancellation is reported, so a caller
  // drains what was queued.
  if (n > 0) return n;
  if (closed) return base::fail(errClosedConn());
  if (ctx.done()) return base::fail(ctx.err());
  return size_t{0};
}

// An invalid local address listens on every address of both families; otherwise the address must
// be one of the stack's own, after unmapping.
Result<std::unique_ptr<TcpListener>> Stack::listenTCP(IPPort local) {
  Impl& im = *impl_;
  IPAddr a = local.addr().unmap();
  std::lock_guard l(coreMutex());
  if (im.closed) return base::fail(errClosedConn());
  if (a.isValid() && a != im.addr4 && a != im.addr6)
    return base::failf("listen tcp {}: address is not the stack's own", local.string());
  u8_t type = !a.isValid() ? IPADDR_TYPE_ANY : a.is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6;
  tcp_pcb* pcb = tcp_new_ip_type(type);
  if (!pcb) return base::failf("listen tcp {}: out of memory", local.string());
  tcp_bind_netif(pcb, &im.nif);
  // Connections that a closed listener left in TIME_WAIT (lwIP's pcb lists
  // are shared by every stack of the process) must not keep a new listener
  // off its port; two listeners on one address and port still cannot be.
  ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t la;
  if (a.isValid()) {
    la = toLwip(a);
  } else {
    ip_addr_copy(la, *IP_ANY_TYPE);
  }
  std::string where = a.isValid() ? local.string() : ":" + std::to_string(local.port());
  if (err_t e = tcp_bind(pcb, &la, local.port()); e != ERR_OK) {
    tcp_close(pcb);
    return base::failf("listen tcp {}: {}", where, e == ERR_USE ? "address already in use" : errText(e));
  }
  // With address reuse the bind above succeeds beside another listener;
  // listen is where that one is found.
  err_t le = ERR_OK;
  // A backlog of TCP_DEFAULT_LISTEN_BACKLOG matches the limit that onAccept applies to unaccepted
  // connections.
  tcp_pcb* lp = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &le);
  if (!lp) {
    tcp_close(pcb);
    return base::failf("listen tcp {}: {}", where,
                       le == ERR_USE ? "address already in use" : le == ERR_MEM ? "out of memory" : errText(le));
  }
  auto ls = std::make_shared<ListenerState>();
  ls->st = &im;
  ls->pcb = lp;
  // The port comes from the listening pcb, so binding port 0 records the port lwIP chose.
  ls->addr = IPPort(a, lp->local_port);
  tcp_arg(lp, ls.get());
  tcp_accept(lp, onAccept);
  im.listeners[ls.get()] = ls;
  return std::make_unique<TcpListener>(std::move(ls));
}

// Connects from the stack's own address of the remote's family, on a port lwIP picks (bind to port
// 0). The wait ends when the connection is up, on an error, when the pcb is released, on
// cancellation, or at the context deadline; the onDone callback notifies cv under the core lock,
// so a cancel cannot slip in between check and wait. On failure a remaining pcb is detached and
// aborted and the stack's reference dropped.
Result<std::unique_ptr<TcpConn>> Stack::dialTCP(const base::Context& ctx, IPPort remote) {
  Impl& im = *impl_;
  IPAddr ra = remote.addr().unmap();
  std::string what = "dial tcp " + IPPort(ra, remote.port()).string() + ": ";
  IPAddr la = ra.is4() ? im.addr4 : ra.is6() ? im.addr6 : IPAddr();
  if (!la.isValid()) return base::fail(what + "no local address of that family");
  std::shared_ptr<ConnState> cs;
  {
    std::lock_guard l(coreMutex());
    if (im.closed) return base::fail(Error::wrap(what.substr(0, what.size() - 2), errClosedConn()));
    tcp_pcb* pcb = tcp_new_ip_type(ra.is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (!pcb) return base::fail(what + "out of memory");
    tcp_bind_netif(pcb, &im.nif);
    ip_addr_t lwl = toLwip(la), lwr = toLwip(ra);
    if (err_t e = tcp_bind(pcb, &lwl, 0); e != ERR_OK) {
      tcp_close(pcb);
      return base::fail(what + errText(e));
    }
    cs = attach(&im, pcb);
    if (err_t e = tcp_connect(pcb, &lwr, remote.port(), onConnected); e != ERR_OK) {
      detachPcb(pcb);
      tcp_abort(pcb);
      release(cs.get());
      return base::fail(what + errText(e));
    }
    cs->local = pcbLocal(pcb);
    // The remote end is taken from the unmapped argument, so an IPv4-mapped remote reads as IPv4.
    cs->remote = IPPort(ra, remote.port());
  }
  uint64_t hook = ctx.onDone([cs] {
    std::lock_guard g(coreMutex());
    cs->cv.notify_all();
  });
  std::unique_lock l(coreMutex());
  auto dl = ctx.deadline();
  while (!cs->connected && !cs->err && cs->pcb && !ctx.done()) {
    if (dl) {
      cs->cv.wait_until(l, *dl);
      // The clock is checked after each wake, since a notify can arrive just before the deadline
      // as well as after it.
      if (Clock::now() >= *dl) break;
    } else {
      cs->cv.wait(l);
    }
  }
  bool ok = cs->connected && !cs->err;
  std::optional<Error> fail;
  if (!ok) {
    if (cs->err) {
      fail = Error::wrap(what.substr(0, what.size() - 2), *cs->err);
    } else if (dl && Clock::now() >= *dl) {
      fail = Error::wrap(what.substr(0, what.size() - 2), errTimeout());
    } else {
      // Reached when the pcb vanished with no error recorded, or when ctx was cancelled.
      fail = Error(what + (ctx.done() ? ctx.err() : std::string("use of closed network connection")));
    }
    if (tcp_pcb* p = cs->pcb) {
      detachPcb(p);
      tcp_abort(p);
    }
    release(cs.get());
  }
  l.unlock();
  ctx.removeOnDone(hook);
  if (!ok) return base::fail(*fail);
  return std::make_unique<TcpConn>(std::move(cs));
}

void Stack::setTcpHandler(std::function<void(TcpRequest)> h) {
  std::lock_guard l(coreMutex());
  // Handlers set after close are ignored, so a closed stack holds no callbacks.
  if (!impl_->closed) impl_->tcpHandler = std::move(h);
}

void Stack::setUdpHandler(std::function<void(std::unique_ptr<UdpConn>)> h) {
  std::lock_guard l(coreMutex());
  if (!impl_->closed) impl_->udpHandler = std::move(h);
}

const std::vector<IPAddr>& Stack::addrs() const { return impl_->opt.addrs; }
int Stack::mtu() const { return impl_->opt.mtu; }
// Counts packets dropped in linkOut and in readPackets.
uint64_t Stack::droppedOutbound() const { return impl_->dropped.load(); }

// ---- TcpConn ----

TcpConn::~TcpConn() { close(); }

namespace {

// Copies what has arrived into buf and opens the window by as much (core
// lock held, rx not empty).
size_t takeReceived(ConnState* s, std::span<uint8_t> buf) {
  size_t n = 0;
  while (n < buf.size() && !s->rx.empty()) {
    pbuf* p = s->rx.front();
    size_t want = std::min<size_t>(buf.size() - n, p->tot_len);
    size_t c = pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(want), 0);
    n += c;
    p = pbuf_free_header(p, static_cast<u16_t>(c));
    if (p) {
      s->rx.front() = p;
    } else {
      s->rx.pop_front();
    }
  }
  if (tcp_pcb* p = livePcb(s)) {
    for (size_t left = n; left > 0;) {
      u16_t c = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
      tcp_recved(p, c);
      left -= c;
    }
  }
  return n;
}

}  // namespace

// Queued data is returned even after end of stream or an error, so nothing received is lost; after
// that, eof gives 0 and err its error. A wake from setReadDeadline rechecks the loop with the new
// deadline.
Result<size_t> TcpConn::read(std::span<uint8_t> buf) {
  ConnState* s = s_.get();
  std::unique_lock l(coreMutex());
  for (;;) {
    if (s->userClosed) return base::fail(errClosedConn());
    if (!s->rx.empty()) break;
    if (s->eof) return size_t{0};
    if (s->err) return base::fail(*s->err);
    if (!s->pcb) return base::fail(errClosedConn());
    if (buf.empty()) return size_t{0};
    if (s->rd && Clock::now() >= *s->rd) return base::fail(errTimeout());
    if (s->rd) {
      s->cv.wait_until(l, *s->rd);
    } else {
      s->cv.wait(l);
    }
  }
  return takeReceived(s, buf);
}

// Same order as read, but with nothing queued it fails with the would-block kind instead of
// waiting.
Result<size_t> TcpConn::tryRead(std::span<uint8_t> buf) {
  ConnState* s = s_.get();
  std::lock_guard l(coreMutex());
  if (s->userClosed) return base::fail(errClosedConn());
  if (s->rx.empty()) {
    if (s->eof) return size_t{0};
    if (s->err) return base::fail(*s->err);
    if (!s->pcb) return base::fail(errClosedConn());
    return base::fail(errWouldBlock());
  }
  return takeReceived(s, buf);
}


// Queues as much as the send buffer and segment queue allow and returns that count, which may be
// 0; ERR_MEM stops early without an error. The queue check keeps 8 entries below TCP_SND_QUEUELEN.
// TCP_WRITE_FLAG_COPY makes lwIP copy the bytes, so buf need not outlive the call.
Result<size_t> TcpConn::tryWrite(std::span<const uint8_t> buf) {
  ConnState* s = s_.get();
  size_t done = 0;
  std::lock_guard l(coreMutex());
  if (s->userClosed || s->wrClosed) return base::fail(errClosedConn());
  if (s->err) return base::fail(*s->err);
  tcp_pcb* p = livePcb(s);
  if (!p) return base::fail(errClosedConn());
  while (done < buf.size()) {
    size_t left = buf.size() - done;
    size_t room = tcp_sndbuf(p);
    if (tcp_sndqueuelen(p) + 8 >= TCP_SND_QUEUELEN) room = 0;
    if (room == 0) break;
    size_t n = std::min<size_t>({room, left, 0xffff});
    u8_t flags = TCP_WRITE_FLAG_COPY | (n < left ? TCP_WRITE_FLAG_MORE : 0);
    err_t e = tcp_write(p, buf.data() + done, static_cast<u16_t>(n), flags);
    if (e == ERR_MEM) break;
    if (e != ERR_OK) return base::fail(lwipError(e, true));
    done += n;
  }
  tcp_output(p);
  return done;
}

void TcpConn::setNotify(std::function<void()> fn) {
  std::lock_guard l(coreMutex());
  s_->notify = std::move(fn);
}

// Blocks until every byte is queued. It waits for room of at least min(left, 16 KiB) before
// writing, so a large write is not cut into many small segments as the window opens: with 100 KiB
// left and 4 KiB of room it waits, while 10 bytes left need only 10 bytes of room. Before each
// wait tcp_output pushes what is queued, and onSent's wake ends the wait.
Result<size_t> TcpConn::write(std::span<const uint8_t> buf) {
  ConnState* s = s_.get();
  size_t done = 0;
  std::unique_lock l(coreMutex());
  while (done < buf.size()) {
    if (s->userClosed || s->wrClosed) return base::fail(errClosedConn());
    if (s->err) return base::fail(*s->err);
    tcp_pcb* p = livePcb(s);
    if (!p) return base::fail(errClosedConn());
    size_t left = buf.size() - done;
    size_t room = tcp_sndbuf(p);
    if (tcp_sndqueuelen(p) + 8 >= TCP_SND_QUEUELEN) room = 0;
    if (room >= std::min<size_t>(left, 16 * 1024)) {
      size_t n = std::min<size_t>({room, left, 0xffff});
      u8_t flags = TCP_WRITE_FLAG_COPY | (n < left ? TCP_WRITE_FLAG_MORE : 0);
      err_t e = tcp_write(p, buf.data() + done, static_cast<u16_t>(n), flags);
      if (e == ERR_OK) {
        done += n;
        continue;
      }
      if (e != ERR_MEM) return base::fail(lwipError(e, true));
    }
    tcp_output(p);
    if (s->wd && Clock::now() >= *s->wd) return base::fail(errTimeout());
    if (s->wd) {
      s->cv.wait_until(l, *s->wd);
    } else {
      s->cv.wait(l);
    }
  }
  if (tcp_pcb* p = livePcb(s)) tcp_output(p);
  return done;
}

Status TcpConn::closeWrite() {
  ConnState* s = s_.get();
  std::lock_guard l(coreMutex());
  if (s->userClosed) return base::fail(errClosedConn());
  if (s->wrClosed) return {};
  tcp_pcb* p = livePcb(s);
  // wrClosed is set even when the pcb is gone, so later writes fail; a repeated closeWrite
  // succeeds.
  s->wrClosed = true;
  if (!p) return s->err ? base::fail(*s->err) : base::fail(errClosedConn());
  if (err_t e = tcp_shutdown(p, 0, 1); e != ERR_OK) return base::fail(lwipError(e, true));
  tcp_output(p);
  return {};
}

void TcpConn::close() {
  // A moved-from handle has no state to close.
  if (!s_) return;
  ConnState* s = s_.get();
  std::lock_guard l(coreMutex());
  if (s->userClosed) return;
  s->userClosed = true;
  if (tcp_pcb* p = livePcb(s)) {
    detachPcb(p);
    // The pcb is detached first so no callback reaches s; if tcp_close fails, the connection is
    // aborted instead.
    if (tcp_close(p) != ERR_OK) tcp_abort(p);
  }
  for (pbuf* p : s->rx) pbuf_free(p);
  s->rx.clear();
  release(s);
}

void TcpConn::setReadDeadline(Deadline d) {
  std::lock_guard l(coreMutex());
  s_->rd = d;
  s_->cv.notify_all();
}

void TcpConn::setWriteDeadline(Deadline d) {
  std::lock_guard l(coreMutex());
  s_->wd = d;
  s_->cv.notify_all();
}

std::string TcpConn::localAddr() const { return s_->local.string(); }
std::string TcpConn::remoteAddr() const { return s_->remote.string(); }

void TcpConn::setKeepAlive(bool on) {
  std::lock_guard l(coreMutex());
  tcp_pcb* p = livePcb(s_.get());
  if (!p) return;
  if (on) {
    ip_set_option(p, SOF_KEEPALIVE);
    // lwIP keepalive times are in milliseconds: probing starts after 60 s idle and repeats every
    // 10 s.
    p->keep_idle = 60000;
    p->keep_intvl = 10000;
  } else {
    ip_reset_option(p, SOF_KEEPALIVE);
  }
}

// ---- TcpListener ----

TcpListener::~TcpListener() { close(); }

Result<std::unique_ptr<Conn>> TcpListener::accept() {
  ListenerState* s = s_.get();
  std::unique_lock l(coreMutex());
  // Waits with no deadline. closed is checked first, so connections still queued are not handed
  // out after close.
  s->cv.wait(l, [&] { return s->closed || !s->q.empty(); });
  if (s->closed) return base::fail(errClosedConn());
  auto cs = std::move(s->q.front());
  s->q.pop_front();
  return std::make_unique<TcpConn>(std::move(cs));
}

void TcpListener::close() {
  if (!s_) return;
  // The queue is moved out under the lock, and its connections are closed after the lock is
  // released, because TcpConn::close takes the core lock itself.
  std::deque<std::shared_ptr<ConnState>> rest;
  {
    std::lock_guard l(coreMutex());
    ListenerState* s = s_.get();
    if (s->closed) return;
    s->closed = true;
    if (s->pcb) {
      tcp_arg(s->pcb, nullptr);
      tcp_accept(s->pcb, nullptr);
      tcp_close(s->pcb);
      s->pcb = nullptr;
    }
    if (s->st) s->st->listeners.erase(s);
    s->st = nullptr;
    rest.swap(s->q);
    s->cv.notify_all();
  }
  // Connections nobody accepted are closed (TcpConn's destructor).
  for (auto& cs : rest) TcpConn c(std::move(cs));
}

std::string TcpListener::addr() const { return s_->addr.string(); }

// ---- TcpRequest ----

TcpRequest::~TcpRequest() {
  // A request that was neither accepted nor reset is reset when its handle goes.
  if (p_) reset();
}

IPPort TcpRequest::src() const { return p_->key.src; }
IPPort TcpRequest::dst() const { return p_->key.dst; }

namespace {

// Injects the saved SYN again with its flow approved; core lock held.
void replaySyn(Stack::Impl& im, PendingSyn& ps) {
  // Approving the flow first makes foreign deliver the replayed SYN to lwIP instead of parking it
  // again.
  im.approved.insert(ps.key);
  if (pbuf* p = toPbuf(ps.syn)) im.nif.input(p, &im.nif);
}

}  // namespace

// The stack is reached through a weak pointer, so a request that outlives its stack does nothing.
// done stops a second answer. The flow is approved only around the replay, so a later SYN of the
// same flow becomes a new request.
void TcpRequest::reset() {
  auto ps = p_;
  auto st = ps->stack.lock();
  if (!st) return;
  {
    std::lock_guard l(coreMutex());
    Stack::Impl& im = st->impl();
    if (ps->done || im.closed) return;
    ps->done = true;
    im.pending.erase(ps->key);
    im.releaseTcpSlot(*ps);
    // No listener takes it: lwIP answers the SYN with a reset.
    replaySyn(im, *ps);
    im.approved.erase(ps->key);
  }
  st->impl().drain();
}

// Opens a listener on the exact foreign destination with onPromAccept, or shares one through refs;
// files the request in pendingAccept and replays the SYN. The handshake ends in onPromAccept,
// which hands over the ConnState. The flow stays approved during the wait, so retransmitted SYNs
// and the client's ACK reach lwIP. A timeout of 0 returns almost at once, because the handshake
// needs the client's reply.
Result<std::unique_ptr<TcpConn>> TcpRequest::accept(std::chrono::milliseconds timeout) {
  auto ps = p_;
  auto st = ps->stack.lock();
  if (!st) return base::fail(errClosedConn());
  Stack::Impl& im = st->impl();
  std::unique_lock l(coreMutex());
  if (ps->done || im.closed) return base::fail(errClosedConn());
  ps->done = true;
  im.pending.erase(ps->key);
  const IPPort dst = ps->key.dst;
  PromListener& pl = im.promListeners[dst];
  if (!pl.pcb) {
    tcp_pcb* pcb = tcp_new_ip_type(dst.addr().is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    tcp_pcb* lp = nullptr;
    if (pcb) {
      ip_set_option(pcb, SOF_REUSEADDR);
      tcp_bind_netif(pcb, &im.nif);
      ip_addr_t a = toLwip(dst.addr());
      if (tcp_bind(pcb, &a, dst.port()) == ERR_OK) lp = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
      if (!lp) tcp_close(pcb);
    }
    if (!lp) {
      im.promListeners.erase(dst);
      replaySyn(im, *ps);  // answered with a reset
      im.approved.erase(ps->key);
      im.releaseTcpSlot(*ps);
      return base::failf("accept {}: cannot listen", dst.string());
    }
    tcp_arg(lp, &im);
    tcp_accept(lp, onPromAccept);
    pl.pcb = lp;
  }
  pl.refs++;
  im.pendingAccept[ps->key] = ps;
  replaySyn(im, *ps);
  auto until = Clock::now() + timeout;
  ps->cv.wait_until(l, until, [&] { return ps->conn != nullptr || im.closed; });
  im.pendingAccept.erase(ps->key);
  im.approved.erase(ps->key);
  im.releaseTcpSlot(*ps);
  if (!im.closed) {
    auto it = im.promListeners.find(dst);
    // The request listener closes when its last waiting accept leaves; after stack close, close
    // has already removed it.
    if (it != im.promListeners.end() && --it->second.refs == 0) {
      tcp_arg(it->second.pcb, nullptr);
      tcp_accept(it->second.pcb, nullptr);
      tcp_close(it->second.pcb);
      im.promListeners.erase(it);
    }
  }
  auto cs = std::move(ps->conn);
  l.unlock();
  if (!cs) return base::failf("accept {}: {}", dst.string(), im.closed ? "stack closed" : "i/o timeout");
  return std::make_unique<TcpConn>(std::move(cs));
}

// ---- UdpConn ----

UdpConn::~UdpConn() { close(); }

// Queued datagrams are returned before closure is reported. A datagram longer than buf is cut
// short and the rest lost: a 1500-byte datagram read into 512 bytes gives 512.
Result<size_t> UdpConn::read(std::span<uint8_t> buf) {
  UdpState* s = s_.get();
  std::unique_lock l(coreMutex());
  for (;;) {
    if (!s->q.empty()) break;
    if (s->closed) return base::fail(errClosedConn());
    if (s->rd && Clock::now() >= *s->rd) return base::fail(errTimeout());
    if (s->rd) {
      s->cv.wait_until(l, *s->rd);
    } else {
      s->cv.wait(l);
    }
  }
  auto d = std::move(s->q.front());
  s->q.pop_front();
  size_t n = std::min(d.size(), buf.size());
  std::memcpy(buf.data(), d.data(), n);
  return n;
}

Result<size_t> UdpConn::tryRead(std::span<uint8_t> buf) {
  UdpState* s = s_.get();
  std::lock_guard l(coreMutex());
  // Reports closure only once the queue is empty; otherwise fails with the would-block kind.
  if (s->q.empty()) return base::fail(s->closed ? errClosedConn() : errWouldBlock());
  auto d = std::move(s->q.front());
  s->q.pop_front();
  size_t n = std::min(d.size(), buf.size());
  std::memcpy(buf.data(), d.data(), n);
  return n;
}

void UdpConn::setNotify(std::function<void()> fn) {
  std::lock_guard l(coreMutex());
  s_->notify = std::move(fn);
}

Status UdpConn::write(std::span<const uint8_t> buf) {
  UdpState* s = s_.get();
  // 65507 is the largest UDP payload in an IPv4 datagram: 65535 minus 20 bytes of IP header and 8
  // of UDP header.
  if (buf.size() > 65507) return base::fail("message too long");
  std::lock_guard l(coreMutex());
  if (s->closed || !s->pcb || !s->st) return base::fail(errClosedConn());
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(buf.size()), PBUF_RAM);
  if (!p) return base::fail("out of memory");
  pbuf_take(p, buf.data(), static_cast<u16_t>(buf.size()));
  // Sent from the flow's destination, which is not an address of the
  // interface (udp_send would refuse it).
  ip_addr_t to = toLwip(s->key.src.addr()), from = toLwip(s->key.dst.addr());
  err_t e = udp_sendto_if_src(s->pcb, p, &to, s->key.src.port(), &s->st->nif, &from);
  // The send does not take the pbuf, so it is freed here whatever the result.
  pbuf_free(p);
  if (e != ERR_OK) return base::fail(errText(e));
  return {};
}

void UdpConn::setReadDeadline(Deadline d) {
  std::lock_guard l(coreMutex());
  s_->rd = d;
  s_->cv.notify_all();
}

// Removes the pcb and the flow entry and gives back the peer's slot, so a later datagram of the
// same flow creates a new UdpConn.
void UdpConn::close() {
  if (!s_) return;
  std::lock_guard l(coreMutex());
  UdpState* s = s_.get();
  if (s->closed) return;
  s->closed = true;
  if (s->pcb) udp_remove(s->pcb);
  s->pcb = nullptr;
  if (s->st) {
    s->st->udpFlows.erase(s->key);
    s->st->releaseUdpSlot(*s);
    s->st->udps.erase(s);  // the handle keeps s alive
  }
  s->st = nullptr;
  s->q.clear();
  s->cv.notify_all();
}

proto::IPPort UdpConn::src() const { return s_->key.src; }
proto::IPPort UdpConn::dst() const { return s_->key.dst; }

}  // namespace merivane::netstack
