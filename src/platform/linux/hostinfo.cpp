/*
 * Answers host questions on Linux from system calls and /proc: effective user id, local zone
 * offset, boot time, a reboot marker file, host name and listening TCP sockets. listeningTCP reads
 * /proc/net/tcp and tcp6 and parses each with parseTCPTable into port, address and socket inode.
 * It then joins the inodes with socketOwners, which scans every visible process's descriptors for
 * socket links and reads the process's comm name.
 */
#include "platform/hostinfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "base/file.h"
#include "base/text.h"

namespace merivane::platform {
namespace {

std::optional<uint32_t> hex32(std::string_view s) {
  // Exactly eight hex digits make one 32-bit word as the kernel prints it; for example, 0100007F
  // gives 0x0100007F.
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// The kernel prints each 32-bit word of the address as the number it holds
// in memory, so the word's bytes in host order are the address bytes.
std::optional<std::string> tableAddr(std::string_view hex, bool ipv6) {
  size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return std::nullopt;
  uint8_t bytes[16];
  for (size_t i = 0; i < words; i++) {
    auto w = hex32(hex.substr(i * 8, 8));
    if (!w) return std::nullopt;
    // Copying each word's bytes in host order restores the address: on a little-endian host,
    // 0100007F gives the bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(bytes + i * 4, &*w, 4);
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (!ipv6) {
    inet_ntop(AF_INET, bytes, buf, sizeof buf);
    return std::string(buf);
  }
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, mapped, 12) == 0) {
    inet_ntop(AF_INET, bytes + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes, buf, sizeof buf);
  }
  return std::string(buf);
}

// Splits on runs of spaces and tabs and drops empty fields, since the table pads its columns with
// spaces.
std::vector<std::string> fieldsOf(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Socket inode to the name of a process that holds it.
std::map<uint64_t, std::string> socketOwners() {
  std::map<uint64_t, std::string> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    std::string pid = e->d_name;
    // Only the numeric entries of /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    // A process whose fd directory cannot be opened, for example another user's without root, is
    // skipped.
    if (!fds) continue;
    std::string name;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[PATH_MAX];
      std::string link = fdDir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<size_t>(n));
      if (!base::startsWith(t, "socket:[") || t.back() != ']') continue;
      // The inode is the number between "socket:[" and "]"; for example, socket:[12345] gives
      // 12345.
      uint64_t inode = std::strtoull(std::string(t.substr(8, t.size() - 9)).c_str(), nullptr, 10);
      // The comm file is read once per process, at its first socket; if it cannot be read, the
      // rest of that process's descriptors are skipped.
      if (name.empty()) {
        auto comm = base::readFile("/proc/" + pid + "/comm");
        if (!comm) break;
        name = std::string(base::trimSpace(*comm));
      }
      // emplace keeps the first owner found when several processes hold the same inode.
      out.emplace(inode, name);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return out;
}

}  // namespace

bool runningElevated() { return ::geteuid() == 0; }

int32_t localUTCOffset(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  // tm_gmtoff is the offset east of UTC in seconds, including any daylight saving in force at that
  // instant.
  return static_cast<int32_t>(tm.tm_gmtoff);
}

base::Result<int64_t> bootTime() {
  struct timespec up {}, now {};
  if (clock_gettime(CLOCK_BOOTTIME, &up) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) {
    return base::failf("boot time: {}", std::strerror(errno));
  }
  // CLOCK_BOOTTIME counts time spent suspended, so the wall clock minus it gives the moment of
  // boot, to the second.
  return static_cast<int64_t>(now.tv_sec - up.tv_sec);
}

bool systemRestartRequired() { return ::access("/run/reboot-required", F_OK) == 0; }

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is held back so that the buffer stays terminated even when gethostname truncates.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::vector<TCPTableEntry> parseTCPTable(std::string_view text, bool ipv6) {
  std::vector<TCPTableEntry> out;
  for (const auto& line : base::split(text, '\n')) {
    auto f = fieldsOf(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != "0A") continue;
    size_t colon = f[1].find(':');
    if (colon == std::string::npos) continue;
    auto addr = tableAddr(std::string_view(f[1]).substr(0, colon), ipv6);
    if (!addr) continue;
    std::string portHex = f[1].substr(colon + 1);
    // A port has one to four hex digits, so it always fits in 16 bits.
    if (portHex.empty() || portHex.size() > 4 || portHex.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
      continue;
    }
    TCPTableEntry e;
    e.port = static_cast<uint16_t>(std::strtoul(portHex.c_str(), nullptr, 16));
    e.addr = std::move(*addr);
    e.inode = std::strtoull(f[9].c_str(), nullptr, 10);
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<ListeningSocket>> listeningTCP() {
  std::vector<TCPTableEntry> entries;
  bool any = false;
  for (bool v6 : {false, true}) {
    auto text = base::readFile(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!text) continue;  // no IPv6 in this kernel
    any = true;
    auto e = parseTCPTable(*text, v6);
    entries.insert(entries.end(), e.begin(), e.end());
  }
  // Only when both tables are missing is this an error.
  if (!any) return base::fail("read /proc/net/tcp: no TCP table");
  auto owners = socketOwners();
  std::vector<ListeningSocket> out;
  for (auto& e : entries) {
    ListeningSocket s;
    s.port = e.port;
    s.addr = std::move(e.addr);
    // A socket whose inode no visible process holds gets an empty process name.
    if (auto it = owners.find(e.inode); it != owners.end()) s.process = it->second;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace merivane::platform
