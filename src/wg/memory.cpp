/*
 * Implements the in-memory tunnel device and socket layer. MemTun moves packets between its
 * test-facing queues and the engine. MemNet routes datagrams by port to the receive queue of each
 * open MemBind; MemBind adds its queue to MemNet's map on open and removes it on close. Locks are
 * taken MemBind first, then MemNet, and queue pushes and closes happen outside both locks.
 */
#include "wg/memory.h"

#include <charconv>
#include <cstring>

namespace merivane::wg {

Result<size_t> MemTun::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) {
  // An empty result from the first pop is reported as a closed device; later packets are taken
  // with tryPop.
  auto first = toEngine_.pop();
  if (!first) return base::fail(errClosed());
  size_t n = 0;
  auto place = [&](const Packet& p) {
    // A packet that does not fit its slot after the offset is dropped and its slot reused. For
    // example, with offset 16, a 1490-byte packet needs 1506 bytes and a 1500-byte slot rejects
    // it. If the first packet is dropped and no more are queued, read returns 0.
    if (offset + p.size() > bufs[n].size()) return;  // too big: dropped
    if (!p.empty()) std::memcpy(bufs[n].data() + offset, p.data(), p.size());
    sizes[n] = p.size();
    ++n;
  };
  place(*first);
  // Dropped packets leave n unchanged, so they do not count against bufs.size() or batch_.
  while (n < bufs.size() && n < batch_) {
    auto more = toEngine_.tryPop();
    if (!more) break;
    place(*more);
  }
  return n;
}

Result<size_t> MemTun::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  // An oversized batch fails before any packet is queued, so no partial write happens.
  if (bufs.size() > batch_) return base::fail(errTooManySegments());
  if (fromEngine_.closed()) return base::fail(errClosed());
  // Only the bytes from the offset to the end of each buffer are queued.
  for (auto& b : bufs) fromEngine_.push(Packet(b.begin() + offset, b.end()));
  return bufs.size();
}

Status MemTun::close() {
  toEngine_.close();
  fromEngine_.close();
  events_.close();
  return {};
}

bool MemNet::deliver(uint16_t from, uint16_t to, std::span<const uint8_t> data, bool filtered) {
  std::shared_ptr<Chan<MemDatagram>> q;
  {
    std::lock_guard l(mu_);
    // A datagram the filter rejects still returns true, as if it had been delivered.
    if (filtered && filter_ && !filter_(from, to, data)) return true;
    auto it = binds_.find(to);
    if (it == binds_.end()) return false;
    q = it->second;
  }
  // The push happens outside mu_. A full queue drops the datagram silently.
  if (q) q->tryPush({Packet(data.begin(), data.end()), from});
  return true;
}

bool MemNet::deliverBatch(uint16_t to, std::vector<MemDatagram> batch) {
  std::shared_ptr<Chan<MemDatagram>> q;
  {
    std::lock_guard l(mu_);
    auto it = binds_.find(to);
    if (it == binds_.end()) return false;
    q = it->second;
  }
  // No filter runs here, and the result is that of tryPushAll.
  return q->tryPushAll(std::move(batch));
}

Result<OpenResult> MemBind::open(uint16_t port) {
  std::lock_guard l(mu_);
  if (in_) return base::fail(errBindOpen());
  auto q = std::make_shared<Chan<Datagram>>(4096);
  {
    std::lock_guard nl(net_->mu_);
    if (port == 0) {
      while (net_->binds_.contains(net_->nextPort_)) net_->nextPort_++;
      port = net_->nextPort_++;
    } else if (net_->binds_.contains(port)) {
      return base::fail(Error("address already in use").withErrno(EADDRINUSE));
    }
    net_->binds_[port] = q;
  }
  port_ = port;
  in_ = q;
  OpenResult r;
  r.port = port;
  // The receiver keeps its own reference to q, so it stays usable after close and then fails with
  // errClosed. A datagram longer than its slot is cut to the slot size, not dropped.
  r.receivers.push_back([q](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            std::span<EndpointPtr> eps) -> Result<size_t> {
    auto d = q->pop();
    if (!d) return base::fail(errClosed());
    size_t n = 0;
    for (;;) {
      size_t len = std::min(d->data.size(), bufs[n].size());
      if (len > 0) std::memcpy(bufs[n].data(), d->data.data(), len);
      sizes[n] = len;
      eps[n] = std::make_shared<MemEndpoint>(d->from);
      ++n;
      if (n == bufs.size()) break;
      d = q->tryPop();
      if (!d) break;
    }
    return n;
  });
  return r;
}

Status MemBind::close() {
  std::shared_ptr<Chan<Datagram>> q;
  {
    std::lock_guard l(mu_);
    // Closing an unopened or closed bind does nothing.
    if (!in_) return {};
    {
      std::lock_guard nl(net_->mu_);
      net_->binds_.erase(port_);
    }
    q = std::move(in_);
  }
  // The queue is closed after both locks are released, so a waiting receiver is woken without any
  // lock held.
  q->close();
  return {};
}

Status MemBind::send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  auto* m = dynamic_cast<const MemEndpoint*>(&ep);
  if (!m) return base::fail(errWrongEndpoint());
  uint16_t from;
  {
    std::lock_guard l(mu_);
    if (!in_) return base::fail(errClosed());
    from = port_;
  }
  // Results of deliver are ignored, so sending to a port with no listener still succeeds.
  for (auto& b : bufs) net_->deliver(from, m->port, b);
  return {};
}

Result<EndpointPtr> MemBind::parseEndpoint(std::string_view text) {
  if (!text.starts_with("mem:")) return base::failf("bad endpoint {}", text);
  uint16_t port = 0;
  auto s = text.substr(4);
  // The port is decimal and must fill the rest of the text. "mem:40001" gives 40001, while "mem:",
  // "mem:12x" and "mem:70000" (out of uint16_t range) fail.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return base::failf("bad endpoint {}", text);
  return std::make_shared<MemEndpoint>(port);
}

}  // namespace merivane::wg
