// mvconn: a test peer for the magic socket. It runs one Conn under one
// WireGuard engine over an in-memory tunnel device, finds its public
// address with STUN, trades endpoint lists with its peer through two files
// (standing in for the coordination server), sends packets through the
// tunnel, and reports when the first direct path is confirmed.
//
//   mvconn -genkey
//       prints a new private key (hex) and its public key (Base64)
//   mvconn -key PRIV -peer PUB -stun HOST:PORT [-relay HOST:PORT,...]
//          -self-file FILE -peer-file FILE -addr IP -peer-addr IP
//          [-timeout 30s] [-linger 3s] [-stay] [-port 0] [-bind IP]
//          [-pin-relay IP:PORT] [-force-relay] [-no-relay]
//          [-tunnel URL [-tunnel-pin PIN] [-tunnel-token TOKEN]] [-tunnel-always]
//       runs the peer until a direct path is confirmed (and -linger more)
//       or -timeout passes (with -stay: until -timeout); the last line is
//       the socket's status as JSON. Relays take any ticket (the
//       development relay without a secret). -tunnel is the relay's own
//       HTTPS endpoint (…/relay-tunnel is added; -tunnel-pin its pin) or a
//       coordination server's …/api/v1/relay-tunnel (the relay is added as
//       a query parameter; -tunnel-token the device's token)
//   mvconn -probe HOST:PORT,HOST:PORT[,...] [-bind IP]
//       sends a STUN request to each target from each of two fresh sockets
//       and prints how every target sees each socket
//
// Lines on standard output (logs go to standard error):
//   mvconn: public address A (NAT N)
//   mvconn: direct path confirmed after D via A
//   mvconn: first packet through the tunnel after D
//   mvconn: result direct, path P | mvconn: result no direct path (path P; N packets ...)
//   mvconn: status {JSON}
// and, stamped with the Unix time in milliseconds ("mvconn: at T ..."):
//   relay over UDP | relay over HTTPS | relay down   (when that changes)
//   packets from the peer stopped | packets from the peer flowing (N so far)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/log.h"
#include "base/record.h"
#include "base/text.h"
#include "magicsock/conn.h"
#include "magicsock/infra.h"
#include "http/client.h"
#include "stun/stun.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/memory.h"

using namespace merivane;
using namespace std::chrono_literals;
using magicsock::IPAddr;
using magicsock::IPPort;
using magicsock::Key;

namespace {

std::atomic<bool> stopping{false};

void out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int fatal(const std::string& msg) {
  std::fprintf(stderr, "mvconn: %s\n", msg.c_str());
  return 1;
}

std::string elapsed(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return base::formatDuration(d);
}

// What a peer publishes about itself in its file.
struct PeerFile {
  std::vector<std::string> endpoints;
  std::string publicAddr;
  std::string homeRelay;
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("endpoints", &PeerFile::endpoints),
                           field("public_addr", &PeerFile::publicAddr, kOmit),
                           field("home_relay", &PeerFile::homeRelay, kOmit));
  }
};

// Written under a temporary name and renamed, so the peer never reads half.
void writeFileAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

std::optional<PeerFile> readPeerFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto r = base::rec::fromJSON<PeerFile>(s);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<IPAddr> parseIPv4(const std::string& s) {
  auto a = proto::parseIPAddr(s);
  if (!a || !a->unmap().is4()) return std::nullopt;
  return a->unmap();
}

// An IPv4 packet of protocol 253 (experimental) carrying text.
wg::Packet packet(const IPAddr& src, const IPAddr& dst, const std::string& text) {
  wg::Packet p(20 + text.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 253;
  auto s = src.as4(), d = dst.as4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  std::copy(text.begin(), text.end(), p.begin() + 20);
  return p;
}

int bindUDP(const std::string& bindIP) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (auto ip = parseIPv4(bindIP)) sa.sin_addr.s_addr = htonl(ip->as4Uint());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t localPortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Sends one Binding request to each target from one socket and prints the
// mapped address each answer names.
int probe(const std::string& list, const std::string& bindIP) {
  std::vector<IPPort> targets;
  for (auto& t : base::split(list, ',')) {
    auto a = magicsock::resolveUDP4(t);
    if (!a) return fatal(fmt::format("-probe: cannot resolve {}", base::quote(t)));
    targets.push_back(*a);
  }
  if (targets.size() < 2) return fatal("-probe needs at least two targets");
  for (int sock = 1; sock <= 2; ++sock) {
    int fd = bindUDP(bindIP);
    if (fd < 0) return fatal("cannot open a UDP socket");
    uint16_t local = localPortOf(fd);
    std::vector<uint16_t> ports;
    for (const auto& t : targets) {
      auto [req, tx] = stun::Request();
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(t.port());
      to.sin_addr.s_addr = htonl(t.addr().as4Uint());
      std::string seen = "no answer";
      for (int attempt = 0; attempt < 3 && seen == "no answer"; ++attempt) {
        sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        auto deadline = std::chrono::steady_clock::now() + 700ms;
        while (std::chrono::steady_clock::now() < deadline) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 100) <= 0) continue;
          uint8_t buf[1500];
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) continue;
          auto r = stun::ParseResponse(std::span<const uint8_t>(buf, size_t(n)));
          if (!r || r->txID != tx) continue;
          seen = fmt::format("{}:{}", r->mapped.address().to_string(), r->mapped.port());
          ports.push_back(r->mapped.port());
          break;
        }
      }
      out(fmt::format("probe: socket {} (local port {}) -> {}: seen as {}", sock, local, t.string(), seen));
    }
    bool same = ports.size() == targets.size() &&
                std::all_of(ports.begin(), ports.end(), [&](uint16_t p) { return p == ports.front(); });
    out(fmt::format("probe: socket {}: {}", sock,
                    ports.size() < targets.size()   ? std::string("some targets did not answer")
                    : same                          ? "one port for every destination (endpoint-independent mapping)"
                                                    : "a port per destination (endpoint-dependent mapping)"));
    ::close(fd);
  }
  return 0;
}

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void event(const std::string& what) { out(fmt::format("mvconn: at {} {}", unixMillis(), what)); }

// An upgraded HTTPS connection as the relay tunnel's stream.
class UpgradedStream final : public magicsock::TunnelStream {
 public:
  explicit UpgradedStream(std::unique_ptr<http::Stream> s) : s_(std::move(s)) {}
  ~UpgradedStream() override { s_->close(); }
  base::Result<size_t> read(std::span<uint8_t> b) override { return s_->read(b); }
  base::Status write(std::span<const uint8_t> b, const base::Context& ctx) override { return s_->write(b, ctx); }
  base::Status close() override {
    s_->close();
    return {};
  }

 private:
  std::unique_ptr<http::Stream> s_;
};

// Dials the relay tunnel: the relay's own endpoint with its pin, or the
// coordination server's relay-tunnel route with a bearer token.
magicsock::TunnelDialer tunnelDialer(std::string url, std::string pin, std::string token) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  const bool viaCoord = url.ends_with("/api/v1/relay-tunnel");
  tlspin::ContextPtr tls = pin.empty() ? nullptr : tlspin::makeClientContext(pin);
  return [url, token, tls, viaCoord](const base::Context& ctx,
                                     const std::string& relay) -> base::Result<std::shared_ptr<magicsock::TunnelStream>> {
    http::ClientOptions o;
    o.timeout = 15s;
    o.maxIdlePerHost = 0;
    o.idleTimeout = 1s;
    o.tls = tls;
    http::Client c(o);
    http::Header h;
    if (!token.empty()) h.set("Authorization", "Bearer " + token);
    std::string target = viaCoord ? url + "?relay=" + http::queryEscape(relay) : url + "/relay-tunnel";
    auto s = c.upgrade(target, "merivane-relay", h, ctx);
    if (!s) return std::unexpected(s.error());
    return std::make_shared<UpgradedStream>(std::move(*s));
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyText, peerText, stunText, relayText, selfFile, peerFileName, addrText, peerAddrText, probeList,
      bindIP, pinRelay, tunnelURL, tunnelPin, tunnelToken;
  bool genkey = false, stay = false, forceRelay = false, noRelay = false, tunnelAlways = false;
  uint64_t port = 0;
  std::chrono::nanoseconds timeout{}, linger{};
  base::FlagSet fs("mvconn");
  fs.boolVar(&genkey, "genkey", false, "print a new private key (hex) and its public key (Base64), then exit");
  fs.stringVar(&keyText, "key", "", "this peer's private key (hex or Base64)");
  fs.stringVar(&peerText, "peer", "", "the other peer's public key (hex or Base64)");
  fs.stringVar(&stunText, "stun", "", "STUN server host:port");
  fs.stringVar(&relayText, "relay", "",
               "relays host:port,... (the first is home; they carry discovery and packets until a direct path exists)");
  fs.stringVar(&pinRelay, "pin-relay", "", "relay IP:port to keep as home");
  fs.boolVar(&forceRelay, "force-relay", false, "never use a direct path");
  fs.boolVar(&noRelay, "no-relay", false, "never use a relay");
  fs.stringVar(&tunnelURL, "tunnel", "",
               "relay over HTTPS: the relay's https://host:port, or a coordination server's .../api/v1/relay-tunnel");
  fs.stringVar(&tunnelPin, "tunnel-pin", "", "certificate pin of the -tunnel server");
  fs.stringVar(&tunnelToken, "tunnel-token", "", "bearer token for -tunnel (the coordination server's route)");
  fs.boolVar(&tunnelAlways, "tunnel-always", false, "relay over HTTPS even when UDP works");
  fs.boolVar(&stay, "stay", false, "keep running until -timeout even after a direct path");
  fs.stringVar(&selfFile, "self-file", "", "file this peer writes its endpoints to");
  fs.stringVar(&peerFileName, "peer-file", "", "file the other peer writes its endpoints to");
  fs.stringVar(&addrText, "addr", "10.99.0.1", "this peer's tunnel address");
  fs.stringVar(&peerAddrText, "peer-addr", "10.99.0.2", "the other peer's tunnel address");
  fs.durationVar(&timeout, "timeout", 30s, "give up on a direct path after this long");
  fs.durationVar(&linger, "linger", 3s, "keep running this long after the direct path is confirmed");
  fs.uintVar(&port, "port", 0, "UDP port of the magic socket (0: any)");
  fs.stringVar(&bindIP, "bind", "", "local IPv4 address of the sockets (empty: all)");
  fs.stringVar(&probeList, "probe", "", "STUN targets host:port,host:port: print how each sees two fresh sockets, then exit");
  std::vector<std::string> args(argv + 1, argv + argc);
  fs.parseOrExit(args);

  if (genkey) {
    auto priv = wg::crypto::generatePrivateKey();
    auto pub = wg::crypto::publicKey(priv);
    out(base::hexEncode(priv));
    out(Key(std::span<const uint8_t, 32>(pub)).string());
    return 0;
  }
  if (!probeList.empty()) return probe(probeList, bindIP);

  auto privKey = proto::parseKey(keyText);
  if (!privKey) return fatal("-key: " + privKey.error().message());
  auto peerKey = proto::parseKey(peerText);
  if (!peerKey) return fatal("-peer: " + peerKey.error().message());
  auto addr = parseIPv4(addrText), peerAddr = parseIPv4(peerAddrText);
  if (!addr || !peerAddr) return fatal("-addr and -peer-addr must be IPv4 addresses");
  if (selfFile.empty() || peerFileName.empty()) return fatal("-self-file and -peer-file are required");
  if (port > 65535) return fatal("-port: out of range");

  signal(SIGPIPE, SIG_IGN);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::thread([sigs] {
    int sig;
    sigwait(&sigs, &sig);
    stopping = true;
  }).detach();

  const auto start = std::chrono::steady_clock::now();
  magicsock::PrivateKeyBytes priv;
  std::copy(privKey->bytes.begin(), privKey->bytes.end(), priv.begin());
  auto pubBytes = wg::crypto::publicKey(priv);
  Key self{std::span<const uint8_t, 32>(pubBytes)};
  base::Logf logf;

  magicsock::Options o;
  o.Self = self;
  o.Private = priv;
  o.Logf = logf;
  o.BindIP = bindIP;
  o.ForceRelay = forceRelay;
  o.NoRelay = noRelay;
  o.PinRelay = pinRelay;
  o.TunnelAlways = tunnelAlways;
  if (!tunnelURL.empty()) o.Tunnel = tunnelDialer(tunnelURL, tunnelPin, tunnelToken);
  std::mutex epMu;
  std::vector<std::string> ownEps;
  std::shared_ptr<magicsock::Conn> conn;
  o.OnEndpoints = [&](const std::vector<std::string>& eps) {
    std::lock_guard l(epMu);
    ownEps = eps;
  };
  conn = std::make_shared<magicsock::Conn>(o);
  std::vector<uint8_t> ticket(40, 0);  // the development relay takes any ticket without a secret
  std::vector<std::string> relays;
  for (const auto& t : base::split(relayText, ',')) {
    if (t.empty()) continue;
    auto r = magicsock::resolveUDP4(t);
    if (!r) return fatal("-relay: cannot resolve " + base::quote(t));
    relays.push_back(r->string());
  }
  // The tunnel addresses are never offered as endpoints.
  conn->SkipLocalPrefixes({proto::IPPrefix(*addr, 32), proto::IPPrefix(*peerAddr, 32)});
  conn->SetInfra(stunText, relays, ticket);

  auto tun = std::make_shared<wg::MemTun>();
  wg::DeviceOptions dopts;
  dopts.logf = logf.with("wg: ");
  wg::Device dev(tun, conn, dopts);
  if (auto st = dev.ipcSet(fmt::format("private_key={}\nlisten_port={}\n", base::hexEncode(priv), port)); !st)
    return fatal("wireguard config: " + st.error().message());
  if (auto st = dev.up(); !st) return fatal("wireguard up: " + st.error().message());

  // Packets from the peer, counted as they come out of the tunnel.
  std::atomic<int> fromPeer{0};
  std::atomic<bool> readerStop{false};
  std::thread reader([&] {
    while (!readerStop) {
      auto p = tun->delivered().popFor(100ms);
      if (!p || p->size() < 20) continue;
      if (IPAddr::v4((*p)[12], (*p)[13], (*p)[14], (*p)[15]) == *peerAddr) ++fromPeer;
    }
  });

  // Our endpoints go out once the NAT is classified (or after 5 s), as a
  // device reports them after its first STUN rounds.
  bool published = false, peerSet = false, direct = false, tunnelSeen = false, announced = false;
  std::string lastPeerJSON;
  std::chrono::steady_clock::time_point peerAt{}, directAt{};
  int seq = 0;
  auto nextPing = start;
  std::string result, lastRelayState;
  int lastCount = 0;
  bool flowing = false;
  std::chrono::steady_clock::time_point lastCountAt{};
  while (!stopping) {
    auto now = std::chrono::steady_clock::now();
    auto st = conn->Status();
    if (!announced && !st.PublicAddr.empty() && (!st.NAT.empty() || now - start > 5s)) {
      announced = true;
      out(fmt::format("mvconn: public address {} (NAT {})", st.PublicAddr, st.NAT.empty() ? "unknown" : st.NAT));
    }
    if (!published && (announced || now - start > 5s)) {
      published = true;
    }
    if (published) {
      PeerFile pf;
      {
        std::lock_guard l(epMu);
        pf.endpoints = ownEps.empty() ? st.Endpoints : ownEps;
      }
      pf.publicAddr = st.PublicAddr;
      pf.homeRelay = st.Relay;
      static std::string lastWritten;
      std::string text = base::rec::toJSON(pf);
      if (text != lastWritten) {
        writeFileAtomic(selfFile, text);
        lastWritten = text;
      }
      if (auto peerFile = readPeerFile(peerFileName)) {
        std::string j = base::rec::toJSON(*peerFile);
        if (j != lastPeerJSON) {
          lastPeerJSON = j;
          magicsock::PeerInfo pi;
          pi.ID = "peer";
          pi.Key = *peerKey;
          pi.Endpoints = peerFile->endpoints;
          pi.HomeRelay = peerFile->homeRelay;
          pi.Sealed = pi.Timed = true;
          if (auto a = proto::parseIPPort(peerFile->publicAddr)) pi.SeenIP = a->addr().unmap().string();
          conn->SetPeers({pi});
          if (!peerSet) {
            peerSet = true;
            peerAt = now;
            auto cfg = fmt::format("public_key={}\nendpoint=pk:{}\nreplace_allowed_ips=true\nallowed_ip={}/32\n"
                                   "persistent_keepalive_interval=25\n",
                                   peerKey->hex(), peerKey->hex(), peerAddr->string());
            if (auto s = dev.ipcSet(cfg); !s) return fatal("wireguard peer: " + s.error().message());
            logf("mvconn: peer endpoints {}", fmt::join(peerFile->endpoints, ","));
          }
        }
      }
    }
    if (peerSet && now >= nextPing) {
      // 150-250 ms apart at random: two peers that start together must not
      // stay in step, or their WireGuard handshakes keep crossing.
      nextPing = now + std::chrono::milliseconds(150 + wg::crypto::randomU32() % 101);
      tun->inject(packet(*addr, *peerAddr, fmt::format("mvconn {}", seq++)));
    }
    if (peerSet && !tunnelSeen && fromPeer > 0) {
      tunnelSeen = true;
      out("mvconn: first packet through the tunnel after " + elapsed(peerAt));
    }
    if (peerSet && !direct) {
      for (const auto& p : st.Peers) {
        if (p.Key == *peerKey && p.Path == "direct") {
          direct = true;
          directAt = now;
          out(fmt::format("mvconn: direct path confirmed after {} via {} (rtt {})", elapsed(peerAt), p.Addr, p.RTT));
        }
      }
    }
    // Relay and traffic events, for tests that time changes of the path.
    std::string relayState = st.RelayOverHTTPS ? "relay over HTTPS" : st.RelayUp ? "relay over UDP" : "relay down";
    if (relayState != lastRelayState) {
      if (!(lastRelayState.empty() && relayState == "relay down")) event(relayState);
      lastRelayState = relayState;
    }
    int count = fromPeer.load();
    if (count != lastCount) {
      if (!flowing) event(fmt::format("packets from the peer flowing ({} so far)", count));
      flowing = true;
      lastCount = count;
      lastCountAt = now;
    } else if (flowing && now - lastCountAt > 1s) {
      flowing = false;
      event("packets from the peer stopped");
    }
    if (!stay && direct && now - directAt >= linger && tunnelSeen) break;
    if (now - start >= timeout) break;
    std::this_thread::sleep_for(50ms);
  }

  auto st = conn->Status();
  std::string path = "none";
  for (const auto& p : st.Peers)
    if (p.Key == *peerKey) path = p.Path + (p.Addr.empty() ? "" : " " + p.Addr);
  if (direct)
    out("mvconn: result direct, path " + path);
  else
    out(fmt::format("mvconn: result no direct path (path {}; {} packets through the tunnel)", path, fromPeer.load()));
  out("mvconn: status " + base::rec::toJSON(st));
  readerStop = true;
  dev.close();
  reader.join();
  return 0;
}
