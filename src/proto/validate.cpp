/*
 * Implements the naming, DNS, duration and pattern checks declared in validate.h, plus the
 * validate methods of DNSRecord, SplitDNS and PatchPolicy and PatchWindow::startMinutes. dnsLabel
 * carries the label rules: validDNSDomain accepts a part only if dnsLabel returns it unchanged,
 * and an ALIAS value must pass the same test. Address checks parse with parseIPAddr and accept
 * IPv4 only. Each validate method stops at the first rule broken, in a fixed order, so input
 * breaking several rules yields one message.
 */
#include "proto/validate.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/text.h"
#include "proto/messages.h"
#include "proto/netaddr.h"

namespace merivane::proto {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// A positive decimal number that fits; nullopt otherwise.
std::optional<int64_t> positiveNumber(std::string_view s) {
  // allDigits turns away empty text and signs such as "-5". from_chars then fails on overflow, as
  // with twenty nines, and n <= 0 rejects "0".
  if (!allDigits(s)) return std::nullopt;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size() || n <= 0) return std::nullopt;
  return n;
}

bool isPlainIPv4(std::string_view s) {
  auto a = parseIPAddr(s);
  return a && a->is4();
}

}  // namespace

std::string dnsLabel(std::string_view s) {
  // dot > 0 leaves text that starts with "." whole, so ".hidden.x" is not cut to nothing and
  // becomes "hidden-x".
  if (size_t dot = s.find('.'); dot != std::string_view::npos && dot > 0) s = s.substr(0, dot);
  std::string out;
  bool gap = false;  // other characters seen since the last kept one
  auto keep = [&](char c) {
    // A hyphen goes in only before a kept character and never at the start, so leading runs vanish
    // and "a__b  c" gives "a-b-c".
    if (gap && !out.empty()) out.push_back('-');
    gap = false;
    out.push_back(c);
  };
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      keep(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      keep(c);
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      // Two letters outside ASCII lower-case to ASCII letters: U+0130
      // (capital I with dot) to "i" and U+212A (Kelvin sign) to "k".
      keep('i');
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      keep('k');
      i += 2;
    } else {
      // Any other byte, including each byte of other multi-byte characters, only marks a gap.
      gap = true;
    }
  }
  auto cutDashes = [&] {
    while (!out.empty() && out.back() == '-') out.pop_back();
  };
  // Hyphens are cut again after truncation because truncation can expose one. Take 62 'a' then
  // "-b": that is 64 characters, cut to 63 it ends in "-", which goes, leaving 62 'a'.
  cutDashes();
  if (out.size() > 63) out.resize(63);
  cutDashes();
  if (out.empty()) return "device";
  return out;
}

bool validDNSDomain(std::string_view s) {
  if (s.empty() || s.size() > 200) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Comparing with dnsLabel rejects upper case, "a--b" (collapsed to "a-b") and a trailing "-".
    // The empty check catches "a..b" and "corp.".
    if (part.empty() || part.size() >= 64 || part[0] == '-' || dnsLabel(part) != part) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool validSplitServer(std::string_view s) {
  auto r = parseIPAddr(s);
  if (!r || !r->is4()) return false;
  const IPAddr& a = *r;
  return !a.isUnspecified() && !a.isLoopback() && !a.isMulticast() && !a.isLinkLocalUnicast() &&
         a != IPAddr::v4(255, 255, 255, 255) && a != IPAddr::v4(100, 100, 100, 100);
}

base::Result<int64_t> parseAccessDuration(std::string_view text) {
  std::string_view s = base::trimSpace(text);
  // Trimming first means whitespace-only text counts as empty and gives 0.
  if (s.empty()) return 0;
  if (auto n = positiveNumber(s)) return *n;
  if (s.back() == 'd') {
    // The bound keeps *n * 1440 from overflowing. "9999999999999999d" fails it and falls through
    // to the unit check, which rejects its "d".
    if (auto n = positiveNumber(s.substr(0, s.size() - 1));
        n && *n <= std::numeric_limits<int64_t>::max() / 1440) {
      return *n * 1440;
    }
  }
  // Only the units s, m and h.
  bool unitsOK = s.find("ms") == s.npos;
  for (char c : s) {
    if (!(c >= '0' && c <= '9') && c != '.' && c != 's' && c != 'm' && c != 'h') unitsOK = false;
  }
  if (unitsOK) {
    // Results under a minute fail, as "30s" does. Longer ones are rounded down by duration_cast,
    // so "119s" gives 1 and "1.5h" gives 90.
    if (auto d = base::parseDuration(s); d && *d >= std::chrono::minutes(1)) {
      return std::chrono::duration_cast<std::chrono::minutes>(*d).count();
    }
  }
  return base::failf("{}: use something like 30m, 2h or 1d", base::quote(text));
}

// The two patterns are matched by hand: ^[A-Za-z0-9][A-Za-z0-9.+_-]{0,127}$
bool validPackageID(std::string_view s) {
  if (s.empty() || s.size() > 128 || !isAlnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isAlnum(c) && c != '.' && c != '+' && c != '_' && c != '-') return false;
  }
  return true;
}

// ^([01][0-9]|2[0-3]):[0-5][0-9]$
bool validTimeOfDay(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return false;
  // The hour is 00 to 19 or 20 to 23.
  bool hourOK = ((s[0] == '0' || s[0] == '1') && isDigit(s[1])) ||
                (s[0] == '2' && s[1] >= '0' && s[1] <= '3');
  return hourOK && s[3] >= '0' && s[3] <= '5' && isDigit(s[4]);
}

base::Status DNSRecord::validate() const {
  if (!validDNSDomain(name)) {
    return base::failf("{} isn't a valid name (letters, digits and hyphens, dots between parts)",
                       base::quote(name));
  }
  // The type match is case-sensitive, so "a" falls to the error branch.
  if (type == "A") {
    if (!isPlainIPv4(value)) return base::failf("{} isn't an IPv4 address", base::quote(value));
  } else if (type == "ALIAS") {
    // An ALIAS value must be one label already in dnsLabel form, so "NAS" and "nas.corp" fail.
    if (value.empty() || dnsLabel(value) != value) {
      return base::failf("{} isn't a device name", base::quote(value));
    }
  } else {
    return base::failf("type {}: use A (an IPv4 address) or ALIAS (a device)", base::quote(type));
  }
  return {};
}

base::Status SplitDNS::validate(std::string_view namesDomain) const {
  using base::endsWith;
  if (!validDNSDomain(domain)) return base::failf("{} isn't a valid domain", base::quote(domain));
  // With no names domain, both comparisons are skipped.
  if (!namesDomain.empty()) {
    // Prefixing "." matches whole labels only: "x.mesh.corp" lies below "mesh.corp", while
    // "esh.corp" shares a suffix but passes both checks.
    std::string below = "." + std::string(namesDomain);
    if (domain == namesDomain || endsWith(domain, below)) {
      return base::failf("{} is the device names domain; add records for it instead", domain);
    }
    // Here the split domain is a parent of the names domain, as "corp" is of "mesh.corp".
    if (endsWith(namesDomain, "." + domain)) {
      return base::failf("{} contains the device names domain {}; split a narrower domain",
                         domain, namesDomain);
    }
  }
  if (domain == "local" || endsWith(domain, ".local")) {
    return base::fail(".local belongs to Bonjour/mDNS on the local network");
  }
  if (domain == "arpa" || endsWith(domain, ".arpa")) {
    return base::fail("reverse lookup zones can't be split");
  }
  constexpr size_t kMaxServers = 4;
  if (servers.empty()) return base::failf("give {} at least one DNS server address", domain);
  if (servers.size() > kMaxServers) {
    return base::failf("at most {} servers for {}", kMaxServers, domain);
  }
  for (const auto& s : servers) {
    if (!validSplitServer(s)) {
      return base::failf("{} isn't a DNS server's IPv4 address", base::quote(s));
    }
  }
  return {};
}

base::Status PatchPolicy::validate() const {
  // A disabled policy is never checked, so its other fields may hold anything.
  if (!enabled) return {};
  // The checks run in this order, so a policy with both a bad restart and 13 hours reports only
  // the restart.
  if (scope != "security" && scope != "all") {
    return base::fail("patch scope must be \"security\" or \"all\"");
  }
  if (restart != "auto" && restart != "never") {
    return base::fail("patch restart must be \"auto\" or \"never\"");
  }
  for (const auto& id : exclude_apps) {
    if (!validPackageID(id)) {
      return base::failf("patch exclude_apps: {} is not a package ID (letters, digits, . + _ -)",
                         base::quote(id));
    }
  }
  if (window.hours < 1 || window.hours > 12) return base::fail("patch window hours must be 1 to 12");
  if (window.days.empty()) return base::fail("patch window needs at least one day");
  for (int d : window.days) {
    if (d < 0 || d > 6) {
      return base::failf("patch window day {} is not 0 (Sunday) to 6 (Saturday)", d);
    }
  }
  if (!validTimeOfDay(window.start)) {
    return base::failf("patch window start {} must be HH:MM (00:00 to 23:59)",
                       base::quote(window.start));
  }
  return {};
}

// Parses without validating. A part that is not a whole number counts as 0, so "07:x" gives 420
// and "x:30" gives 30. Text with no colon is read as hours only, so "5" gives 300.
int PatchWindow::startMinutes() const {
  std::string_view s = start;
  size_t colon = s.find(':');
  auto num = [](std::string_view t) {
    int v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && ptr == t.data() + t.size() ? v : 0;
  };
  if (colon == s.npos) return num(s) * 60;
  return num(s.substr(0, colon)) * 60 + num(s.substr(colon + 1));
}

}  // namespace merivane::proto
