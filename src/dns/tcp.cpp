// DNS over TCP: a second small userspace TCP/IP stack whose only address is
// the name-service address. TCP packets for the name service go into it;
// what it sends goes back to the operating system.
#include <map>
#include <thread>

#include "dns/message.h"
#include "dns/resolver.h"
#include "netstack/ostcp.h"
#include "netstack/stack.h"
#include "wg/tun.h"

namespace merivane::dns {
namespace {

// Loops because one read may return fewer bytes than asked for; a zero-byte read before the span
// is full means the peer closed mid-message and is reported as "EOF", so callers never get a
// partial message.
base::Status readFull(netstack::Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.read(buf.subspan(got));
    if (!n) return base::fail(n.error());
    if (*n == 0) return base::fail("EOF");
    got += *n;
  }
  return {};
}

// One message: a two-byte big-endian length, then that many bytes.
base::Result<std::vector<uint8_t>> readMsg(netstack::Conn& c) {
  uint8_t len[2];
  if (auto st = readFull(c, len); !st) return base::fail(st.error());
  // The two bytes form a big-endian length, e.g. 0x01 0x2C gives 300; a length of 0 yields an
  // empty vector, for which readFull returns at once.
  std::vector<uint8_t> msg(static_cast<size_t>(len[0] << 8 | len[1]));
  if (auto st = readFull(c, msg); !st) return base::fail(st.error());
  return msg;
}

// Builds the length prefix and the body into one buffer and hands it to a single write; a body
// over 65535 bytes cannot be expressed in two bytes and fails before anything is sent.
base::Status writeMsg(netstack::Conn& c, std::span<const uint8_t> msg) {
  if (msg.size() > 65535) return base::fail("message too long");
  std::vector<uint8_t> out(2 + msg.size());
  out[0] = static_cast<uint8_t>(msg.size() >> 8);
  out[1] = static_cast<uint8_t>(msg.size());
  std::copy(msg.begin(), msg.end(), out.begin() + 2);
  auto n = c.write(out);
  if (!n) return base::fail(n.error());
  return {};
}

}  // namespace

// State of one running service, held by shared_ptr so the outbound, accept, watch and
// per-connection threads all keep it alive until they finish.
struct Resolver::TCPService {
  std::shared_ptr<netstack::Stack> stack;
  std::shared_ptr<netstack::TcpListener> ln;
  base::Context ctx = base::Context::background();
  std::thread acceptT, outT, watchT;
  std::mutex mu;  // guards conns and active
  std::condition_variable cv;
  // Lets the watch thread close every open connection at shutdown; each serving thread removes its
  // own entry when done.
  std::map<uint64_t, std::shared_ptr<netstack::Conn>> conns;
  uint64_t nextID = 0;
  size_t active = 0;
};

base::Status Resolver::startTCP(const base::Context& ctx, int mtu) {
  auto fail = [](const base::Error& e) { return base::wrapErr("DNS over TCP", e); };
  auto st = netstack::Stack::create({.addrs = {opt_.addr}, .mtu = mtu, .queueLen = kTCPQueueLen});
  if (!st) return fail(st.error());
  auto ln = (*st)->listenTCP(proto::IPPort(opt_.addr, 53));
  if (!ln) {
    (*st)->close();
    return fail(ln.error());
  }
  auto svc = std::make_shared<TCPService>();
  svc->stack = *st;
  svc->ln = std::move(*ln);
  svc->ctx = ctx.withCancel();
  {
    std::lock_guard lk(tcpOwnerMu_);
    // Only one service may ever be the owner, and none starts once life_ is done; the stack built
    // above is closed here because nothing else holds it.
    if (tcpOwner_ || life_.done()) {
      svc->stack->close();
      return base::fail("DNS over TCP: already started");
    }
    tcpOwner_ = svc;
  }

  // Outbound: every packet the stack sends goes to the operating system.
  svc->outT = std::thread([this, svc] {
    // 32 MTU-sized buffers let one readPackets call hand back a batch; sizes[i] gives the length
    // of the packet in store[i].
    std::vector<std::vector<uint8_t>> store(32, std::vector<uint8_t>(static_cast<size_t>(svc->stack->mtu())));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(store.size());
    for (;;) {
      auto n = svc->stack->readPackets(svc->ctx, bufs, sizes);
      if (!n) return;
      // deliver_ is copied under the shared lock so the callback runs without holding mu_; with no
      // callback set the batch is dropped.
      std::function<void(std::span<const uint8_t>)> deliver;
      {
        std::shared_lock lk(mu_);
        deliver = deliver_;
      }
      if (!deliver) continue;
      for (size_t i = 0; i < *n; ++i) deliver(std::span<const uint8_t>(store[i].data(), sizes[i]));
    }
  });

  svc->acceptT = std::thread([this, svc] {
    for (;;) {
      auto c = svc->ln->accept();
      if (!c) return;
      std::shared_ptr<netstack::Conn> conn(std::move(*c));
      uint64_t id;
      {
        std::lock_guard lk(svc->mu);
        // Connections beyond kMaxTCPConns, or arriving after the context ended, are closed
        // unserved.
        if (svc->active >= kMaxTCPConns || svc->ctx.done()) {
          conn->close();
          continue;
        }
        svc->active++;
        id = svc->nextID++;
        svc->conns.emplace(id, conn);
      }
      // Each connection runs on its own detached thread; at the end it removes itself, lowers
      // active and wakes the watch thread waiting for active to reach 0.
      std::thread([this, svc, conn, id] {
        serveTCP(*conn);
        conn->close();
        std::lock_guard lk(svc->mu);
        svc->conns.erase(id);
        svc->active--;
        svc->cv.notify_all();
      }).detach();
    }
  });

  // Shut-down when the context ends.
  svc->watchT = std::thread([this, svc] {
    // Shutdown order: clearing tcp_ stops tcpPacket injecting, closing the listener makes accept
    // fail so acceptT can be joined, then open connections are closed and their threads awaited,
    // then outT (reading with this cancelled context) is joined, and only then is the stack
    // closed.
    svc->ctx.wait();
    {
      std::unique_lock lk(mu_);
      tcp_.reset();
    }
    svc->ln->close();
    svc->acceptT.join();
    std::unique_lock lk(svc->mu);
    for (auto& [id, c] : svc->conns) c->close();
    svc->cv.wait(lk, [&] { return svc->active == 0; });
    lk.unlock();
    svc->outT.join();
    svc->stack->close();
  });

  // tcp_ is published only after all threads are running, so injected packets always reach a
  // started service.
  std::unique_lock lk(mu_);
  tcp_ = svc;
  return {};
}

// Cancels the context and blocks until the watch thread has finished the whole shutdown; tcpOwner_
// stays set, so a later startTCP fails with "already started".
void Resolver::stopTCP() {
  std::shared_ptr<TCPService> svc;
  {
    std::lock_guard lk(tcpOwnerMu_);
    svc = tcpOwner_;
  }
  if (!svc) return;
  svc->ctx.cancel();
  if (svc->watchT.joinable()) svc->watchT.join();
}

void Resolver::tcpPacket(std::span<const uint8_t> pkt) {
  std::shared_ptr<TCPService> svc;
  {
    std::shared_lock lk(mu_);
    svc = tcp_;
  }
  if (svc) (void)svc->stack->inject(pkt);
}

void Resolver::serveTCP(netstack::Conn& c) {
  using namespace std::chrono;
  // At most kMaxTCPQueries per connection; the read deadline is renewed before each message, so a
  // client idle longer than kTCPReadTimeout ends the connection.
  for (size_t i = 0; i < kMaxTCPQueries; ++i) {
    c.setDeadline(steady_clock::now() + kTCPReadTimeout);
    auto msg = readMsg(c);
    if (!msg) return;
    std::vector<uint8_t> reply;
    std::vector<std::string> servers;
    if (forwardable(*msg, servers)) {
      // The deadline covers trying every server: with 2 servers and a 2 s forwardTimeout it is
      // (2*2+1)*2 = 10 s.
      c.setDeadline(steady_clock::now() + (2 * servers.size() + 1) * opt_.forwardTimeout);
      reply = forwardTCP(*msg, servers);
      // Failed forwarding still answers the client, with a SERVFAIL built from its query.
      if (reply.empty()) reply = servfail(*msg);
    } else {
      reply = answer(*msg);
    }
    // An empty reply from answer or servfail ends the connection.
    if (reply.empty()) return;
    if (!writeMsg(c, reply)) return;
  }
}

// Tries servers in order, each on a fresh operating-system TCP connection with forwardTimeout for
// dialing and for the exchange; returns the first reply that isAnswerTo the parsed query, or empty
// when the query does not parse or no server answers.
std::vector<uint8_t> Resolver::forwardTCP(std::span<const uint8_t> query, const std::vector<std::string>& servers) {
  using namespace std::chrono;
  auto q = parseQuery(query);
  if (!q) return {};
  for (const auto& s : servers) {
    // Servers equal to addrText_ are skipped, and the loop stops once life_ is done.
    if (s == addrText_) continue;
    if (life_.done()) break;
    auto c = netstack::osDialTCP(dialAddr(s), duration_cast<milliseconds>(opt_.forwardTimeout));
    if (!c) continue;
    (*c)->setDeadline(steady_clock::now() + opt_.forwardTimeout);
    if (!writeMsg(**c, query)) continue;
    auto reply = readMsg(**c);
    (*c)->close();
    if (!reply) continue;
    if (isAnswerTo(*q, *reply)) return std::move(*reply);
  }
  return {};
}

}  // namespace merivane::dns
