// merivane-coord-dev: the development coordination server. Enough of the
// server side for devices to enroll, sign in, poll network maps, report
// endpoints and tasks, rotate keys and tunnel to relays, with a control
// interface through which tests and the demo play the administrator.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <pthread.h>

#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "coord/server.h"

using namespace merivane;

namespace {

// Prints the message to stderr under the program's name and returns exit status 1 for main to
// return.
int fatal(const std::string& msg) {
  std::fprintf(stderr, "merivane-coord-dev: %s\n", msg.c_str());
  return 1;
}

// Reads a whole file in binary mode and trims surrounding whitespace, so a trailing newline in a
// secret or token file is dropped; what names the value in the error text.
base::Result<std::string> readTrimmed(const std::string& path, const char* what) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::failf("{}: cannot read {}", what, base::quote(path));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return std::string(base::trimSpace(s));
}

}  // namespace

// Parses flags into server options and listener settings and loads secrets from files. It then
// blocks the stop signals, starts the server, prints its addresses and waits for SIGINT or SIGTERM
// before stopping.
int main(int argc, char** argv) {
  coord::Options o;
  coord::Listeners l;
  std::vector<std::string> relays, tunnels;
  std::string secretFile, tokenFile, authKeyFile, adminPasswordFile;
  base::FlagSet fs("merivane-coord-dev");
  fs.stringVar(&l.http, "http", "", "plain HTTP address to serve devices on, e.g. 127.0.0.1:8080 (port 0: any free port)");
  fs.stringVar(&l.https, "https", "", "HTTPS address to serve devices on, e.g. 127.0.0.1:8443 (port 0: any free port)");
  fs.stringVar(&l.certFile, "cert", "", "PEM certificate (and chain) for HTTPS; default: a self-signed one made at start");
  fs.stringVar(&l.keyFile, "key", "", "PEM private key for --cert");
  fs.stringVar(&l.control, "control", "", "loopback address of the control interface, e.g. 127.0.0.1:8081");
  fs.stringVar(&l.controlToken, "control-token", "", "token the control interface wants in X-Control-Token (default: made at start and printed)");
  fs.stringVar(&tokenFile, "control-token-file", "", "file holding the control token (instead of --control-token)");
  fs.stringVar(&l.publicURL, "public-url", "", "base URL for sign-in links (default: the listener's own URL)");
  fs.stringVar(&o.statePath, "state", "", "JSON state file, loaded at start and rewritten on every change");
  fs.stringVar(&o.filesDir, "files-dir", "", "folder whose subfolders are shared folders (files API and WebDAV; needs rclone)");
  fs.stringVar(&o.backupDir, "backup-dir", "", "folder that keeps devices' backups (default: memory only)");
  fs.stringVar(&o.network, "network", "default", "network that exists from the start");
  fs.stringVar(&o.cidr, "cidr", "100.64.0.0/10", "IPv4 mesh prefix of that network");
  fs.stringVar(&o.authKey, "authkey", "", "a reusable auth key for that network");
  fs.stringVar(&authKeyFile, "authkey-file", "", "file holding a reusable auth key for that network");
  fs.durationVar(&o.pollHold, "poll-hold", std::chrono::seconds(25), "how long a network-map poll waits for a change");
  fs.durationVar(&o.signInExpiry, "sign-in-expiry", std::chrono::nanoseconds(0),
                 "lifetime of a device sign-in, shown as key_expiry (0: none)");
  fs.listVar(&relays, "relay", "relay host:port, or host:port=region (repeatable)");
  fs.stringVar(&o.stun, "stun", "", "STUN server host:port (default: the first relay)");
  fs.listVar(&tunnels, "relay-tunnel", "HTTPS tunnel to a relay: relay=URL or relay=URL,pin (repeatable)");
  fs.listVar(&o.coordinators, "coordinator", "base URL of a coordination server of the cluster (repeatable)");
  fs.stringVar(&o.adminUser, "admin-user", "admin", "server administrator who signs in with --admin-password-file");
  fs.stringVar(&adminPasswordFile, "admin-password-file", "", "file holding that administrator's password (merivane admin login)");
  fs.stringVar(&o.wazuhManager, "wazuh-manager", "", "SIEM manager host:port: turns Wazuh on and tunnels the devices' agents to it");
  fs.stringVar(&secretFile, "relay-ticket-secret-file", "", "file holding the relays' shared ticket secret; without it tickets are made under a secret of this run");
  // Flags are taken from argv without the program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  fs.parseOrExit(args);
  l.maxBodyBytes = 64u << 20;  // sealed backup chunks (4 MiB) and manifests
  // Any positional argument left after parsing is refused.
  if (!fs.args().empty()) return fatal("unexpected argument " + base::quote(fs.args().front()));

  // The SIEM manager address is checked before anything starts.
  if (!o.wazuhManager.empty()) {
    if (auto st = coord::checkWazuhManager(o.wazuhManager); !st) return fatal(st.error().message());
  }
  // Each relay and relay tunnel spec is parsed in order, and the first bad one ends the program
  // with its error.
  for (const auto& r : relays) {
    auto relay = coord::parseRelaySpec(r);
    if (!relay) return fatal(relay.error().message());
    o.relays.push_back(*relay);
  }
  for (const auto& t : tunnels) {
    auto tunnel = coord::parseRelayTunnelSpec(t);
    if (!tunnel) return fatal(tunnel.error().message());
    o.relayTunnels.push_back(*tunnel);
  }
  // Every trailing slash is removed from each coordinator base URL, so "URL//" becomes "URL".
  for (auto& c : o.coordinators) {
    while (base::endsWith(c, "/")) c.pop_back();
  }
  if (!secretFile.empty()) {
    auto s = readTrimmed(secretFile, "ticket secret");
    if (!s) return fatal(s.error().message());
    // The ticket secret must hold at least 16 bytes after trimming, and those bytes are copied
    // into ticketSecret unchanged.
    if (s->size() < 16) return fatal("ticket secret: " + base::quote(secretFile) + " holds fewer than 16 bytes");
    o.ticketSecret.assign(s->begin(), s->end());
  }
  // A token file overrides --control-token; an empty one is refused.
  if (!tokenFile.empty()) {
    auto s = readTrimmed(tokenFile, "control token");
    if (!s) return fatal(s.error().message());
    if (s->empty()) return fatal("control token: " + base::quote(tokenFile) + " is empty");
    l.controlToken = *s;
  }
  if (!adminPasswordFile.empty()) {
    auto s = readTrimmed(adminPasswordFile, "admin password");
    if (!s) return fatal(s.error().message());
    // The password needs at least 10 characters, but size counts bytes, so a multibyte character
    // counts more than once.
    if (s->size() < 10) return fatal("admin password: " + base::quote(adminPasswordFile) + " holds fewer than 10 characters");
    o.adminPassword = *s;
  }
  // An auth key file overrides --authkey, even when the file is empty and yields an empty key.
  if (!authKeyFile.empty()) {
    auto s = readTrimmed(authKeyFile, "auth key");
    if (!s) return fatal(s.error().message());
    o.authKey = *s;
  }

  // Signals are taken by a waiting thread, not a handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads created after this inherit the blocked SIGINT and SIGTERM, so those signals stay
  // pending for sigwait below. SIGPIPE is ignored so that writing to a closed connection fails
  // with an error instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // o is moved into the server; l is passed as it stands.
  auto srv = coord::Server::start(std::move(o), l);
  if (!srv) return fatal(srv.error().message());
  coord::Server& s = **srv;
  if (!s.httpURL().empty()) std::printf("coord: listening on %s\n", s.httpURL().c_str());
  // With HTTPS, both pin forms the server reports are printed, the hex form and the SPKI form.
  if (!s.httpsURL().empty()) {
    std::printf("coord: listening on %s\n", s.httpsURL().c_str());
    std::printf("coord: certificate pin %s\n", s.pins().hex.c_str());
    std::printf("coord: certificate pin %s\n", s.pins().spki.c_str());
  }
  if (!s.controlURL().empty()) {
    std::printf("coord: control interface on %s\n", s.controlURL().c_str());
    // The control token is printed only when the server made it, not when it came from a flag or a
    // file.
    if (s.controlTokenGenerated()) std::printf("coord: control token %s\n", s.controlToken().c_str());
  } else {
    base::logf("coord: no control interface (give --control 127.0.0.1:PORT)");
  }
  // Flushing lets a reader of a piped stdout see these lines before the process blocks in sigwait.
  std::fflush(stdout);

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives, then stops the server and exits with status 0.
  sigwait(&set, &sig);
  base::logf("coord: stopping");
  s.stop();
  return 0;
}
