// mvwg IFNAME: runs the engine on a Linux TUN device with the plain UDP
// socket layer and serves the configuration protocol on
// /var/run/wireguard/IFNAME.sock, where the standard tools find it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/linux/tun.h"
#include "platform/linux/udp.h"
#include "wg/device.h"

using namespace merivane;

namespace {

// Configuration sockets live here as IFNAME.sock; main creates the directory with mode 0755 and
// ignores the result of mkdir, so an existing directory is fine.
constexpr const char* kSocketDir = "/var/run/wireguard";

// Shown with exit 0 for -h, and with exit 2 for an unknown flag, a second interface name or no
// name at all.
void usage() {
  std::fprintf(stderr, "usage: mvwg [-f] [-v] IFNAME\n  -f  stay in the foreground\n  -v  verbose log\n");
}

// Serves one connection: requests end with an empty line.
void serveConnection(int fd, wg::Device& dev) {
  // Bytes pile up across reads, because one read may hold part of a request or several requests; a
  // request is complete only once a blank line ("\n\n") appears.
  std::string buf;
  char chunk[4096];
  for (;;) {
    auto end = buf.find("\n\n");
    if (end == std::string::npos) {
      // "get=1\n" alone followed by EOF is also accepted.
      ssize_t r = ::read(fd, chunk, sizeof chunk);
      // On EOF or a read error, buffered data ending in a newline gets a second newline so it is
      // served: "get=1\n" then EOF becomes "get=1\n\n", is answered, and the next read ends the
      // loop with an empty buffer. Other leftover bytes are dropped.
      if (r <= 0) {
        if (!buf.empty() && buf.back() == '\n') {
          buf += "\n";
          continue;
        }
        break;
      }
      buf.append(chunk, size_t(r));
      continue;
    }
    // The request keeps its closing blank line; whatever follows stays buffered for the next pass.
    std::string req = buf.substr(0, end + 2);
    buf.erase(0, end + 2);
    std::string answer = dev.ipcHandle(req);
    size_t at = 0;
    // write may be partial, so it repeats until the whole answer is out; a failed or zero write
    // ends the connection, and the caller closes the descriptor.
    while (at < answer.size()) {
      ssize_t w = ::write(fd, answer.data() + at, answer.size() - at);
      if (w <= 0) return;
      at += size_t(w);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false, verbose = false;
  std::string ifname;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f" || a == "--foreground") {
      foreground = true;
    } else if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      usage();
      return 2;
    } else if (ifname.empty()) {
      ifname = a;
    } else {
      usage();
      return 2;
    }
  }
  if (ifname.empty()) {
    usage();
    return 2;
  }

  // The TUN device is made before forking, so a failure still reaches the launching shell as exit
  // status 1.
  auto tun = platform::LinuxTun::create(ifname, 1420);
  if (!tun) {
    base::logf("mvwg: {}", tun.error());
    return 1;
  }
  if (!foreground) {
    pid_t pid = fork();
    if (pid < 0) {
      base::logf("mvwg: fork: {}", std::strerror(errno));
      return 1;
    }
    // Without -f the parent exits 0 at once and only the child, in a new session, carries on.
    if (pid > 0) return 0;
    setsid();
  }

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Blocked before any thread starts, so the acceptor and connection threads inherit the mask and
  // only the sigwait below takes SIGINT and SIGTERM. Ignoring SIGPIPE turns a write to a departed
  // client into an error instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  wg::DeviceOptions opts;
  if (verbose) opts.verbosef = base::Logf();
  auto udp = std::make_shared<platform::UdpBind>();
  wg::Device dev(*tun, udp, opts);
  if (auto st = dev.up(); !st) {
    base::logf("wg: {}", st.error());
    return 1;
  }

  mkdir(kSocketDir, 0755);
  std::string path = std::string(kSocketDir) + "/" + ifname + ".sock";
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  // A socket file left by an earlier run would make bind fail. umask 0077 during bind makes the
  // socket owner-only, and the old mask is restored on both paths.
  unlink(path.c_str());
  mode_t old = umask(0077);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(lfd, 16) < 0) {
    base::logf("mvwg: configuration socket {}: {}", path, std::strerror(errno));
    umask(old);
    dev.close();
    return 1;
  }
  umask(old);
  base::logf("wg: interface {} running, configuration on {}", ifname, path);

  std::atomic<bool> stopping{false};
  // One thread per connection, all sharing dev. The loop ends when accept4 fails with anything but
  // EINTR, then joins every connection thread.
  std::thread acceptor([&] {
    std::vector<std::thread> conns;
    while (!stopping) {
      int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        break;
      }
      conns.emplace_back([c, &dev] {
        serveConnection(c, dev);
        ::close(c);
      });
    }
    for (auto& t : conns) t.join();
  });

  int sig = 0;
  sigwait(&sigs, &sig);
  base::logf("wg: shutting down on signal {}", sig);
  stopping = true;
  // stopping alone cannot wake a blocked accept4; shutting the listener down makes it fail so the
  // acceptor exits.
  shutdown(lfd, SHUT_RDWR);
  acceptor.join();
  ::close(lfd);
  // The device is closed only after the acceptor has joined every connection thread, so no request
  // is still using it.
  unlink(path.c_str());
  dev.close();
  return 0;
}
