// The cross-platform configuration text: "set" applies key=value lines,
// "get" lists the configuration and the peers' counters.
#include <cerrno>
#include <charconv>

#include "base/text.h"
#include "wg/device_impl.h"

namespace merivane::wg {
namespace {

// The error numbers of the configuration protocol are Linux's on every
// system (EPROTO is 71 there, another number in other C libraries).
constexpr int kProtocolError = 71;

// Builds an error that carries a system error number. ipcHandle turns that number into the
// "errno=N" answer line, so the code chosen here is what a configuring client sees.
Error ipcError(int code, std::string text) { return Error(std::move(text)).withErrno(code); }

// Accepts exactly 64 hex characters that decode to 32 bytes. Any other length or a non-hex
// character gives nullopt; for example, 63 'a' characters fail at the size check before any
// decoding.
std::optional<crypto::Key> parseHexKey(std::string_view v) {
  if (v.size() != 64) return std::nullopt;
  auto bytes = base::hexDecode(v);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  crypto::Key k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// Parses the whole string as a number of type T. Empty text, a sign on an unsigned T, trailing
// characters or a value out of range give nullopt. With T = uint16_t, "70000" is out of range,
// "-1" does not parse, and "12x" fails because from_chars stops before the end.
template <class T>
std::optional<T> parseNumber(std::string_view v) {
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

// ipcSet calls this with cfgMu held. It takes peersMu exclusively and then each peer's own mutex,
// in that order. Setting the key that is already in use returns at once and changes nothing.
Status Device::Impl::setPrivateKeyLocked(const crypto::Key& k) {
  std::unique_lock l(peersMu);
  if (identity.set && crypto::equal(identity.priv, k)) return {};
  if (crypto::isZero(k)) {
    identity = {};
  } else {
    identity.priv = k;
    identity.pub = crypto::publicKey(k);
    identity.set = true;
    // A peer with our own public key cannot be talked to.
    if (auto it = peers.find(identity.pub); it != peers.end()) removePeerLocked(it->second);
  }
  // Runs for both a new and a cleared identity: the cookie checker is re-initialised from the
  // current public key, and each peer's current keypairs are expired under that peer's lock.
  cookieChecker.init(identity.pub);
  for (auto& [key, p] : peers) {
    std::lock_guard pl(p->mu);
    expireCurrentKeypairsLocked(*p);
  }
  return {};
}

// Applies lines in order under cfgMu with no rollback: a failing line returns its error at once,
// the lines before it stay applied, and the lines after it are never read. Interface keys are
// accepted only before the first public_key line. After that, each line configures the current
// peer, or is checked and discarded in a dummy section. Keepalives for peers whose interval was
// switched on are sent only after the last line, and only while the device is up.
Status Device::Impl::ipcSet(std::string_view text) {
  std::lock_guard cl(cfgMu);
  if (closed) return base::fail(ipcError(EIO, "device closed"));

  std::shared_ptr<Peer> peer;  // the peer the following lines configure
  bool dummy = false;          // lines for a peer that is ignored
  bool created = false;        // the peer was created by this text
  std::vector<std::shared_ptr<Peer>> startKeepalive;

  // Splitting text that ends in a newline leaves an empty last piece. The loop skips it along with
  // blank lines, and it strips a trailing '\r' so CRLF text parses the same way.
  auto lines = base::split(text, '\n');
  for (auto& raw : lines) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // A line without '=' is the only place that reports kProtocolError (71) instead of EINVAL.
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return base::fail(ipcError(kProtocolError, fmt::format("failed to parse line {}", base::quote(line))));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    // Each public_key line starts a new section and clears the created flag. A key equal to the
    // interface's own public key makes a dummy section, whose later lines are validated but
    // applied to nothing. Otherwise the existing peer is taken, or a new one is created under
    // peersMu.
    if (key == "public_key") {
      auto k = parseHexKey(value);
      if (!k) return base::fail(ipcError(EINVAL, "failed to set peer public key: invalid key"));
      std::unique_lock l(peersMu);
      created = false;
      dummy = identity.set && *k == identity.pub;
      peer.reset();
      if (dummy) {
        vlog("ignoring a peer with the interface's own public key");
        continue;
      }
      if (auto it = peers.find(*k); it != peers.end()) {
        peer = it->second;
      } else {
        peer = newPeerLocked(*k);
        created = true;
      }
      continue;
    }

    // Reached only before any public_key line. After one, either peer is non-null or dummy is
    // true, so an interface key later in the text falls through to the peer keys and fails as an
    // invalid peer key.
    if (!peer && !dummy) {
      // Interface lines.
      if (key == "private_key") {
        crypto::Key k{};
        if (!value.empty()) {
          auto parsed = parseHexKey(value);
          if (!parsed) return base::fail(ipcError(EINVAL, "failed to set private_key: invalid key"));
          k = *parsed;
        }
        if (auto st = setPrivateKeyLocked(k); !st) return st;
        vlog("private key set");
      } else if (key == "listen_port") {
        auto port = parseNumber<uint16_t>(value);
        if (!port) return base::fail(ipcError(EINVAL, "failed to parse listen_port: " + std::string(value)));
        // Skipped when the value equals listenPort and either the device is down, the value is 0,
        // or the open socket already has that port (actualPort). For example, with listenPort
        // 51820 and the device down, a second listen_port=51820 does nothing.
        if (*port == listenPort && (!upFlag || *port == 0 || *port == actualPort)) continue;
        uint16_t old = listenPort;
        listenPort = *port;
        // While up, the socket is closed and reopened on the new port. If that fails, the old port
        // is restored and reopened, a second failure is only logged, and the request fails with
        // EADDRINUSE.
        if (upFlag) {
          closeBindLocked();
          if (auto st = openBindLocked(); !st) {
            listenPort = old;
            if (auto again = openBindLocked(); !again) log("reopening the socket: {}", again.error());
            return base::fail(ipcError(EADDRINUSE, "failed to set listen_port: " + st.error().message()));
          }
        }
        vlog("listen port set to {}", listenPort);
      } else if (key == "fwmark") {
        uint32_t mark = 0;
        if (!value.empty()) {
          auto m = parseNumber<uint32_t>(value);
          if (!m) return base::fail(ipcError(EINVAL, "invalid fwmark"));
          mark = *m;
        }
        // While up, the mark is handed to the socket first, and fwmark is stored only after that
        // succeeds, so a refused mark leaves the old value. While down, only fwmark is stored.
        if (upFlag) {
          if (auto st = bind->setMark(mark); !st)
            return base::fail(ipcError(EINVAL, "failed to update fwmark: " + st.error().message()));
        }
        fwmark = mark;
      } else if (key == "replace_peers") {
        if (value != "true") return base::fail(ipcError(EINVAL, "failed to set replace_peers, invalid value: " + std::string(value)));
        std::unique_lock l(peersMu);
        std::vector<std::shared_ptr<Peer>> all;
        for (auto& [k, p] : peers) all.push_back(p);
        for (auto& p : all) removePeerLocked(p);
      } else {
        return base::fail(ipcError(EINVAL, "invalid UAPI device key: " + std::string(key)));
      }
      continue;
    }

    // Peer lines.
    if (key == "update_only") {
      // Acts only on a peer that this same text just created: that peer is removed again and the
      // section becomes a dummy, so its following lines change nothing. For a peer that already
      // existed, the line has no effect.
      if (value != "true") return base::fail(ipcError(EINVAL, "failed to set update only, invalid value: " + std::string(value)));
      if (created && peer) {
        std::unique_lock l(peersMu);
        removePeerLocked(peer);
        peer.reset();
        dummy = true;
      }
    } else if (key == "remove") {
      // The section becomes a dummy even when it already was one, so any lines after remove are
      // checked but not applied.
      if (value != "true") return base::fail(ipcError(EINVAL, "failed to set remove, invalid value: " + std::string(value)));
      if (peer) {
        std::unique_lock l(peersMu);
        removePeerLocked(peer);
      }
      peer.reset();
      dummy = true;
    } else if (key == "preshared_key") {
      // Values are parsed even in a dummy section, so a bad value fails the whole request whether
      // or not a peer would receive it.
      auto k = parseHexKey(value);
      if (!k) return base::fail(ipcError(EINVAL, "failed to set preshared key: invalid key"));
      if (peer) {
        std::lock_guard l(peer->mu);
        peer->hs.presharedKey = *k;
      }
    } else if (key == "endpoint") {
      // The bind parses the endpoint, so the accepted text depends on the bind in use, such as
      // "mem:1234" with the in-memory bind in the tests.
      auto ep = bind->parseEndpoint(value);
      if (!ep) return base::fail(ipcError(EINVAL, "failed to set endpoint " + std::string(value) + ": " + ep.error().message()));
      if (peer) {
        std::lock_guard l(peer->mu);
        peer->endpoint = *ep;
      }
    } else if (key == "persistent_keepalive_interval") {
      // Seconds, up to 65535. 0 switches persistent keepalive off and resets its timer. A change
      // from 0 to a non-zero value queues the peer, so that one keepalive is sent after all lines
      // are applied.
      auto secs = parseNumber<uint16_t>(value);
      if (!secs) return base::fail(ipcError(EINVAL, "failed to set persistent keepalive interval: " + std::string(value)));
      if (peer) {
        std::lock_guard l(peer->mu);
        uint16_t old = peer->keepaliveInterval;
        peer->keepaliveInterval = *secs;
        if (old == 0 && *secs != 0) startKeepalive.push_back(peer);
        if (*secs == 0) peer->persistentKeepalive.reset();
      }
    } else if (key == "replace_allowed_ips") {
      // Drops every prefix owned by this peer, so the allowed_ip lines that follow build its new
      // list.
      if (value != "true") return base::fail(ipcError(EINVAL, "failed to replace allowedips, invalid value: " + std::string(value)));
      if (peer) {
        std::unique_lock l(ipsMu);
        ips.removeOwner(peer.get());
      }
    } else if (key == "allowed_ip") {
      bool removeIt = !value.empty() && value.front() == '-';
      auto prefix = Prefix::parse(removeIt ? value.substr(1) : value);
      if (!prefix) return base::fail(ipcError(EINVAL, "failed to set allowed ip: " + std::string(value)));
      if (peer) {
        std::unique_lock l(ipsMu);
        if (removeIt) {
          ips.remove(*prefix, peer.get());
        } else {
          ips.insert(*prefix, peer.get());
        }
      }
    } else if (key == "protocol_version") {
      // Only version 1 is accepted, and the line changes nothing.
      if (value != "1") return base::fail(ipcError(EINVAL, "invalid protocol version: " + std::string(value)));
    } else {
      return base::fail(ipcError(EINVAL, "invalid UAPI peer key: " + std::string(key)));
    }
  }
  // Runs after every line, so a peer queued for a keepalive and then removed by a later remove
  // line is skipped through its removed flag.
  if (upFlag) {
    for (auto& p : startKeepalive) {
      if (!p->removed) sendKeepalive(p);
    }
  }
  return {};
}

// Holds cfgMu so that no set runs in between, and holds peersMu shared for the whole listing.
// ipsMu is held only while copying the prefix table, and each peer's mutex only while copying its
// endpoint, preshared key and interval. The byte counters are atomics read without a lock.
std::string Device::Impl::ipcGet() {
  std::lock_guard cl(cfgMu);
  std::string out;
  std::shared_lock l(peersMu);
  if (identity.set) out += "private_key=" + base::hexEncode(identity.priv) + "\n";
  // While up, the socket's port (actualPort) is reported, otherwise the configured listenPort. A
  // port of 0 is omitted, and so is a zero fwmark.
  uint16_t port = upFlag ? actualPort : listenPort;
  if (port != 0) out += fmt::format("listen_port={}\n", port);
  if (fwmark != 0) out += fmt::format("fwmark={}\n", fwmark);
  // The allowed IPs of every peer at once: one pass over the table instead
  // of one per peer.
  std::unordered_map<AllowedIps::Owner, std::vector<Prefix>> prefixes;
  {
    std::shared_lock il(ipsMu);
    prefixes = ips.prefixesByOwner();
  }
  for (auto& [k, p] : peers) {
    out += "public_key=" + base::hexEncode(k) + "\n";
    std::string endpoint;
    crypto::Key psk;
    uint16_t keepalive;
    {
      std::lock_guard pl(p->mu);
      psk = p->hs.presharedKey;
      keepalive = p->keepaliveInterval;
      if (p->endpoint) endpoint = p->endpoint->dstToString();
    }
    out += "preshared_key=" + base::hexEncode(psk) + "\n";
    out += "protocol_version=1\n";
    if (!endpoint.empty()) out += "endpoint=" + endpoint + "\n";
    // Splits nanoseconds into seconds and remainder: 1500000000 ns gives last_handshake_time_sec=1
    // and last_handshake_time_nsec=500000000.
    int64_t ns = p->lastHandshakeNs;
    out += fmt::format("last_handshake_time_sec={}\n", ns / 1000000000);
    out += fmt::format("last_handshake_time_nsec={}\n", ns % 1000000000);
    out += fmt::format("tx_bytes={}\n", p->txBytes.load());
    out += fmt::format("rx_bytes={}\n", p->rxBytes.load());
    out += fmt::format("persistent_keepalive_interval={}\n", keepalive);
    // A peer without allowed IPs has no entry in the map and gets no allowed_ip lines.
    if (auto it = prefixes.find(p.get()); it != prefixes.end()) {
      for (auto& pr : it->second) out += "allowed_ip=" + pr.toString() + "\n";
    }
  }
  return out;
}

// The first line names the operation and the rest is the body. Every answer ends with "errno=N"
// and an empty line, with 0 meaning success. An unknown operation such as "what=1" gives errno=22
// (EINVAL).
std::string Device::ipcHandle(std::string_view request) {
  auto nl = request.find('\n');
  std::string_view op = request.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : request.substr(nl + 1);
  if (op == "get=1") {
    auto r = ipcGet();
    // A failing get reports the error's number, or EIO if it carries none. A failing set is logged
    // and defaults to EINVAL.
    if (!r) return fmt::format("errno={}\n\n", r.error().sysErrno().value_or(EIO));
    return *r + "errno=0\n\n";
  }
  if (op == "set=1") {
    // The body ends at the first empty line.
    if (auto end = body.find("\n\n"); end != std::string_view::npos) body = body.substr(0, end + 1);
    auto st = ipcSet(body);
    if (!st) {
      impl_->log("configuration: {}", st.error());
      return fmt::format("errno={}\n\n", st.error().sysErrno().value_or(EINVAL));
    }
    return "errno=0\n\n";
  }
  return fmt::format("errno={}\n\n", EINVAL);
}

}  // namespace merivane::wg
