// Package names against update titles and IDs, and version comparison. The
// posture findings name vulnerable packages the way the system's programs
// list shows them; these rules decide which pending update fixes which.
#include <algorithm>
#include <cctype>
#include <regex>

#include "base/text.h"
#include "patch/patch.h"

namespace merivane::patch {
namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A word is an architecture when it is listed, or when it plus "bit" is listed after a "-bit"
// ending is dropped. So "64-bit" becomes "64bit", and a bare "64" or "32" also counts.
bool isArch(const std::string& w) {
  static const char* const kArch[] = {"x64", "x86", "arm64", "amd64", "64bit", "32bit", "i386", "aarch64"};
  auto in = [](const std::string& s) {
    return std::any_of(std::begin(kArch), std::end(kArch), [&](const char* a) { return s == a; });
  };
  if (in(w)) return true;
  std::string base = w;
  if (base::endsWith(base, "-bit")) base.resize(base.size() - 4);
  return in(base + "bit");
}

// Accepts an optional "v", then digits, then dot-digit groups. The word may end there, or go on
// after one of - + ~ : with a tail holding at least one digit. "1.2.3-4+deb12u1" passes; "1.2a"
// and "1." fail at the letter or the trailing dot; "7-zip" fails because "zip" has no digit.
bool isVersionWord(std::string_view w) {
  size_t i = 0;
  if (i < w.size() && w[i] == 'v') i++;
  size_t digits = i;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) i++;
  if (i == digits) return false;
  while (i + 1 < w.size() && w[i] == '.' && std::isdigit(static_cast<unsigned char>(w[i + 1]))) {
    i++;
    while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) i++;
  }
  if (i == w.size()) return true;
  if (w[i] != '-' && w[i] != '+' && w[i] != '~' && w[i] != ':') return false;
  std::string_view suffix = w.substr(i + 1);
  return std::any_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0;;) {
    size_t at = s.find(from, pos);
    if (at == std::string_view::npos) {
      out += s.substr(pos);
      return out;
    }
    out += s.substr(pos, at - pos);
    out += to;
    pos = at + from.size();
  }
}

}  // namespace

// Lowercases and keeps only ASCII letters and digits, so spaces, dots and dashes vanish:
// "Mozilla.Firefox" gives "mozillafirefox".
std::string letters(std::string_view s) {
  std::string out;
  for (char c : s) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) out.push_back(l);
  }
  return out;
}

// Cutting at " -> " drops a title's new version, so a title and a name compare on the old one.
// "Mozilla Firefox (x64 en-US) 127.0 -> 128.0" gives arch "x64", versions ["127.0"] and key
// "mozillafirefoxenus".
Parsed parse(std::string_view text) {
  std::string s(text);
  if (size_t cut = s.find(" -> "); cut != std::string::npos) s.resize(cut);
  // " - " separates a name from its version, as in "Git - v2.45.1"; a dash inside a word stays.
  s = replaceAll(s, " - ", " ");
  for (char& c : s) {
    if (c == '(' || c == ')' || c == ',') c = ' ';
  }
  Parsed p;
  std::string kept;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
    if (j == i) break;
    std::string word = base::toLower(std::string_view(s).substr(i, j - i));
    i = j;
    // Leading and trailing dashes are stripped, and a word made only of dashes is dropped.
    size_t a = word.find_first_not_of('-');
    if (a == std::string::npos) continue;
    size_t b = word.find_last_not_of('-');
    word = word.substr(a, b - a + 1);
    if (isArch(word)) {
      // A later architecture word replaces an earlier one.
      p.arch = word;
    } else if (isVersionWord(word)) {
      p.versions.push_back(word);
    } else {
      if (!kept.empty()) kept.push_back(' ');
      kept += word;
    }
  }
  p.key = letters(kept);
  return p;
}

// Takes the first run of all-digit dot parts and stops at the next non-digit part: "A.1.2.B.3"
// gives "1.2", and "Mozilla.Firefox" gives empty.
std::string idVersion(std::string_view id) {
  std::string out;
  for (const auto& part : base::split(id, '.')) {
    if (isDigits(part)) {
      if (!out.empty()) out.push_back('.');
      out += part;
    } else if (!out.empty()) {
      break;
    }
  }
  return out;
}

bool IsOSPackage(std::string_view name) {
  std::string n = base::toLower(base::trimSpace(name));
  if (base::startsWith(n, "macos")) return true;
  std::string_view v(n);
  // Skips the 10 characters of "microsoft ". The check after each prefix keeps "windows 100" from
  // passing as "windows 10".
  if (base::startsWith(v, "microsoft ")) v.remove_prefix(10);
  for (std::string_view w : {"windows 10", "windows 11", "windows server"}) {
    if (base::startsWith(v, w) && (v.size() == w.size() || !isAlnum(v[w.size()]))) return true;
  }
  return false;
}

namespace {

// "linux-image-6.1.0-21-amd64" -> "linux-image" (also linux-headers,
// linux-modules, each with "-extra"): the kernel package's name without its
// version; nullopt for other names.
std::optional<std::string_view> kernelPackage(std::string_view n) {
  auto digitAfterDash = [&](size_t at) {
    return at + 1 < n.size() && n[at] == '-' && n[at + 1] >= '0' && n[at + 1] <= '9';
  };
  for (std::string_view k : {"linux-image", "linux-headers", "linux-modules"}) {
    if (!base::startsWith(n, k)) continue;
    // The "-extra" form is tried first, and 6 is its length, so
    // "linux-modules-extra-6.1.0-18-amd64" yields "linux-modules-extra".
    if (n.substr(k.size()).starts_with("-extra") && digitAfterDash(k.size() + 6)) return n.substr(0, k.size() + 6);
    if (digitAfterDash(k.size())) return n.substr(0, k.size());
  }
  return std::nullopt;
}

}  // namespace

bool MatchPackage(std::string_view name, std::string_view title, std::string_view id, std::string_view kind,
                  bool security) {
  // An operating-system name takes any security update that isn't an app.
  if (IsOSPackage(name)) return kind != kKindApp && security;
  // A kernel name matches an ID that starts with its stem and a dash. "linux-image-amd64" fits
  // stem "linux-image", but "linux-modules-6.1.0-21-amd64" doesn't fit "linux-modules-extra".
  if (auto k = kernelPackage(base::trimSpace(name))) return base::startsWith(id, std::string(*k) + "-");

  Parsed pn = parse(name), pt = parse(title);
  // A key of one character, such as "r" from "R", never matches.
  if (pn.key.size() <= 1) return false;
  if (!pn.arch.empty() && !pt.arch.empty() && pn.arch != pt.arch) return false;
  std::string iv = idVersion(id);
  // When the ID names a version line, the name's first version must start with it at a dot
  // boundary. "3.12.1" fits "3.12", while "3.11.2", "3.1.5" and "3.120" don't.
  if (!iv.empty() && !pn.versions.empty()) {
    const std::string& first = pn.versions.front();
    std::string_view fv(first);
    if (!fv.empty() && fv[0] == 'v') fv.remove_prefix(1);
    if (!base::startsWith(fv, iv) || (fv.size() > iv.size() && fv[iv.size()] != '.')) return false;
  }
  // After that, the key may equal the title's key, the letters of the whole ID, or those of the
  // ID's last dot part when that part isn't a number.
  if (pn.key == pt.key) return true;
  if (pn.key == letters(id)) return true;
  size_t dot = id.rfind('.');
  std::string_view last = dot == std::string_view::npos ? id : id.substr(dot + 1);
  return !isDigits(last) && pn.key == letters(last);
}

std::pair<std::vector<uint64_t>, bool> versionParts(std::string_view v) {
  std::vector<uint64_t> out;
  for (const auto& p : base::split(v, '.')) {
    // Parts over 18 digits are refused so stoull can't overflow uint64. On failure, the parts read
    // so far come back with false.
    if (!isDigits(p) || p.size() > 18) return {out, false};
    out.push_back(std::stoull(p));
  }
  return {out, true};
}

bool VersionNewer(std::string_view a, std::string_view b) {
  auto [pa, oka] = versionParts(a);
  auto [pb, okb] = versionParts(b);
  if (!oka || !okb) return false;
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    // Missing parts count as zero, so "2" and "2.0.0" are equal and neither is newer. An
    // unreadable side gives false.
    uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string PyLineOf(std::string_view name) {
  // Matches the whole name only and returns the major.minor line: "Python 3.11.4 (64-bit)" gives
  // "3.11".
  static const std::regex kPy(R"(^Python (3\.[0-9]{1,2})\.[0-9]+ \((64|32)-bit\)$)");
  std::string n(name);
  std::smatch m;
  if (std::regex_match(n, m, kPy)) return m[1].str();
  return "";
}

}  // namespace merivane::patch
