/*
 * Decides whether a folder tree, and the path above it, can be changed only by a small set of
 * trusted accounts. A binary security descriptor is parsed into an owner and access entries,
 * checkAdminOnly judges them against a rights mask, and adminOnly chains reading, parsing and
 * judging through a MachineView whose functions realMachine binds to the platform.
 * adminOnlyInstall applies this to a Python install folder and, for a virtual environment, to its
 * base Python's folder, refusing links anywhere on the way. The same MachineView also serves
 * registry and environment lookups for the profiles folder and the self-updating app check.
 */
#include "patch/trust.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/text.h"
#include "platform/hostinfo.h"
#include "platform/machine.h"

namespace merivane::patch {
namespace fs = std::filesystem;
namespace {

// Flag bits and header sizes of the descriptor layout that the parser reads: a 20-byte descriptor
// header and an 8-byte access-list header.
constexpr uint16_t kDACLPresent = 0x0004;
constexpr uint8_t kInheritOnly = 0x08;
constexpr size_t kHeaderSize = 20, kACLHeaderSize = 8;

// Little-endian reads with no bounds check; every caller checks the range first.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A SID at b[at:], inside at most limit bytes.
base::Result<Sid> parseSid(std::span<const uint8_t> b, size_t at, size_t limit) {
  // Layout read: a revision byte that must be 1, a sub-authority count of at most 15, a six-byte
  // big-endian authority, then that many little-endian 32-bit values. Every byte must lie before
  // limit, so a SID can't spill past its entry.
  const base::Error bad("malformed security descriptor");
  if (limit > b.size() || at + 8 > limit) return base::fail(bad);
  Sid s;
  s.revision = b[at];
  size_t n = b[at + 1];
  if (s.revision != 1 || n > 15 || at + 8 + 4 * n > limit) return base::fail(bad);
  for (size_t i = 0; i < 6; i++) s.authority = s.authority << 8 | b[at + 2 + i];
  for (size_t i = 0; i < n; i++) s.subs.push_back(le32(b, at + 8 + 4 * i));
  return s;
}

bool localAbsolute(std::string_view p) {
  // Accepts a drive letter, a colon and a separator, or a path that starts with exactly one slash;
  // double-slash network paths and relative paths are refused.
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) {
    return true;
  }
  return p.size() >= 1 && p[0] == '/' && !(p.size() >= 2 && p[1] == '/');
}

bool samePath(const std::string& a, const std::string& b) {
#ifdef _WIN32
  // Windows paths compare ignoring case.
  return base::equalFold(a, b);
#else
  return a == b;
#endif
}

// p made absolute and clean, without a trailing separator.
fs::path cleanAbsolute(const fs::path& p, std::error_code& ec) {
  fs::path a = fs::absolute(p, ec).lexically_normal();
  // A path ending in a separator normalizes to an empty filename, and parent_path drops it; a bare
  // root has no relative path and is kept as it is.
  if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
  return a;
}

// Whether p is reached without a link or junction anywhere on the way.
bool resolvesToItself(const fs::path& p) {
  std::error_code ec;
  fs::path a = cleanAbsolute(p, ec);
  if (ec) return false;
  // canonical resolves every link on the way; if its result differs from the cleaned absolute
  // path, a link or junction was crossed. A missing path also fails, because canonical reports an
  // error.
  fs::path c = fs::canonical(a, ec);
  return !ec && samePath(c.string(), a.string());
}

// Checks the folder, every entry below it and then every ancestor up to the root. Ancestors use
// kParentRights and are recorded in parentsDone, so a second folder that shares ancestors doesn't
// recheck them.
base::Status checkFolder(const fs::path& folder, const MachineView& m, std::set<std::string>& parentsDone) {
  if (auto st = adminOnly(folder.string(), kInstallRights, m); !st) return st;
  std::error_code ec;
  // With directory_options::none, directory links are not followed; the symlink_status check below
  // then refuses any link, junction or special file outright.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  if (ec) return base::failf("{}: {}", folder.string(), ec.message());
  // increment reports errors through ec, which is checked at the top of the next pass, and after
  // the loop when the iterator stopped on an error.
  for (; it != end; it.increment(ec)) {
    if (ec) return base::failf("{}: {}", folder.string(), ec.message());
    const fs::path& p = it->path();
    fs::file_status st = it->symlink_status(ec);
    if (ec) return base::failf("{}: {}", p.string(), ec.message());
    if (fs::is_symlink(st) || !(fs::is_regular_file(st) || fs::is_directory(st))) {
      return base::failf("{} is a link or junction", p.string());
    }
    if (auto r = adminOnly(p.string(), kInstallRights, m); !r) return r;
  }
  if (ec) return base::failf("{}: {}", folder.string(), ec.message());
  for (fs::path p = folder.parent_path();; p = p.parent_path()) {
    if (parentsDone.insert(p.string()).second) {
      if (auto r = adminOnly(p.string(), kParentRights, m); !r) return r;
    }
    // The root is its own parent, which ends the walk upward.
    if (p == p.parent_path()) break;
  }
  return {};
}

}  // namespace

std::string Sid::string() const {
  // Text form: S, revision, authority, then each sub-authority, joined by dashes.
  std::string s = fmt::format("S-{}-{}", revision, authority);
  for (uint32_t x : subs) s += fmt::format("-{}", x);
  return s;
}

base::Result<SecurityInfo> parseSecurityDescriptor(std::span<const uint8_t> b) {
  const base::Error bad("malformed security descriptor");
  // Header: the revision byte must be 1; the control bits are at byte 2, the owner offset at 4 and
  // the access-list offset at 16, and a zero offset means the part is absent.
  if (b.size() < kHeaderSize || b[0] != 1) return base::fail(bad);
  SecurityInfo info;
  const uint16_t control = le16(b, 2);
  const uint32_t owner = le32(b, 4), dacl = le32(b, 16);
  if (owner != 0) {
    auto s = parseSid(b, owner, b.size());
    if (!s) return std::unexpected(s.error());
    info.owner = std::move(*s);
  }
  info.daclPresent = control & kDACLPresent;
  // An absent flag or a zero offset returns with no list. checkAdminOnly tells these apart:
  // daclPresent false means no flag, while a set flag with an empty dacl means a null list.
  if (!info.daclPresent || dacl == 0) return info;
  if (dacl > b.size() || b.size() - dacl < kACLHeaderSize) return base::fail(bad);
  // Access-list header: total size at +2 and entry count at +4; the entries follow the 8-byte
  // header and must lie within that size.
  const size_t aclSize = le16(b, dacl + 2), count = le16(b, dacl + 4);
  if (aclSize < kACLHeaderSize || aclSize > b.size() - dacl) return base::fail(bad);
  const size_t limit = dacl + aclSize;
  std::vector<AccessEntry> entries;
  size_t at = dacl + kACLHeaderSize;
  for (size_t i = 0; i < count; i++) {
    if (at + 4 > limit) return base::fail(bad);
    AccessEntry e;
    e.type = b[at];
    e.flags = b[at + 1];
    const size_t size = le16(b, at + 2);
    // Each entry's own size field leads to the next entry; at least 8 bytes ensures that type,
    // flags, size and mask fit.
    if (size < 8 || at + size > limit) return base::fail(bad);
    e.mask = le32(b, at + 4);
    if (e.type == 0) {  // the only kind whose account the check reads
      auto s = parseSid(b, at + 8, at + size);
      if (!s) return std::unexpected(s.error());
      e.sid = std::move(*s);
    }
    entries.push_back(std::move(e));
    at += size;
  }
  info.dacl = std::move(entries);
  return info;
}

bool trustedSID(std::string_view sid) {
  // Exactly three SID strings pass.
  return sid == "S-1-5-18" || sid == "S-1-5-32-544" || sid == kTrustedInstallerSID;
}

// Rules: the owner must be trusted, the access-list flag must be set, and a null list fails. Each
// allowing entry (type 0) that applies to this object and grants any bit of mask must name a
// trusted SID.
base::Status checkAdminOnly(std::string_view path, const SecurityInfo& info, uint32_t mask) {
  if (!info.owner || !trustedSID(info.owner->string())) return base::failf("{} isn't owned by administrators", path);
  if (!info.daclPresent) {
    // What the system answers for a descriptor read without an access list
    // (error 4312).
    return base::failf("{}: The object identifier does not represent a valid object.", path);
  }
  if (!info.dacl) return base::failf("{} has no access list (everyone may change it)", path);
  for (const auto& e : *info.dacl) {
    switch (e.type) {
      case 0:
        // Inherit-only entries don't apply to this object, and entries granting none of the mask
        // bits don't matter, so both are skipped.
        if (e.flags & kInheritOnly || !(e.mask & mask)) break;
        if (!e.sid || !trustedSID(e.sid->string())) {
          return base::failf("{} can be changed by {}", path, e.sid ? e.sid->string() : "an unknown account");
        }
        break;
      case 1: case 2: case 3: case 6: case 7: case 8: case 10: case 12: case 13: case 15:
        break;  // deny, audit and alarm entries take nothing away from the check
      default:
        return base::failf("{} has an access entry Merivane can't check", path);
    }
  }
  return {};
}

MachineView realMachine() {
  MachineView m;
  // Each function is bound to the platform; getenv answers nullopt for an unset variable.
  m.descriptor = [](const std::string& p) { return platform::securityDescriptor(p); };
  m.registry = [](std::string_view k, std::string_view v) { return platform::machineRegistryText(k, v); };
  m.getenv = [](std::string_view k) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(k).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  m.now = [] { return base::Time::nowUTC(); };
  return m;
}

base::Status adminOnly(const std::string& path, uint32_t mask, const MachineView& m) {
  // Every failure message is prefixed with the path.
  auto sd = m.descriptor(path);
  if (!sd) return base::failf("{}: {}", path, sd.error().message());
  auto info = parseSecurityDescriptor(*sd);
  if (!info) return base::failf("{}: {}", path, info.error().message());
  return checkAdminOnly(path, *info, mask);
}

base::Result<std::string> pyvenvHome(const std::string& venvDir) {
  auto text = base::readFile((fs::path(venvDir) / "pyvenv.cfg").string());
  if (!text) return std::unexpected(text.error());
  // Takes the first line whose key, trimmed and compared ignoring case, is home. An empty value
  // ends the search with the "doesn't name" error, and a non-local path is refused.
  for (const auto& line : base::split(*text, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || !base::equalFold(base::trimSpace(std::string_view(line).substr(0, eq)), "home")) {
      continue;
    }
    std::string home(base::trimSpace(std::string_view(line).substr(eq + 1)));
    if (home.empty()) break;
    if (!localAbsolute(home)) return base::failf("its base Python {} isn't a local path", base::quote(home));
    return home;
  }
  return base::fail("its pyvenv.cfg doesn't name a base Python");
}

base::Status adminOnlyInstall(const std::string& python, const std::string& dir, const MachineView& m) {
  // Both the Python path and the folder are checked for links first; then the folder and, when
  // pyvenv.cfg exists, its base Python folder get the full rights check.
  if (!resolvesToItself(python) || !resolvesToItself(dir)) return base::fail("links or junctions in its path");
  std::error_code ec;
  std::vector<fs::path> folders{cleanAbsolute(dir, ec)};
  if (fs::exists(fs::path(dir) / "pyvenv.cfg", ec)) {
    auto home = pyvenvHome(dir);
    if (!home) return std::unexpected(home.error());
    if (!resolvesToItself(*home)) return base::fail("links or junctions in its base Python's path");
    folders.push_back(cleanAbsolute(*home, ec));
  }
  // Shared across both folders, so common ancestors are checked once.
  std::set<std::string> parentsDone;
  for (const auto& f : folders) {
    if (auto st = checkFolder(f, m, parentsDone); !st) return st;
  }
  return {};
}

std::string profilesDir(const MachineView& m) {
  auto v = m.registry("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", "ProfilesDirectory");
  // A missing registry value gives an empty string.
  if (!v) return {};
  // %NAME% references, as the system expands them: unknown ones stay.
  std::string out;
  std::string_view s = *v;
  while (!s.empty()) {
    size_t a = s.find('%');
    // Example: "%SystemDrive%\Users" with SystemDrive set to "C:" becomes "C:\Users". An unknown
    // name in "%X%\a" stays as written, because its closing sign is kept and read as a possible
    // opener for the next name.
    size_t b = a == std::string_view::npos ? a : s.find('%', a + 1);
    if (b == std::string_view::npos) {
      out += s;
      break;
    }
    out += s.substr(0, a);
    std::string_view name = s.substr(a + 1, b - a - 1);
    auto val = name.empty() ? std::nullopt : m.getenv(name);
    // Retried with this exact spelling when the stored name differs only in case, for lookups that
    // match names by case.
    if (!val && base::equalFold(name, "SystemDrive")) val = m.getenv("SystemDrive");
    if (val) {
      out += *val;
      s.remove_prefix(b + 1);
    } else {
      out += s.substr(a, b - a);
      s.remove_prefix(b);
    }
  }
  // One trailing backslash is removed.
  if (base::endsWith(out, "\\")) out.pop_back();
  return out;
}

std::optional<std::string> SelfUpdated(std::string_view name, const MachineView& m) {
  // Only this one app name, compared ignoring case, is handled; its install path comes from the
  // first registry key holding a non-empty value.
  if (!base::equalFold(name, "Steam")) return std::nullopt;
  std::string dir;
  for (const char* key : {"SOFTWARE\\WOW6432Node\\Valve\\Steam", "SOFTWARE\\Valve\\Steam"}) {
    if (auto v = m.registry(key, "InstallPath"); v && !v->empty()) {
      dir = *v;
      break;
    }
  }
  if (dir.empty()) return std::nullopt;
  std::optional<base::Time> newest;
  // Takes the newest modification time among three client files, skipping any file that is
  // missing.
  for (const char* f : {"steamclient64.dll", "steamclient.dll", "steam.exe"}) {
    std::error_code ec;
    auto t = fs::last_write_time(fs::path(dir) / f, ec);
    if (ec) continue;
    auto when = base::Time::fromSys(fs::file_time_type::clock::to_sys(t));
    if (!newest || when > *newest) newest = when;
  }
  if (!newest) return std::nullopt;
  // Files unchanged for 45 days or more give no message.
  if (m.now().sub(*newest) >= std::chrono::hours(24 * 45)) return std::nullopt;
  base::Time local = *newest;
  // The local offset makes the printed date the local calendar date; substr keeps only the
  // year-month-day part.
  local.offset = platform::localUTCOffset(local.unix);
  return fmt::format(
      "appears to update itself: its client files last changed {}; Wazuh reads the installer's version in Windows' "
      "programs list, which Steam never changes, so the finding stays (mark it as a false positive in Wazuh)",
      base::formatRFC3339(local).substr(0, 10));
}

// Passes the platform's list of fixed drives through unchanged.
std::vector<std::string> FixedDrives() { return platform::fixedDrives(); }

}  // namespace merivane::patch
