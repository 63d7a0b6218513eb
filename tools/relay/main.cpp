// merivane-relay-dev: the development relay. Answers STUN, registers
// devices by hello, answers probes, delivers frames between the devices
// registered here and forwards them to and from its peer relays.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "proto/key.h"
#include "relay/server.h"
#include "relay/ticket.h"
#include "relay/tunnel.h"
#include "tlspin/tlspin.h"

using namespace merivane;

namespace {

// The secret is the file's bytes after base::trimSpace, taken as they are and not decoded; fewer
// than 16 of them is an error, so a file of 32 characters and a newline yields 32 bytes.
base::Result<std::vector<uint8_t>> readSecret(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return base::failf("ticket secret: cannot read {}", base::quote(path));
  }
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string_view t = base::trimSpace(s);
  if (t.size() < 16) {
    return base::failf("ticket secret: {} holds fewer than 16 bytes", base::quote(path));
  }
  return std::vector<uint8_t>(t.begin(), t.end());
}

// Whole file, read unchanged; used for the PEM certificate and key.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return base::failf("cannot read {}", base::quote(path));
  }
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int fatal(const std::string& msg) {
  std::fprintf(stderr, "merivane-relay-dev: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, peers, secretFile, mint, httpsAddr, certFile, keyFile;
  uint64_t rate = 0;
  std::chrono::nanoseconds ticketTTL{};
  base::FlagSet fs("merivane-relay-dev");
  fs.stringVar(&listen, "listen", "0.0.0.0:3478", "UDP address to serve relay frames and STUN on (port 0: any free port)");
  fs.stringVar(&peers, "peers", "", "comma-separated peer relays (host:port) that forwards go to and are taken from");
  fs.stringVar(&secretFile, "ticket-secret-file", "",
               "file holding the relays' shared ticket secret; without it any ticket is accepted");
  fs.stringVar(&httpsAddr, "https", "",
               "also serve the frames over HTTPS at this address (path /relay-tunnel, upgrade merivane-relay)");
  fs.stringVar(&certFile, "cert", "", "certificate (PEM) for -https; without it a self-signed one is made");
  fs.stringVar(&keyFile, "key", "", "private key (PEM) of -cert");
  fs.uintVar(&rate, "rate", 20000, "datagrams per second taken from one source (0: no limit)");
  fs.stringVar(&mint, "mint-ticket", "",
               "print the ticket of this device key (Base64 or hex) in hexadecimal for the secret and exit");
  fs.durationVar(&ticketTTL, "ticket-ttl", std::chrono::hours(24), "lifetime of a ticket made with -mint-ticket");
  std::vector<std::string> args(argv + 1, argv + argc);
  fs.parseOrExit(args);

  // Read before -mint-ticket is handled, because minting needs it; left empty, the server later
  // runs without a secret.
  std::vector<uint8_t> secret;
  if (!secretFile.empty()) {
    auto s = readSecret(secretFile);
    if (!s) {
      return fatal(s.error().message());
    }
    secret = std::move(*s);
  }

  // Minting prints one hex line and returns before any socket is opened.
  if (!mint.empty()) {
    if (secret.empty()) {
      return fatal("-mint-ticket needs -ticket-secret-file");
    }
    auto key = proto::parseKey(mint);
    if (!key) {
      return fatal(key.error().message());
    }
    // Expiry is in Unix seconds: now plus -ticket-ttl, so the 24-hour default puts it 86400 s
    // ahead.
    auto now = std::chrono::system_clock::now() + ticketTTL;
    int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto t = relay::makeTicket(secret, *key, expiry);
    std::printf("%s\n", base::hexEncode(t).c_str());
    return 0;
  }

  auto listenEp = relay::resolveUDP(listen);
  if (!listenEp) {
    return fatal(listenEp.error().message());
  }
  relay::Options opts;
  opts.ticketSecret = std::move(secret);
  opts.rate = static_cast<double>(rate);
  // Blank entries, as from "a:1,,b:2" or a trailing comma, are skipped; any entry that does not
  // resolve stops the program.
  for (const auto& p : base::split(peers, ',')) {
    std::string_view t = base::trimSpace(p);
    if (t.empty()) {
      continue;
    }
    auto ep = relay::resolveUDP(t);
    if (!ep) {
      return fatal("peers: " + ep.error().message());
    }
    opts.peers.push_back(*ep);
  }

  // Checked whether or not -https is set, so a lone -cert or -key is always rejected.
  if (certFile.empty() != keyFile.empty()) {
    return fatal("-cert and -key go together");
  }
  std::string certPem, keyPem;
  if (!httpsAddr.empty()) {
    if (!certFile.empty()) {
      auto c = readFile(certFile);
      auto k = readFile(keyFile);
      if (!c || !k) {
        return fatal((c ? k.error() : c.error()).message());
      }
      certPem = std::move(*c);
      keyPem = std::move(*k);
    } else {
      // The host is cut at the last colon, so "[::1]:443" gives "[::1]" and the brackets are then
      // stripped to "::1". It joins the certificate's names unless it is empty (as for ":443") or
      // already one of the three loopback names.
      auto host = httpsAddr.substr(0, httpsAddr.rfind(':'));
      if (host.size() >= 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
      }
      std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
      if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
        hosts.push_back(host);
      }
      auto ss = tlspin::makeSelfSigned(hosts);
      if (!ss) {
        return fatal("certificate: " + ss.error().message());
      }
      certPem = std::move(ss->certPem);
      keyPem = std::move(ss->keyPem);
    }
  }

  boost::asio::io_context io;
  relay::Server server(io, base::Logf());
  // Captured here because opts is moved into start on the next line.
  bool devMode = opts.ticketSecret.empty();
  size_t npeers = opts.peers.size();
  if (auto st = server.start(*listenEp, std::move(opts)); !st) {
    return fatal(st.error().message());
  }
  auto local = server.localEndpoint();
  // The first stdout line; with port 0 it is the only place the chosen port shows, and the process
  // tests parse it.
  std::printf("relay: listening on udp %s:%u\n", local.address().to_string().c_str(), unsigned(local.port()));
  std::fflush(stdout);
  std::unique_ptr<relay::TunnelListener> tunnels;
  if (!httpsAddr.empty()) {
    // Pins come from the PEM in use, given or self-signed, and are printed in two forms after the
    // HTTPS address, in that order.
    auto pins = tlspin::pinsOfPEM(certPem);
    if (!pins) {
      return fatal("certificate: " + pins.error().message());
    }
    tunnels = std::make_unique<relay::TunnelListener>(server, base::Logf());
    if (auto st = tunnels->start(httpsAddr, certPem, keyPem); !st) {
      return fatal(st.error().message());
    }
    std::printf("relay: listening on https %s\n", tunnels->addr().c_str());
    std::printf("relay: certificate pin %s\n", pins->spki.c_str());
    std::printf("relay: certificate pin %s\n", pins->hex.c_str());
    std::fflush(stdout);
  }
  if (devMode) {
    base::logf("relay: no ticket secret given: accepting any ticket (development mode)");
  }
  if (npeers > 0) {
    base::logf("relay: {} peer relay(s): {}", npeers, peers);
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // The handler only calls server.stop; an error code, as when the wait is cancelled, leaves it
  // doing nothing.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) {
      return;
    }
    server.stop();
  });
  io.run();
  // Reached after io.run returns; the HTTPS listener is stopped before the final statistics are
  // read.
  if (tunnels) {
    tunnels->stop();
  }

  auto st = server.stats();
  // The drops by kind, e.g. " (sender 2, rate 1)".
  std::string kinds;
  // Kinds with zero drops are skipped; the first one listed opens with " (" and each later one
  // with ", ", and the closing ")" is added only if any were listed.
  for (size_t i = 0; i < relay::kDropKinds; ++i) {
    if (st.drops[i] == 0) continue;
    kinds += fmt::format("{}{} {}", kinds.empty() ? " (" : ", ", relay::dropName(static_cast<relay::Drop>(i)), st.drops[i]);
  }
  if (!kinds.empty()) kinds += ")";
  base::logf("relay: stopped: {} datagrams in, {} STUN, {} hellos, {} probes, {} delivered, {} forwarded, {} dropped{}",
             st.received, st.stun, st.hellos, st.probes, st.delivered, st.forwarded, st.droppedTotal(), kinds);
  return 0;
}
