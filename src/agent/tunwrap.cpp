/*
 * Implements the filtered tunnel device's two paths plus packet builders for packets it makes
 * itself. Reading goes straight to the device, dropping consumed name-service queries and
 * compacting the rest. After startPump it reads instead from the in_ queue, fed by the pump thread
 * and by inject. That queue holds at most kQueueLen packets under qmu_, and dead_ or closed_ wake
 * every waiter on qReady_ and qRoom_. Writing sends matching packets for other networks to the
 * forwarder after the filter check. It passes on only packets for this device that the filter
 * allows, in one device write per batch.
 */
#include "agent/tunwrap.h"

#include <cstring>

#include "base/perthread.h"

namespace merivane::agent {
namespace {

using proto::IPAddr;

// Callers check the length first: the IPv4 destination at offset 16 needs 20 bytes, the IPv6 one
// at 24 needs 40.
IPAddr v4At(std::span<const uint8_t> p, size_t at) {
  return IPAddr::from4(std::array<uint8_t, 4>{p[at], p[at + 1], p[at + 2], p[at + 3]});
}

IPAddr v6At(std::span<const uint8_t> p, size_t at) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p.data() + at, 16);
  return IPAddr::from16(b);
}

// The one's-complement sum of data as 16-bit big-endian words (an odd final
// byte padded with zero), added to sum, not folded.
uint32_t sum16(std::span<const uint8_t> data, uint32_t sum = 0) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i] << 8);
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

filteredTUN::filteredTUN(std::shared_ptr<wg::TunDevice> dev, std::shared_ptr<packetFilter> f,
                         std::shared_ptr<meshResolver> dns, IPAddr self, IPAddr self6)
    : dev_(std::move(dev)), f_(std::move(f)), dns_(std::move(dns)), self_(self), self6_(self6) {
  // Read once; dnsAddr_ stays invalid without a resolver, which turns off the name-service check
  // in write.
  if (dns_) dnsAddr_ = dns_->address();
  // Read once at construction, so the mesh prefix used by forwardDst is fixed for this wrapper's
  // lifetime.
  mesh6_ = f_->mesh6();
}

filteredTUN::~filteredTUN() {
  {
    std::lock_guard l(qmu_);
    closed_ = true;
  }
  qRoom_.notify_all();
  qReady_.notify_all();
  if (pump_.joinable()) {
    // Never closed: the pump may be inside a device read, which only
    // closing the device ends.
    (void)dev_->close();
    pump_.join();
  }
}

base::Status filteredTUN::close() {
  {
    std::lock_guard l(qmu_);
    closed_ = true;
  }
  qRoom_.notify_all();
  qReady_.notify_all();
  auto st = dev_->close();
  // Not joined when close runs on the pump thread itself, because a thread cannot join itself.
  if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
  return st;
}

bool filteredTUN::fromOS(std::span<const uint8_t> pkt) {
  if (dns_) {
    std::vector<uint8_t> reply;  // stays unallocated unless there is an answer
    // A taken query is consumed whether or not it has an answer. Only a non-empty reply goes back
    // to the OS.
    if (dns_->handlePacket(pkt, reply)) {
      if (!reply.empty()) toOS(reply);
      return true;
    }
  }
  f_->outbound(pkt);
  return false;
}

base::Result<size_t> filteredTUN::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                       size_t offset) {
  // In pump mode the pump thread is the device's only reader, so reads come from its queue.
  if (pumping_.load()) return readPump(bufs, sizes, offset);
  for (;;) {
    auto r = dev_->read(bufs, sizes, offset);
    if (!r) return r;
    size_t n = *r, kept = 0;
    for (size_t i = 0; i < n; ++i) {
      std::span<const uint8_t> pkt(bufs[i].data() + offset, sizes[i]);
      if (fromOS(pkt)) continue;
      // Compacts kept packets to the front. Example: n = 3 with packet 1 consumed moves packet 2
      // into slot 1 and returns 2.
      if (kept != i) {
        if (offset + sizes[i] > bufs[kept].size()) continue;  // cannot happen with equal buffers
        std::memmove(bufs[kept].data() + offset, pkt.data(), sizes[i]);
        sizes[kept] = sizes[i];
      }
      ++kept;
    }
    // When every packet was consumed, reads again rather than returning 0. A device read of 0 is
    // passed on as is.
    if (kept > 0 || n == 0) return kept;
  }
}

std::pair<IPAddr, bool> filteredTUN::forwardDst(std::span<const uint8_t> pkt) const {
  if (pkt.size() >= 20 && pkt[0] >> 4 == 4) {
    IPAddr dst = v4At(pkt, 16);
    // IPv4 counts as foreign unless addressed to self_. For IPv6, with no mesh prefix every
    // address counts as foreign.
    return {dst, dst != self_};
  }
  if (pkt.size() >= 40 && pkt[0] >> 4 == 6) {
    IPAddr dst = v6At(pkt, 24);
    return {dst, !(mesh6_ && mesh6_->contains(dst))};
  }
  return {IPAddr(), false};
}

bool filteredTUN::forUs(std::span<const uint8_t> pkt) const {
  if (pkt.size() >= 20 && pkt[0] >> 4 == 4) return v4At(pkt, 16) == self_;
  // With no IPv6 mesh address, no IPv6 packet is for this device.
  if (pkt.size() >= 40 && pkt[0] >> 4 == 6) return self6_.isValid() && v6At(pkt, 24) == self6_;
  return false;
}

base::Result<size_t> filteredTUN::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  // Per-thread scratch list: the engine writes from several threads, and a
  // batch must not allocate once the list has grown to the batch size.
  struct OutTag;
  auto& out = base::perThread<std::vector<std::span<uint8_t>>, OutTag>();
  out.clear();
  // Loaded once per batch, so one batch sees a single forwarder even if setForwarder runs
  // meanwhile.
  auto fwd = fwd_.load();
  for (const auto& buf : bufs) {
    // A buffer shorter than offset holds no packet; it is counted as dropped with an empty packet.
    if (buf.size() < offset) {
      f_->dropped({});
      continue;
    }
    std::span<const uint8_t> pkt(buf.data() + offset, buf.size() - offset);
    if (fwd) {
      auto [dst, foreign] = forwardDst(pkt);
      // Packets the forwarder wants are filtered but never written to the device, allowed or not.
      if (foreign && fwd->wants(dst)) {
        if (f_->allowInbound(pkt)) {
          fwd->handle(pkt);
        } else {
          f_->dropped(pkt);
        }
        continue;
      }
    }
    // IPv4 packets addressed to the name-service address are skipped without being counted as
    // dropped.
    if (dnsAddr_.isValid() && pkt.size() >= 20 && pkt[0] >> 4 == 4 && v4At(pkt, 16) == dnsAddr_) continue;
    if (forUs(pkt) && f_->allowInbound(pkt)) {
      f_->touch(pkt);
      out.push_back(buf);
    } else {
      f_->dropped(pkt);
    }
  }
  if (!out.empty()) {
    // One device write for all accepted packets. The result is bufs.size() even when some were
    // refused.
    auto r = dev_->write(out, offset);
    out.clear();
    if (!r) return base::fail(r.error());
  }
  return bufs.size();
}

void filteredTUN::toOS(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return;
  // Copies the packet behind kHeadroom bytes, since device writes take packets at that offset.
  std::vector<uint8_t> b(wg::kHeadroom + pkt.size());
  std::memcpy(b.data() + wg::kHeadroom, pkt.data(), pkt.size());
  std::span<uint8_t> one(b);
  (void)dev_->write(std::span<const std::span<uint8_t>>(&one, 1), wg::kHeadroom);
}

void filteredTUN::startPump() {
  // The exchange makes a second call a no-op.
  if (pumping_.exchange(true)) return;
  pump_ = std::thread([this] { pump(); });
}

void filteredTUN::pump() {
  // At least one buffer even if the device reports 0. Each buffer holds a 65535-byte packet plus
  // headroom.
  size_t batch = std::max<size_t>(1, dev_->batchSize());
  std::vector<std::vector<uint8_t>> store(batch, std::vector<uint8_t>(kPumpBufSize));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(batch);
  for (;;) {
    auto r = dev_->read(bufs, sizes, wg::kHeadroom);
    if (!r) {
      // This error is skipped and the read retried. Any other error stops the pump below.
      if (wg::isTooManySegments(r.error())) continue;
      {
        std::lock_guard l(qmu_);
        // Records the error and marks the pump dead, then wakes all waiters so readPump returns
        // the error and inject stops waiting.
        pumpErr_ = r.error();
        dead_ = true;
      }
      qReady_.notify_all();
      qRoom_.notify_all();
      return;
    }
    for (size_t i = 0; i < *r; ++i) {
      tunPacket p;
      // Copied out so the read buffers can be reused by the next device read.
      p.b.assign(store[i].begin() + wg::kHeadroom, store[i].begin() + wg::kHeadroom + sizes[i]);
      std::unique_lock l(qmu_);
      // Back-pressure: with 1024 packets queued, the pump blocks here, and so does its device
      // reading.
      qRoom_.wait(l, [&] { return in_.size() < kQueueLen || dead_ || closed_; });
      if (dead_ || closed_) {
        // Closing: stay in the read loop until the device reports it.
        break;
      }
      in_.push_back(std::move(p));
      l.unlock();
      qReady_.notify_one();
    }
  }
}

void filteredTUN::inject(std::span<const uint8_t> pkt) {
  if (!pumping_.load()) return;
  tunPacket p{std::vector<uint8_t>(pkt.begin(), pkt.end()), true};
  std::unique_lock l(qmu_);
  qRoom_.wait(l, [&] { return in_.size() < kQueueLen || dead_ || closed_; });
  if (dead_ || closed_) return;
  in_.push_back(std::move(p));
  l.unlock();
  qReady_.notify_one();
}

std::optional<tunPacket> filteredTUN::take(bool wait) {
  std::unique_lock l(qmu_);
  // A non-waiting take returns whatever is queued. After close or a pump stop, queued packets are
  // still handed out until in_ is empty.
  if (wait) qReady_.wait(l, [&] { return !in_.empty() || dead_ || closed_; });
  if (in_.empty()) return std::nullopt;
  tunPacket p = std::move(in_.front());
  in_.pop_front();
  l.unlock();
  qRoom_.notify_one();
  return p;
}

base::Result<size_t> filteredTUN::readPump(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                           size_t offset) {
  // Packets placed are bounded by the shorter of the two spans; with no room at all it returns 0
  // at once.
  const size_t limit = std::min(bufs.size(), sizes.size());
  if (limit == 0) return size_t{0};
  size_t n = 0;
  auto place = [&](const tunPacket& p) {
    // OS packets go through fromOS here, on the engine's reading thread, so consumed queries take
    // no slot. Injected ones skip it.
    if (!p.injected && fromOS(p.b)) return;
    // A packet too big for its slot is skipped, and n stays so the next packet takes the slot.
    if (offset + p.b.size() > bufs[n].size()) return;  // too big: dropped, never truncated
    if (!p.b.empty()) std::memcpy(bufs[n].data() + offset, p.b.data(), p.b.size());
    sizes[n] = p.b.size();
    ++n;
  };
  // Waits until at least one packet is placed; consumed or skipped packets do not count.
  while (n == 0) {
    auto p = take(true);
    if (!p) {
      std::lock_guard l(qmu_);
      // The pump's error when it failed, else the device's closed error.
      if (pumpErr_) return base::fail(*pumpErr_);
      return base::fail(wg::errClosed());
    }
    place(*p);
  }
  // Fills the remaining slots only with packets already queued, without waiting.
  while (n < limit) {
    auto p = take(false);
    if (!p) break;
    place(*p);
  }
  return n;
}

std::vector<uint8_t> buildIPv4(uint8_t proto, std::span<const uint8_t> payload, const IPAddr& src,
                               const IPAddr& dst) {
  // The total must fit the 16-bit length field: 65535 minus the 20-byte header leaves at most
  // 65515 payload bytes.
  if (payload.size() > 65535 - 20) return {};
  std::vector<uint8_t> p(20 + payload.size());
  // Version 4 with a header length of 5 words (20 bytes). The vector starts zeroed, so type of
  // service, ID and flags are 0.
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = proto;
  auto s = src.as4(), d = dst.as4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  // Checksum over the 20-byte header while its own field is still zero.
  put16(&p[10], fold(sum16(std::span(p.data(), 20))));
  if (!payload.empty()) std::memcpy(&p[20], payload.data(), payload.size());
  return p;
}

std::vector<uint8_t> buildUDP4(uint16_t srcPort, uint16_t dstPort, std::span<const uint8_t> payload,
                               const IPAddr& src, const IPAddr& dst) {
  // 28 = 20 bytes of IPv4 header plus 8 of UDP header.
  if (payload.size() > 65535 - 28) return {};
  const size_t udpLen = 8 + payload.size();
  std::vector<uint8_t> udp(udpLen);
  put16(&udp[0], srcPort);
  put16(&udp[2], dstPort);
  put16(&udp[4], static_cast<uint16_t>(udpLen));
  if (!payload.empty()) std::memcpy(&udp[8], payload.data(), payload.size());
  auto s = src.as4(), d = dst.as4();
  // Pseudo-header sum: source, destination, protocol 17 and UDP length, then the UDP header and
  // payload.
  uint32_t sum = sum16(s);
  sum = sum16(d, sum);
  sum += 17;
  sum += static_cast<uint32_t>(udpLen);
  uint16_t ck = fold(sum16(udp, sum));
  // A computed 0 is sent as 0xFFFF, because 0 in the UDP checksum field means no checksum.
  put16(&udp[6], ck == 0 ? 0xFFFF : ck);
  // Cannot come back empty: the length check above leaves the UDP datagram within IPv4's payload
  // limit.
  return buildIPv4(17, udp, src, dst);
}

}  // namespace merivane::agent
