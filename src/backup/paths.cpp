/*
 * Resolves the file paths a backup reads and writes. It expands ~, %NAME% and $NAME references
 * against the environment and the user homes, normalises '/'-separated paths by text alone,
 * matches glob patterns over decoded code points, and maps stored paths to restore locations.
 * homeList supplies the homes that ExpandPaths and DefaultPaths fan out over. It takes them from a
 * function installed by setHomeList, or else from a default list computed once. Restore paths go
 * through RestorePath (under a chosen target) or originalPathFor (back in place), and both refuse
 * any ".." element; restoreDestFor then splits the result into a root and its elements.
 */
#include "backup/paths.h"

#include <dirent.h>
#if !defined(_WIN32)
#include <pwd.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/text.h"

namespace merivane::backup {

std::string HumanBytes(int64_t n) { return base::humanBytes(n); }

namespace {

std::string getenvStr(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An unset variable and one set to the empty string both give "", and every caller treats "" as
  // absent.
  return v ? v : "";
}

bool isDir(const std::string& p) {
  struct stat st;
  // stat follows symlinks, so a link to a directory counts; any stat failure gives false.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool tildePrefixed(std::string_view p) {
  // Only a bare "~" or "~" followed by a separator qualifies, so "~user/x" is left alone.
  return p == "~" || base::startsWith(p, "~/") || base::startsWith(p, "~\\");
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isShellSpecial(char c) {
  // Digits count as special here, so "$12" looks up "1" alone and keeps "2" as text.
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
}

// $NAME and ${NAME} from the environment, as shells write them.
std::string expandDollar(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // A '$' that is not followed by anything is copied as is.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    char c = s[i + 1];
    if (c == '{') {
      if (i + 2 < s.size() && s[i + 2] == '}') {  // "${}": bad syntax, eaten
        i += 3;
        continue;
      }
      size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {  // unterminated: "${" eaten
        i += 2;
        continue;
      }
      // For "x${HOME}/a", i is 1 and close is 7, so the name is substr(3, 4) = "HOME".
      out += getenvStr(std::string(s.substr(i + 2, close - i - 2)));
      i = close + 1;
    } else if (isShellSpecial(c)) {
      out += getenvStr(std::string(1, c));
      i += 2;
    } else if (isNameChar(c)) {
      // Digits were taken by the special case above, so a name here starts with a letter or '_'
      // and runs greedily: "$HOME_DIR/x" looks up "HOME_DIR".
      size_t j = i + 1;
      while (j < s.size() && isNameChar(s[j])) j++;
      out += getenvStr(std::string(s.substr(i + 1, j - i - 1)));
      i = j;
    } else {
      // A '$' before any other character, such as "$/", stays literal and only the '$' is
      // consumed.
      out.push_back('$');
      i++;
    }
  }
  return out;
}

// Case-insensitive search for an ASCII needle.
size_t findFold(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= s.size(); i++) {
    if (base::equalFold(s.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// homeMu guards homeOverride; homeList copies the function under the lock and calls it afterwards.
std::mutex homeMu;
HomeListFunc homeOverride;

std::vector<std::string> defaultHomeList() {
  std::string home = currentHome();
  // If the home is empty or belongs to a service account such as /root, every profile folder below
  // /home is used instead, and the service home only when there are none.
  if (!home.empty() && !serviceAccountHome(home)) return {home};
  // Windows keeps the profiles below the system drive's "Users" folder; this
  // build's users live below /home.
  auto profiles = profilesIn("/home");
  if (!profiles.empty()) return profiles;
  if (!home.empty()) return {home};
  return {};
}

}  // namespace

std::string currentHome() {
  std::string h = getenvStr("HOME");
  if (!h.empty()) return h;
#if defined(_WIN32)
  return getenvStr("USERPROFILE");
#else
  // Without HOME, the password database entry for the real user id gives the home directory.
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
  return "";
}

bool serviceAccountHome(std::string_view home) {
  std::string h(home);
  std::replace(h.begin(), h.end(), '\\', '/');
  // Backslashes are turned into slashes and the text is lowered first, so Windows spellings in any
  // case match. "/root" must match exactly, so "/root/x" is not a service home.
  h = base::toLower(h);
  return h.find("/system32/config/systemprofile") != std::string::npos ||
         h.find("/serviceprofiles/") != std::string::npos || h == "/root" || h == "/var/root";
}

std::vector<std::string> profilesIn(const std::string& usersDir) {
  std::vector<std::string> out;
  DIR* d = opendir(usersDir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // This drops ".", "..", and every hidden entry.
    if (name.empty() || name[0] == '.') continue;
    bool skip = false;
    for (std::string_view s : {"Public", "Default", "Default User", "All Users", "defaultuser0"}) {
      if (base::equalFold(name, s)) skip = true;
    }
    if (skip) continue;
    std::string p = joinPath(usersDir, name);
    if (isDir(p)) out.push_back(p);
  }
  closedir(d);
  // readdir order is unspecified, so the list is sorted to keep the order stable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> homeList() {
  HomeListFunc f;
  {
    std::lock_guard lk(homeMu);
    f = homeOverride;
  }
  // f runs after the lock is released, so it may itself call setHomeList without deadlocking.
  if (f) return f();
  // The default is built on the first call and never refreshed, so later changes to HOME are not
  // seen.
  static const std::vector<std::string> fixed = defaultHomeList();
  return fixed;
}

void setHomeList(HomeListFunc f) {
  std::lock_guard lk(homeMu);
  homeOverride = std::move(f);
}

// Works on text only and splits only on '/'. For example, "a/./b//" gives "a/b", "" gives ".",
// "/a/../../b" gives "/b" because a rooted path cannot climb above "/", and "a/../../b" gives
// "../b" because the first ".." pops "a" and the second has nothing left to pop.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (auto& e : base::split(p, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

// Trailing slashes are stripped but the last character is kept. So "a/b/" gives "b", "/" and "//"
// give "/", and "abc" stays "abc".
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos || p.size() == 1 ? p : p.substr(i + 1));
}

std::string ExpandPath(std::string_view path) {
  std::string p(path);
  if (tildePrefixed(p)) {
    std::string home = currentHome();
    // "~/docs" with home "/home/u" becomes "/home/u/docs"; with no home, the "~" is kept.
    if (!home.empty()) p = home + p.substr(1);
  }
  // %NAME% references, first pair first. A variable that refers to itself
  // would never end, so the replacements are bounded.
  for (int n = 0; n < 64; n++) {
    size_t i = p.find('%');
    if (i == std::string::npos) break;
    size_t j = p.find('%', i + 1);
    if (j == std::string::npos) break;
    std::string name = p.substr(i + 1, j - i - 1);
    // "%%" has an empty name and simply vanishes, as does an unset variable. Each pass rescans
    // from the start, so an expanded value that contains '%' is expanded again. A single unpaired
    // '%' ends the loop.
    std::string val = name.empty() ? "" : getenvStr(name);
    // An unset USERPROFILE falls back to the current home.
    if (val.empty() && base::equalFold(name, "USERPROFILE")) val = currentHome();
    p = p.substr(0, i) + val + p.substr(j + 1);
  }
  // $-references are expanded after the %-pairs, and the result is always cleaned, so trailing
  // slashes are dropped.
  return cleanPath(expandDollar(p));
}

std::vector<std::string> ExpandPaths(std::string_view path) {
  size_t up = findFold(path, "%USERPROFILE%");
  // Without a per-user reference, the result is the single expansion for the current user.
  if (!tildePrefixed(path) && up == std::string_view::npos) return {ExpandPath(path)};
  std::vector<std::string> out;
  for (const auto& home : homeList()) {
    std::string p(path);
    if (tildePrefixed(p)) p = home + p.substr(1);
    if (size_t i = findFold(p, "%USERPROFILE%"); i != std::string::npos) {
      // 13 is the length of "%USERPROFILE%". Only the first match is replaced with this home; any
      // later ones fall to ExpandPath and the current user's value. With no homes, the result is
      // empty.
      p = p.substr(0, i) + home + p.substr(i + 13);
    }
    out.push_back(ExpandPath(p));
  }
  return out;
}

std::vector<std::string> DefaultPaths() {
  std::vector<std::string> out;
  for (const auto& home : homeList()) {
    // The three standard folders are added whether or not they exist. The folders below OneDrive
    // are added only if they are directories.
    for (const char* sub : {"Documents", "Desktop", "Pictures"}) out.push_back(joinPath(home, sub));
    std::vector<std::string> drives;
    if (DIR* d = opendir(home.c_str())) {
      while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The pattern is well formed, so value_or never uses its default. The match is
        // case-sensitive and accepts "OneDrive" as well as any longer name that starts with it.
        if (matchPattern("OneDrive*", name).value_or(false) && isDir(joinPath(home, name))) {
          drives.push_back(joinPath(home, name));
        }
      }
      closedir(d);
    }
    std::sort(drives.begin(), drives.end());
    for (const auto& od : drives) {
      for (const char* sub : {"Documents", "Desktop", "Pictures"}) {
        std::string p = joinPath(od, sub);
        if (isDir(p)) out.push_back(p);
      }
    }
  }
  return out;
}

// ---- patterns ----

namespace {

// Decodes UTF-8 into code points; invalid bytes stand for themselves.
std::vector<uint32_t> runes(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Sequence length comes from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives
    // 4. Continuation bytes and other lead bytes count as single stray bytes.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len == 1 || i + len > s.size()) {
      // A lone high byte, or a lead byte whose sequence runs past the end, maps to 0xDC00 plus the
      // byte, for example 0xC3 at the end gives 0xDCC3.
      out.push_back(c < 0x80 ? c : 0xDC00 + c);  // stray byte: a value no valid rune has
      i++;
      continue;
    }
    // 0x7F >> len keeps the payload bits of the lead byte. For "é" (C3 A9), r starts at 0xC3 &
    // 0x1F = 3, and (3 << 6) | 0x29 gives 0xE9.
    uint32_t r = c & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; k++) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (b & 0x3F);
    }
    if (!ok) {
      // Only the lead byte is consumed, so the bytes after it are decoded on their own.
      out.push_back(0xDC00 + c);
      i++;
      continue;
    }
    out.push_back(r);
    i += len;
  }
  return out;
}

using Runes = std::vector<uint32_t>;

// Reads one (possibly escaped) class character at pi; false when malformed.
bool classChar(const Runes& p, size_t& pi, uint32_t& out) {
  // An unescaped '-' or ']' cannot be a class character, so "[-a]" is malformed while "[\]]"
  // matches ']'.
  if (pi >= p.size() || p[pi] == '-' || p[pi] == ']') return false;
  if (p[pi] == '\\') {
    pi++;
    if (pi >= p.size()) return false;
  }
  out = p[pi++];
  return true;
}

// Matches a character class starting after "[" at pi against c; pi ends
// after "]". nullopt when malformed.
std::optional<bool> matchClass(const Runes& p, size_t& pi, uint32_t c) {
  bool negate = false;
  if (pi < p.size() && p[pi] == '^') {
    negate = true;
    pi++;
  }
  bool matched = false;
  int n = 0;
  for (;;) {
    if (pi >= p.size()) return std::nullopt;
    // ']' closes the class only after at least one item, so "[]" and "[^]" are malformed.
    if (p[pi] == ']' && n > 0) {
      pi++;
      break;
    }
    uint32_t lo, hi;
    if (!classChar(p, pi, lo)) return std::nullopt;
    hi = lo;
    if (pi < p.size() && p[pi] == '-') {
      pi++;
      if (!classChar(p, pi, hi)) return std::nullopt;
    }
    // Ranges are inclusive, so "[a-c]" accepts 'b'. A reversed range like "[c-a]" is accepted but
    // matches nothing. Parsing goes on after a hit so that pi ends past ']'.
    if (lo <= c && c <= hi) matched = true;
    n++;
  }
  return matched != negate;
}

// Whether the pattern is well formed.
bool validPattern(const Runes& p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      i++;
      // The code point 0 only drives the parse. Only a missing result counts as failure, whatever
      // the class would match.
      if (!matchClass(p, i, 0)) return false;
    } else {
      i++;
    }
  }
  return true;
}

// Backtracking matcher in which '*' and '?' never match '/', so wildcards stay within one path
// element.
bool matchFrom(const Runes& p, size_t pi, const Runes& s, size_t si) {
  while (pi < p.size()) {
    uint32_t c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') pi++;
      if (pi == p.size()) {
        // A trailing star matches whatever is left, but only if no '/' remains.
        return std::find(s.begin() + static_cast<long>(si), s.end(), uint32_t{'/'}) == s.end();
      }
      // Each split point is tried, including the empty one at the end. The loop stops after trying
      // the position of a '/', because the star cannot absorb it.
      for (size_t k = si; k <= s.size(); k++) {
        if (matchFrom(p, pi, s, k)) return true;
        if (k < s.size() && s[k] == '/') break;
      }
      return false;
    }
    if (si >= s.size()) return false;
    if (c == '?') {
      if (s[si] == '/') return false;
      pi++;
      si++;
    } else if (c == '[') {
      pi++;
      auto m = matchClass(p, pi, s[si]);
      if (!m || !*m) return false;
      si++;
    } else {
      // validPattern rejects a trailing backslash, so ++pi stays in range.
      if (c == '\\') c = p[++pi];
      if (s[si] != c) return false;
      pi++;
      si++;
    }
  }
  return si == s.size();
}

}  // namespace

// nullopt for malformed patterns such as "[a" or a trailing "\". Comparison is by code point, so
// it is case-sensitive.
std::optional<bool> matchPattern(std::string_view pattern, std::string_view name) {
  Runes p = runes(pattern);
  if (!validPattern(p)) return std::nullopt;
  return matchFrom(p, 0, runes(name), 0);
}

// ---- restore destinations ----

base::Result<std::string> RestorePath(std::string_view target, std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // Every colon is removed, so drive letters become plain elements. With target "/r", "C:\a\b.txt"
  // becomes "C/a/b.txt" and then "/r/C/a/b.txt".
  std::erase(p, ':');
  std::vector<std::string> elems;
  for (auto& e : base::split(p, '/')) {
    if (e.empty() || e == ".") continue;
    // Any ".." is refused, even one that would stay inside the target.
    if (e == "..") return base::failf("refusing unsafe path {}", base::quote(path));
    elems.push_back(e);
  }
  if (elems.empty()) return base::fail("empty path");
  std::string out(target);
  for (const auto& e : elems) {
    // A separator is added only when needed: target "/r/" gives no double slash, and an empty
    // target gives the relative "C/a/b.txt".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += e;
  }
  return out;
}

std::string volumeName(std::string_view p) {
  // A drive letter gives "C:". Otherwise a UNC prefix such as "\\srv\sh\x" gives "\\srv\sh", while
  // "\\.\" device paths and a missing share give "".
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return std::string(p.substr(0, 2));
  }
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 5 && sep(p[0]) && sep(p[1]) && !sep(p[2]) && p[2] != '.') {
    // \\server\share
    size_t n = 3;
    while (n < p.size() && !sep(p[n])) n++;
    if (n < p.size() && n + 1 < p.size() && !sep(p[n + 1])) {
      size_t m = n + 1;
      while (m < p.size() && !sep(p[m])) m++;
      return std::string(p.substr(0, m));
    }
  }
  return "";
}

base::Result<std::string> originalPathFor(std::string_view path, bool windows) {
  auto notHere = [&] {
    return base::failf("{} isn't a path on this operating system; restore to a folder instead", base::quote(path));
  };
  if (!windows) {
    // A POSIX original must be absolute, and ".." is refused before cleaning, so cleaning only
    // removes "." and repeated slashes.
    if (path.empty() || path[0] != '/') return notHere();
    for (auto& e : base::split(path, '/')) {
      if (e == "..") return base::failf("refusing unsafe path {}", base::quote(path));
    }
    return cleanPath(path);
  }
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  std::string vol = volumeName(p);
  // The path must be UNC or a drive followed by a backslash, so a drive-relative "C:foo" is
  // refused.
  bool abs = !vol.empty() && (vol.size() > 2 || (p.size() > 2 && p[2] == '\\'));
  if (!abs) return notHere();
  for (auto& e : base::split(p, '\\')) {
    if (e == "..") return base::failf("refusing unsafe path {}", base::quote(path));
  }
  std::string rest = p.substr(vol.size());
  // cleanPath splits only on '/', so the separators are swapped around it. For example,
  // "c:/a//./b" becomes "c:\a\b".
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string cleaned = cleanPath(rest);
  std::replace(cleaned.begin(), cleaned.end(), '/', '\\');
  return vol + cleaned;
}

base::Result<RestoreDest> restoreDestFor(std::string_view target, std::string_view path, bool windows) {
  RestoreDest d;
  if (!target.empty()) {
    auto p = RestorePath("", path);
    if (!p) return std::unexpected(p.error());
    d.root = std::string(target);
    d.rootIsTarget = true;
    // The elements come from a relative RestorePath, so the root is the target itself and the
    // drive letter shows up as the first element.
    d.elems = base::split(*p, '/');
    return d;
  }
  auto p = originalPathFor(path, windows);
  if (!p) return std::unexpected(p.error());
  std::string rest = *p;
  if (windows) {
    std::string vol = volumeName(rest);
    d.root = vol + "\\";
    rest = rest.substr(vol.size());
    std::replace(rest.begin(), rest.end(), '\\', '/');
  } else {
    d.root = "/";
  }
  for (auto& e : base::split(rest, '/')) {
    if (!e.empty()) d.elems.push_back(e);
  }
  // A bare "/" or "C:\" leaves no elements and is refused.
  if (d.elems.empty()) return base::fail("empty path");
  return d;
}

base::Result<RestoreDest> restoreDest(std::string_view target, std::string_view path) {
#ifdef _WIN32
  return restoreDestFor(target, path, true);
#else
  return restoreDestFor(target, path, false);
#endif
}

// Compares whole elements, so "/data2" is not within "/data". Comparison ignores case when the
// path carries a volume name.
bool withinRoots(std::string_view path, const std::vector<std::string>& roots) {
  bool windows = !volumeName(path).empty();
  auto elems = [](std::string_view p) {
    std::string s(p);
    std::replace(s.begin(), s.end(), '\\', '/');
    std::vector<std::string> out;
    // The leading "/" becomes an element of its own, so a rooted path never matches a relative
    // root.
    if (!s.empty() && s[0] == '/') out.push_back("/");  // rooted or not
    for (auto& e : base::split(s, '/')) {
      if (!e.empty() && e != ".") out.push_back(e);
    }
    return out;
  };
  auto pe = elems(path);
  // Any ".." in the path fails at once, with no attempt to resolve it.
  if (std::find(pe.begin(), pe.end(), "..") != pe.end()) return false;
  for (const auto& r : roots) {
    auto re = elems(r);
    // Roots that are empty or ".", roots with "..", and roots longer than the path are skipped.
    if (re.empty() || re.size() > pe.size() || std::find(re.begin(), re.end(), "..") != re.end()) continue;
    bool same = true;
    for (size_t i = 0; i < re.size() && same; i++) {
      same = windows ? base::equalFold(re[i], pe[i]) : re[i] == pe[i];
    }
    if (same) return true;
  }
  return false;
}

base::Result<std::string> OriginalPath(std::string_view path) {
#ifdef _WIN32
  return originalPathFor(path, true);
#else
  return originalPathFor(path, false);
#endif
}

}  // namespace merivane::backup
