/*
 * Runs the userspace expose and forward options. startForwards parses each item and opens its
 * listener first, and only then starts one detached accept loop per listener, so a bad item leaves
 * nothing running. Each accepted connection takes a slot from one forwardLimit shared by every
 * item of the call. Its handler then dials the other side (the OS network for expose, the mesh
 * stack for forward), and proxy copies bytes both ways on two threads. Listeners close when the
 * context ends, which ends the accept loops. A connection's slot is given back when its handler
 * thread finishes.
 */
#include "agent/forward.h"

#include <charconv>
#include <thread>

#include "base/text.h"
#include "netstack/ostcp.h"

namespace merivane::agent {

using base::Error;
using base::quote;
using netstack::Conn;
using netstack::Listener;
using proto::IPAddr;
using proto::IPPort;

namespace {

// A decimal port from 1 to 65535 (an optional sign, as integer parsing
// takes it).
std::optional<uint16_t> parsePort(std::string_view s) {
  // std::from_chars takes no leading plus sign, so the sign is stripped first; a lone "+" then
  // counts as empty. The whole string must parse, so "80x" fails, and "0", "-5", "70000" and
  // "http" all give nothing.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

void copyLoop(Conn& from, Conn& to) {
  // Reads in 32 KiB chunks. A failed read, end of stream (zero bytes) or a failed write ends this
  // direction.
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) break;
    if (!to.write(std::span(buf).first(*n))) break;
  }
  // Half-closes the destination so its reader sees end of stream while the other direction keeps
  // running. If the half-close fails, the connection is closed outright.
  if (!to.closeWrite()) to.close();
}

// Closes the listeners when ctx ends.
void closeOnDone(const base::Context& ctx, std::vector<std::shared_ptr<Listener>> lns) {
  // The listener pointers are moved into the callback, which keeps them alive until the context
  // ends.
  ctx.onDone([lns = std::move(lns)] {
    for (auto& l : lns) l->close();
  });
}

}  // namespace

void proxy(std::unique_ptr<Conn> a, std::unique_ptr<Conn> b) {
  // The thread captures a and b by reference, which holds because it is joined before they go out
  // of scope. The full close happens only after both directions have ended.
  std::thread t([&] { copyLoop(*b, *a); });
  copyLoop(*a, *b);
  t.join();
  a->close();
  b->close();
}

forwardLimit::hold::~hold() {
  // A moved-from hold has a null limit and gives nothing back.
  if (!l_) return;
  std::lock_guard g(l_->mu_);
  l_->total_--;
  if (!peer_.empty()) {
    auto it = l_->byPeer_.find(peer_);
    // A peer's entry is erased when its count reaches zero, so the map only holds peers that have
    // open connections.
    if (it != l_->byPeer_.end() && --it->second == 0) l_->byPeer_.erase(it);
  }
}

std::optional<forwardLimit::hold> forwardLimit::take(const std::string& peer) {
  std::lock_guard g(mu_);
  // The total is checked before the peer's entry is touched, so a refusal on the total never
  // creates a map entry.
  if (total_ >= max_) return std::nullopt;
  if (!peer.empty()) {
    size_t& n = byPeer_[peer];
    if (n >= perPeer_) {
      // operator[] has just created an entry of zero, which can only reach here when perPeer_ is
      // 0. It is removed again so refused peers leave no entries.
      if (n == 0) byPeer_.erase(peer);
      return std::nullopt;
    }
    n++;
  }
  total_++;
  // The hold keeps the limit alive through shared_from_this, which is why the limit must be owned
  // by a shared_ptr.
  return hold(shared_from_this(), peer);
}

std::pair<size_t, size_t> forwardLimit::open(const std::string& peer) const {
  std::lock_guard g(mu_);
  auto it = byPeer_.find(peer);
  // A peer with no entry has zero connections, and the empty peer gives just the total.
  return {total_, it == byPeer_.end() ? 0 : it->second};
}

bool forwardLimit::logDue() {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t last = lastLog_.load();
  // lastLog_ starts at -1000, so the first refusal logs. Of callers racing in the same window,
  // only the one whose compare-exchange succeeds gets true. For example, a log at second 100 lets
  // the next one through at second 110 or later.
  return now - last >= 10 && lastLog_.compare_exchange_strong(last, now);
}

void acceptLoop(std::shared_ptr<Listener> ln, std::function<void(std::unique_ptr<Conn>)> handle, acceptBound bound) {
  for (;;) {
    auto c = ln->accept();
    // A failed accept, as after the listener is closed, ends the loop.
    if (!c) return;
    std::string peer;
    if (bound.perPeer) {
      // Only the host part of the remote address counts, so every connection from one device
      // address shares one quota. If the address cannot be split, the peer stays empty and only
      // the total applies.
      if (auto hp = netstack::splitHostPort((*c)->remoteAddr())) peer = hp->first;
    }
    auto slot = bound.limit ? bound.limit->take(peer) : std::nullopt;
    if (bound.limit && !slot) {
      if (bound.refused) bound.refused(peer);
      (*c)->close();
      continue;
    }
    // The slot moves into the thread's lambda, so it is held until the handler returns and the
    // lambda is destroyed.
    std::thread([handle, c = std::move(*c), slot = std::move(slot)]() mutable { handle(std::move(c)); }).detach();
  }
}

base::Status startForwards(const base::Context& ctx, std::shared_ptr<netstack::Stack> net, const forwardConfig& cfg,
                           base::Logf logf) {
  std::vector<std::shared_ptr<Listener>> opened;
  // Every error path goes through this, so the listeners opened for earlier items are closed
  // before the failure returns.
  auto failAll = [&](Error e) {
    for (auto& l : opened) l->close();
    return base::fail(std::move(e));
  };
  struct Serve {
    std::shared_ptr<Listener> ln;
    std::function<void(std::unique_ptr<Conn>)> handle;
    acceptBound bound;
  };
  std::vector<Serve> serve;
  auto limit = std::make_shared<forwardLimit>(cfg.maxForwards, cfg.maxForwardsPerPeer);

  for (const std::string& item : cfg.expose) {
    size_t eq = item.find('=');
    std::optional<uint16_t> port;
    if (eq != std::string::npos) port = parsePort(std::string_view(item).substr(0, eq));
    if (!port) return failAll(Error(fmt::format("bad --expose {} (want PORT=HOST:PORT)", quote(item))));
    std::string target = item.substr(eq + 1);
    if (auto hp = netstack::splitHostPort(target); !hp)
      return failAll(Error(fmt::format("bad --expose target {}: {}", quote(target), hp.error().message())));
    // IPv4 mesh address; every stack address when there is no IPv6 one.
    IPAddr at = cfg.addr6.isValid() ? cfg.addr4 : IPAddr();
    // A listen failure on IPv4 fails the call. An IPv6 listener that cannot be opened is only
    // logged, and the port stays on IPv4.
    auto ln4 = net->listenTCP(IPPort(at, *port));
    if (!ln4) return failAll(Error::wrap(fmt::format("expose {}", *port), ln4.error()));
    std::vector<std::shared_ptr<Listener>> lns;
    lns.push_back(std::move(*ln4));
    opened.push_back(lns[0]);
    if (cfg.addr6.isValid()) {
      if (auto ln6 = net->listenTCP(IPPort(cfg.addr6, *port)); ln6) {
        lns.push_back(std::shared_ptr<Listener>(std::move(*ln6)));
        opened.push_back(lns.back());
      } else {
        logf("agent: expose {}: not over IPv6: {}", *port, ln6.error().message());
      }
    }
    logf("agent: exposing {}:{} -> {}", cfg.addr4.string(), *port, target);
    auto timeout = cfg.exposeDialTimeout;
    // Each exposed connection dials the local target afresh. If that dial fails, the mesh
    // connection is closed after logging.
    auto handle = [logf, port = *port, target, timeout](std::unique_ptr<Conn> c) {
      auto out = netstack::osDialTCP(target, timeout);
      if (!out) {
        logf("agent: expose {}: dial {}: {}", port, target, out.error().message());
        c->close();
        return;
      }
      proxy(std::move(c), std::move(*out));
    };
    // Connections come from peers here: each gets its share.
    acceptBound bound{limit, true, [logf, limit, port = *port](const std::string& peer) {
                        if (!limit->logDue()) return;
                        auto [all, fromPeer] = limit->open(peer);
                        logf("agent: expose {}: too many connections ({} from {}, {} in all); closing new ones "
                             "until some end",
                             port, fromPeer, peer, all);
                      }};
    // The IPv4 and IPv6 listeners of one item share its handler and its bound.
    for (auto& l : lns) serve.push_back({l, handle, bound});
  }

  for (const std::string& item : cfg.forward) {
    size_t eq = item.find('=');
    if (eq == std::string::npos)
      return failAll(Error(fmt::format("bad --forward {} (want LOCALHOST:PORT=MESHIP:PORT)", quote(item))));
    std::string local = item.substr(0, eq), remote = item.substr(eq + 1);
    auto hp = netstack::splitHostPort(remote);
    std::optional<uint16_t> port;
    if (hp) port = parsePort(hp->second);
    if (!hp || !port)
      return failAll(Error(fmt::format("bad --forward remote {} (want MESHIP:PORT or NAME:PORT)", quote(remote))));
    // The local side listens on the OS network. Port 0 lets the OS choose, and the chosen address
    // is what gets logged.
    auto ln = netstack::OsTcpListener::listen(local);
    if (!ln) return failAll(Error::wrap(fmt::format("forward listen {}", local), ln.error()));
    std::shared_ptr<Listener> l(std::move(*ln));
    opened.push_back(l);
    logf("agent: forwarding {} -> {} over the mesh", l->addr(), remote);
    std::string host = hp->first;
    auto lookup = cfg.lookup;
    auto timeout = cfg.forwardDialTimeout;
    // Handlers hold the stack only weakly, so open forwards do not keep it alive. A connection
    // arriving after the stack is gone is just closed.
    std::weak_ptr<netstack::Stack> weakNet = net;
    auto handle = [logf, remote, host, port = *port, lookup, timeout, weakNet](std::unique_ptr<Conn> c) {
      std::optional<IPAddr> ip;
      // A literal address is used as it is, with an IPv4-mapped IPv6 one turned into plain IPv4.
      // Any other host goes to the lookup on each connection, so a device that joins later can
      // still be found.
      if (auto p = proto::parseIPAddr(host); p) {
        ip = p->unmap();
      } else if (lookup) {
        ip = lookup(host);
      }
      if (!ip) {
        logf("agent: forward to {}: {}", remote, fmt::format("no device named {} (yet)", quote(host)));
        c->close();
        return;
      }
      IPPort dst(*ip, port);
      auto net = weakNet.lock();
      if (!net) {
        c->close();
        return;
      }
      auto out = net->dialTCP(base::Context::background().withTimeout(timeout), dst);
      if (!out) {
        logf("agent: forward to {} ({}): {}", remote, dst.string(), out.error().message());
        c->close();
        return;
      }
      proxy(std::move(c), std::move(*out));
    };
    // Forwarded connections come from local clients, so they count only toward the shared total.
    acceptBound bound{limit, false, [logf, limit, at = l->addr()](const std::string&) {
                        if (!limit->logDue()) return;
                        logf("agent: forward {}: too many connections ({} in all); closing new ones until some end",
                             at, limit->open("").first);
                      }};
    serve.push_back({l, handle, bound});
  }

  // Accept loops start only after every item has parsed and listened, so a failed call never
  // leaves one running.
  closeOnDone(ctx, opened);
  for (auto& s : serve) std::thread(acceptLoop, s.ln, s.handle, s.bound).detach();
  return {};
}

}  // namespace merivane::agent
