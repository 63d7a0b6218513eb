/*
 * Accepts tunnel connections as HTTP upgrades and joins each one to the relay Server as a client.
 * Each connection is served on the thread that calls serve: that thread reads frames and feeds
 * them to the Server. A second thread drains an Outbox that the Server fills through the tunnel's
 * send callback. The Outbox means that callback, which runs under the Server's lock, only ever
 * queues and never writes to the network.
 */
#include "relay/tunnel.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "proto/relayaddr.h"

namespace merivane::relay {

namespace {

// Frames queued for one tunnel connection beyond this are dropped: a
// client that does not read must not hold the relay's memory.
constexpr size_t kQueueLimit = 512;

// The frames on their way to one tunnel connection, written by its own
// thread so that the relay never waits for a slow connection.
struct Outbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> frames;
  bool closed = false;
  uint64_t dropped = 0;

  void push(std::vector<uint8_t> b) {
    std::lock_guard lk(mu);
    if (closed) {
      return;
    }
    // With kQueueLimit at 512, every frame arriving while 512 wait is counted and dropped until
    // the writer takes one off.
    if (frames.size() >= kQueueLimit) {
      dropped++;
      return;
    }
    frames.push_back(std::move(b));
    cv.notify_one();
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
  void writeLoop(http::Stream& s) {
    for (;;) {
      std::vector<uint8_t> b;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return closed || !frames.empty(); });
        // closed is checked before frames, so frames still queued at close are discarded
        // unwritten.
        if (closed) {
          return;
        }
        b = std::move(frames.front());
        frames.pop_front();
      }
      if (!proto::WriteTunnelFrame(s, b)) {
        s.close();  // the reader then fails and cleans up
        return;
      }
    }
  }
};

}  // namespace

TunnelListener::TunnelListener(Server& relay, base::Logf logf) : relay_(relay), logf_(std::move(logf)) {}

TunnelListener::~TunnelListener() { stop(); }

base::Status TunnelListener::start(const std::string& addr, const std::string& certPem, const std::string& keyPem) {
  http::ServerOptions o;
  o.certPem = certPem;
  o.keyPem = keyPem;
  o.log = logf_;
  http_ = std::make_unique<http::Server>(std::move(o));
  http_->handle("GET", kTunnelPath, [this](const http::ServerRequest& req) {
    // Any other Upgrade value gets a 400, and the connection is not switched.
    if (!base::equalFold(req.upgradeProtocol(), kTunnelProtocol)) {
      return http::Response::text(400, std::string("expected Upgrade: ") + kTunnelProtocol + "\n");
    }
    std::string remote = req.remoteAddr;
    return http::Response::switchProtocols(
        kTunnelProtocol, [this, remote](std::unique_ptr<http::Stream> s) { serve(std::move(s), remote); });
  });
  if (auto st = http_->listen(addr); !st) {
    // Reset so that addr and port report nothing after a failed listen.
    http_.reset();
    return st;
  }
  return {};
}

std::string TunnelListener::addr() const { return http_ ? http_->addr() : ""; }
uint16_t TunnelListener::port() const { return http_ ? http_->port() : 0; }

void TunnelListener::stop() {
  if (http_) {
    http_->stop();
  }
}

void TunnelListener::serve(std::unique_ptr<http::Stream> s, const std::string& remote) {
  // Shared because both the callback held in the Server's tunnel map and the writer thread use it.
  auto box = std::make_shared<Outbox>();
  uint64_t id = relay_.addTunnel([box](std::vector<uint8_t> b) { box->push(std::move(b)); });
  logf_("relay: tunnel#{} opened from {}", id, remote);
  std::thread writer([box, &s] { box->writeLoop(*s); });

  std::vector<uint8_t> buf(proto::kMaxTunnelFrame);
  std::string why;
  for (;;) {
    auto f = proto::ReadTunnelFrame(*s, buf);
    if (!f) {
      why = f.error().message();
      break;
    }
    relay_.tunnelFrame(id, *f);
  }
  // The tunnel is removed before the Outbox closes, so the Server stops handing it frames first;
  // join then waits for the writer to see closed.
  relay_.removeTunnel(id);
  box->close();
  s->close();
  writer.join();
  logf_("relay: tunnel#{} closed ({}){}", id, why,
        box->dropped ? fmt::format(", {} frames dropped for a full queue", box->dropped) : "");
}

}  // namespace merivane::relay
