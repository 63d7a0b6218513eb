/*
 * Answers host questions on Windows: whether the process runs elevated, the local UTC offset, the
 * boot time, whether a restart is pending, the DNS host name and which processes listen on TCP.
 * listeningTCP reads the IPv4 table and then the IPv6 table through tcpTable. It resolves each
 * owning PID to an executable name through processName, which shares one cache map per call so
 * each PID is opened only once.
 */
#include "platform/hostinfo.h"

// winsock2 before windows.h (iphlpapi needs both).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <chrono>
#include <ctime>
#include <map>

#include "base/win.h"
#include "platform/machine.h"

namespace merivane::platform {

bool runningElevated() {
  HANDLE token = nullptr;
  // Any failure to open or query the token reports not elevated.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  bool elevated = ::GetTokenInformation(token, TokenElevation, &e, sizeof e, &n) && e.TokenIsElevated != 0;
  ::CloseHandle(token);
  return elevated;
}

int32_t localUTCOffset(int64_t unix) {
  __time64_t t = unix;
  tm local{};
  if (_localtime64_s(&local, &t) != 0) return 0;
  // _mkgmtime64 reads the local broken-down time as if it were UTC, so the difference is the
  // offset in seconds. At UTC+2, local 14:00 for 12:00 UTC gives t+7200 minus t, which is 7200. A
  // conversion failure yields 0.
  return static_cast<int32_t>(_mkgmtime64(&local) - t);
}

base::Result<int64_t> bootTime() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Wall-clock seconds minus uptime seconds. For example, now 1000000 with 3600000 ms of uptime
  // gives 996400, so a clock change shifts the result.
  return now.count() - static_cast<int64_t>(::GetTickCount64() / 1000);
}

bool systemRestartRequired() {
  HKEY k = nullptr;
  const wchar_t* keys[] = {
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired",
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending",
  };
  // Either key existing means a restart is pending; only its presence is checked, not any value in
  // it.
  for (const wchar_t* key : keys) {
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) == ERROR_SUCCESS) {
      ::RegCloseKey(k);
      return true;
    }
  }
  return false;
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  // A name longer than the 256-character buffer, or any other failure, gives an empty string.
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return base::narrow(std::wstring_view(buf, n));
}

namespace {

// Looks up the executable file name for a PID, using and filling the caller's cache.
std::string processName(DWORD pid, std::map<DWORD, std::string>& cache) {
  if (auto it = cache.find(pid); it != cache.end()) return it->second;
  std::string name;
  if (HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
    wchar_t buf[MAX_PATH * 2];
    DWORD n = static_cast<DWORD>(std::size(buf));
    if (::QueryFullProcessImageNameW(h, 0, buf, &n)) {
      std::wstring_view p(buf, n);
      size_t slash = p.find_last_of(L"\\/");
      // Keeps only what follows the last backslash or slash, the image's file name.
      name = base::narrow(slash == std::wstring_view::npos ? p : p.substr(slash + 1));
    }
    ::CloseHandle(h);
  }
  // Failures are cached too, as an empty name, so a process that cannot be opened is not tried
  // again in the same listing.
  cache[pid] = name;
  return name;
}

// Fetches the listener table with owning PIDs for one address family as raw bytes; the caller
// casts the bytes to that family's table type.
template <class Table>
base::Result<std::vector<uint8_t>> tcpTable(ULONG family) {
  std::vector<uint8_t> buf(16 * 1024);
  for (int i = 0; i < 5; i++) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return base::fail(base::winError("GetExtendedTcpTable", rc));
    // Grows to the size the call reported plus 1024 bytes of slack, since sockets opened between
    // calls can grow the table; five rounds without a fit end in failure.
    buf.resize(size + 1024);
  }
  return base::fail("GetExtendedTcpTable: the table keeps growing");
}

}  // namespace

base::Result<std::vector<ListeningSocket>> listeningTCP() {
  std::vector<ListeningSocket> out;
  std::map<DWORD, std::string> names;
  auto t4 = tcpTable<MIB_TCPTABLE_OWNER_PID>(AF_INET);
  // An IPv4 failure fails the whole listing, while an IPv6 failure below only drops the IPv6 part.
  if (!t4) return base::fail(t4.error());
  auto* tab4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(t4->data());
  for (DWORD i = 0; i < tab4->dwNumEntries; i++) {
    const auto& r = tab4->table[i];
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = r.dwLocalAddr;
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    // dwLocalPort holds the port in network byte order in its low 16 bits. Port 8080 reads as
    // 0x901F on little-endian, and ntohs turns it back into 8080.
    out.push_back({ntohs(static_cast<uint16_t>(r.dwLocalPort)), buf, processName(r.dwOwningPid, names)});
  }
  auto t6 = tcpTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
  if (!t6) return out;  // no IPv6 stack
  auto* tab6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(t6->data());
  for (DWORD i = 0; i < tab6->dwNumEntries; i++) {
    const auto& r = tab6->table[i];
    char buf[INET6_ADDRSTRLEN] = {};
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Addresses whose first 12 bytes equal mapped are printed from their last four bytes as IPv4
    // text. This makes such listeners look like the IPv4 entries.
    if (memcmp(r.ucLocalAddr, mapped, 12) == 0) {
      ::inet_ntop(AF_INET, r.ucLocalAddr + 12, buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, r.ucLocalAddr, buf, sizeof buf);
    }
    out.push_back({ntohs(static_cast<uint16_t>(r.dwLocalPort)), buf, processName(r.dwOwningPid, names)});
  }
  return out;
}

// The kernel's text table is Linux's; Windows answers through
// GetExtendedTcpTable (listeningTCP above).
std::vector<TCPTableEntry> parseTCPTable(std::string_view, bool) { return {}; }

}  // namespace merivane::platform
