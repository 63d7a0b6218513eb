// The Windows collector: the embedded PowerShell script, how it is run, and
// how its JSON (and winget's table inside it) becomes Facts.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "base/text.h"
#include "posture/posture.h"

namespace merivane::embedded {
// This is the script text embedded at build time; collectorScript only forwards it.
std::string_view postureCollector();
}

namespace merivane::posture {
namespace {

using namespace std::chrono_literals;

// This is the upper bound for a collector run. collectorCommand can lower it to the caller's
// remaining time but never raises it.
constexpr auto kCollectorTimeout = 6min;

// The collector's JSON as read. Every key is optional; the one-or-many keys
// accept an array or a single object (PowerShell writes a one-element array
// as a bare object).
struct wFirewall {
  std::string name;
  // ParseWindows reports the firewall as on only when every listed profile has this set.
  bool enabled = false;
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("name", &wFirewall::name), field("enabled", &wFirewall::enabled));
  }
};
struct wAV {
  std::string name;
  // ParseWindows reads only the second-lowest byte of this value, (state >> 8) & 0xFF.
  int64_t state = 0;
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("name", &wAV::name), field("state", &wAV::state));
  }
};
struct wDefender {
  bool av_enabled = false;
  bool realtime = false;
  // This is used as the signature age only while realtime is on and mode is not "Passive Mode".
  int64_t sig_age = 0;
  std::string mode;
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("av_enabled", &wDefender::av_enabled), field("realtime", &wDefender::realtime),
                           field("sig_age", &wDefender::sig_age), field("mode", &wDefender::mode));
  }
};
struct wBitLocker {
  // This picks how the rest is read: "shell" uses value, "cmdlet" uses protection and status, and
  // any other source leaves disk encryption unknown.
  std::string source;
  std::string protection;
  std::string status;
  int64_t value = 0;
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("source", &wBitLocker::source), field("protection", &wBitLocker::protection),
                           field("status", &wBitLocker::status), field("value", &wBitLocker::value));
  }
};
struct wUpdate {
  std::string title;
  std::string severity;
  // Updates with this set are counted in PendingSecurity.
  bool security = false;
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("title", &wUpdate::title), field("severity", &wUpdate::severity),
                           field("security", &wUpdate::security));
  }
};

// A list read from an array or from one bare object; unset for null.
template <class T>
using oneOrMany = std::optional<std::vector<T>>;

// It mirrors the script's JSON keys one to one. The std::optional members keep "not reported"
// apart from a reported false or zero, which the plain members cannot.
struct winRaw {
  std::string Hostname;
  std::string OSName;
  std::string OSVersion;
  int64_t Build = 0;
  std::string DisplayVersion;
  std::string Edition;
  bool Elevated = false;
  oneOrMany<wFirewall> Firewall;
  oneOrMany<wAV> AVProducts;
  std::optional<wDefender> Defender;
  std::optional<wBitLocker> BitLocker;
  std::optional<bool> RebootRequired;
  std::string WUStart;
  std::optional<int64_t> LastHotfixDays;
  oneOrMany<wUpdate> PendingUpdates;
  std::string PendingErr;
  // These raw numbers become booleans in ParseWindows. UACOn is LUA != 0, and UACNoPrompt is
  // consent == 0, set only when LUA is also present.
  std::optional<int64_t> UACLua;
  std::optional<int64_t> UACConsent;
  std::optional<bool> SMB1Server;
  // RDPEnabled becomes deny == 0 and RDPNLA becomes nla == 1. NLA is read only when deny is
  // present.
  std::optional<int64_t> RDPDeny;
  std::optional<int64_t> RDPNLA;
  std::optional<bool> GuestEnabled;
  std::optional<bool> AutoLogonPwd;
  oneOrMany<Port> Listening;
  // This holds winget's raw table text, parsed by ParseWinget. When it is absent, WingetErr (if
  // set) becomes OutdatedErr instead.
  std::optional<std::string> Winget;
  std::string WingetErr;

  static constexpr std::string_view kName = "collector output";
  static constexpr auto fields() {
    using namespace base::rec;
    using W = winRaw;
    return std::make_tuple(
        field("hostname", &W::Hostname), field("os_name", &W::OSName), field("os_version", &W::OSVersion),
        field("build", &W::Build), field("display_version", &W::DisplayVersion), field("edition", &W::Edition),
        field("elevated", &W::Elevated), field("firewall", &W::Firewall), field("av_products", &W::AVProducts),
        field("defender", &W::Defender), field("bitlocker", &W::BitLocker),
        field("reboot_required", &W::RebootRequired), field("wuauserv_start", &W::WUStart),
        field("last_hotfix_days", &W::LastHotfixDays), field("pending_updates", &W::PendingUpdates),
        field("pending_updates_error", &W::PendingErr), field("uac_enable_lua", &W::UACLua),
        field("uac_consent_admin", &W::UACConsent), field("smb1_server", &W::SMB1Server),
        field("rdp_deny", &W::RDPDeny), field("rdp_nla", &W::RDPNLA), field("guest_enabled", &W::GuestEnabled),
        field("autologon_pwd", &W::AutoLogonPwd), field("listening", &W::Listening), field("winget", &W::Winget),
        field("winget_error", &W::WingetErr));
  }
};

// These are the keys whose winRaw members are oneOrMany lists; wrapOneOrMany matches them
// case-insensitively.
constexpr std::string_view kOneOrManyKeys[] = {"firewall", "av_products", "pending_updates", "listening"};

// Wraps a bare value of a one-or-many key in an array, so that the record
// decoder reads it as a one-element list.
void wrapOneOrMany(boost::json::object& o) {
  for (auto& kv : o) {
    std::string_view k(kv.key().data(), kv.key().size());
    bool listKey = std::any_of(std::begin(kOneOrManyKeys), std::end(kOneOrManyKeys),
                               [&](std::string_view want) { return base::equalFold(k, want); });
    if (!listKey) continue;
    boost::json::value& v = kv.value();
    // Null stays null, so the optional list stays unset (unknown), and an array is already a list.
    // Anything else becomes a one-element array.
    if (v.is_null() || v.is_array()) continue;
    boost::json::array a;
    // The value is moved into the new array, which then replaces it in place, so the key and its
    // position in the object stay the same.
    a.push_back(std::move(v));
    v = std::move(a);
  }
}

// An empty vector gives an empty string, and no separator goes before the first item.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// UTF-8 to code points; nullopt when the text is not valid UTF-8.
std::optional<std::u32string> decodeUTF8(std::string_view s) {
  std::u32string out;
  // A byte yields at most one code point, so the byte count is an upper bound on the result.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      i++;
      continue;
    }
    int n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte gives n continuation bytes (1 to 3), its payload bits and the smallest code
    // point allowed at that length. Any other lead byte, including a stray continuation byte,
    // makes the text invalid.
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // All n continuation bytes must lie inside the string, so a lead byte at index i needs i + n <
    // size.
    if (i + static_cast<size_t>(n) >= s.size()) return std::nullopt;
    for (int k = 1; k <= n; k++) {
      auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // This rejects overlong forms (below min), values past U+10FFFF and surrogates. For example, a
    // two-byte "Ü" becomes one code point, which is what lets winget columns count characters.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += static_cast<size_t>(n) + 1;
  }
  return out;
}

// This is the inverse of decodeUTF8 and does no range check of its own, so it expects code points
// that decodeUTF8 produced.
std::string encodeUTF8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// [from, to) of a line, clipped to its length and trimmed.
std::string cut(const std::u32string& line, size_t from, size_t to) {
  // A row shorter than the column start gives an empty field rather than an error, and to is
  // clipped so the last column can run to the row's end.
  if (from >= line.size()) return "";
  to = std::min(to, line.size());
  // Positions are code points, so multi-byte characters earlier in the row do not shift later
  // columns.
  return std::string(base::trimSpace(encodeUTF8(std::u32string_view(line).substr(from, to - from))));
}

}  // namespace

// The text has no byte-order mark here; collectWindows adds one when it writes the file.
std::string_view collectorScript() { return embedded::postureCollector(); }

// The timeout is six minutes, or the context's remaining time when that is shorter, and never less
// than 1 ms. Example: a 90-second deadline with 2 s already used gives about 88000 ms.
platform::Command collectorCommand(const std::string& scriptPath, const base::Context& ctx) {
  platform::Command c;
  c.program = "powershell.exe";
  // -File runs the script from disk, where fixCommand instead passes its text inline with
  // -Command.
  c.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", scriptPath};
  c.hidden = true;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kCollectorTimeout);
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Context::Clock::now());
    limit = std::clamp(left, std::chrono::milliseconds(1), limit);
  }
  c.timeout = limit;
  return c;
}

// This reads winget's fixed-width table. The dash line marks where rows start, the line above it
// gives the column start positions, and each row is cut at those positions.
base::Result<std::vector<App>> ParseWinget(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  // CRLF and a lone CR both become LF, so split sees one line per row whatever line ending winget
  // used.
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r') {
      norm.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') i++;
    } else {
      norm.push_back(text[i]);
    }
  }
  std::vector<std::string> lines = base::split(norm, '\n');

  size_t sep = lines.size();
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view t = base::trimSpace(lines[i]);
    // The separator is the first line that, after trimming, is only dashes and longer than 10
    // characters; a shorter run of dashes is not taken.
    if (t.size() > 10 && t.find_first_not_of('-') == std::string_view::npos) {
      sep = i;
      break;
    }
  }
  // If there is no separator, or it sits on the first line with no header above it, a known
  // no-upgrade message gives an empty list and anything else an error.
  if (sep == lines.size() || sep == 0) {
    std::string low = base::toLower(text);
    if (contains(low, "no installed package") || contains(low, "no applicable upgrade") ||
        contains(low, "no available upgrade")) {
      return std::vector<App>{};
    }
    return base::fail("could not read winget output");
  }

  size_t h = sep - 1;
  while (h > 0 && base::trimSpace(lines[h]).empty()) h--;
  const std::string& headerLine = lines[h];
  // Invalid UTF-8 in the header yields an empty header, which then fails the four-column check
  // below.
  std::u32string header = decodeUTF8(headerLine).value_or(std::u32string());
  size_t letter = 0;
  // Whatever comes before the first ASCII letter (spinner output) is skipped. Column offsets are
  // stored relative to that letter because data rows carry no such prefix.
  while (letter < header.size() && !((header[letter] >= 'A' && header[letter] <= 'Z') ||
                                     (header[letter] >= 'a' && header[letter] <= 'z'))) {
    letter++;
  }
  std::vector<size_t> cols;
  for (size_t i = letter; i < header.size(); i++) {
    // A column starts at each non-space that follows a space. "Name   Id   Version   Available"
    // gives 4 starts, while "Name   Id   Version" gives 3 and fails below.
    if (header[i] != ' ' && (i == letter || header[i - 1] == ' ')) cols.push_back(i - letter);
  }
  if (cols.size() < 4) return base::failf("unexpected winget header {}", base::quote(headerLine));

  std::vector<App> apps;
  // Rows end at the first blank line, and anything after it is ignored.
  for (size_t i = sep + 1; i < lines.size(); i++) {
    if (base::trimSpace(lines[i]).empty()) break;
    auto row = decodeUTF8(lines[i]);
    // Rows that are invalid UTF-8 or end before the Available column are skipped, such as a
    // wrapped name or the closing count line.
    if (!row || row->size() < cols[3]) continue;
    App a;
    a.Name = cut(*row, cols[0], cols[1]);
    a.ID = cut(*row, cols[1], cols[2]);
    a.Version = cut(*row, cols[2], cols[3]);
    // Available runs to the next column's start, or to the row's end when the header has exactly
    // four columns.
    a.Available = cut(*row, cols[3], cols.size() > 4 ? cols[4] : row->size());
    // An empty ID, an empty Available or an ID containing a space marks a row that is not an app.
    // Such a row is dropped rather than failing the parse.
    if (a.ID.empty() || a.Available.empty() || a.ID.find(' ') != std::string::npos) continue;
    apps.push_back(std::move(a));
  }
  return apps;
}

// Every fact whose key is absent or null stays unset, so its check is left out; Listening is the
// one exception.
base::Result<Facts> ParseWindows(std::string_view output) {
  auto parseErr = [](std::string msg) { return base::fail(base::Error::wrap("parse collector output", base::Error(std::move(msg)))); };
  // The limit is checked before any parsing and applies to the whole output, including text around
  // the JSON.
  if (output.size() > kMaxCollectorOutput) {
    return parseErr(fmt::format("output of {} bytes is over the limit of {}", output.size(), kMaxCollectorOutput));
  }
  // The UTF-8 byte-order mark is removed before trimming. Any text before the first brace, such as
  // warning lines, is then skipped.
  if (base::startsWith(output, "\xEF\xBB\xBF")) output.remove_prefix(3);
  output = base::trimSpace(output);
  size_t brace = output.find('{');
  if (brace == std::string_view::npos) return parseErr("no JSON object in the output");
  output.remove_prefix(brace);

  // The first complete JSON value; whatever the shell printed after it
  // (warnings on the error stream) is left alone.
  boost::json::stream_parser sp;
  boost::system::error_code ec;
  // write_some stops after the first complete value and leaves trailing text unread. finish runs
  // only while the value is still open, which turns a truncated object into an error.
  sp.write_some(output.data(), output.size(), ec);
  if (!ec && !sp.done()) sp.finish(ec);
  if (ec) return parseErr(ec.message());
  boost::json::value jv = sp.release();
  if (!jv.is_object()) return parseErr("not a JSON object");
  // This must run before fromValue so that bare objects decode as one-element lists.
  wrapOneOrMany(jv.as_object());
  winRaw raw;
  // Type mismatches, such as a string for build, fail here with the decoder's message.
  if (auto st = base::rec::fromValue(jv, raw); !st) return parseErr(st.error().message());

  Facts f;
  f.OS = "windows";
  f.OSName = raw.OSName;
  f.OSVersion = raw.OSVersion;
  f.Build = raw.Build;
  f.Edition = raw.Edition;
  f.DisplayVer = raw.DisplayVersion;
  f.Elevated = raw.Elevated;
  f.Hostname = raw.Hostname;

  // A null or empty firewall list leaves FirewallOn unknown. Otherwise FirewallOn is true only if
  // every profile is enabled, and the detail lists each one, e.g. "Domain on, Public OFF".
  if (raw.Firewall && !raw.Firewall->empty()) {
    std::vector<std::string> parts;
    bool all = true;
    for (const auto& p : *raw.Firewall) {
      parts.push_back(p.name + " " + (p.enabled ? "on" : "OFF"));
      all = all && p.enabled;
    }
    f.FirewallDetail = join(parts, ", ");
    f.FirewallOn = all;
  }

  // Defender counts as on only when both real-time protection and its antivirus are enabled.
  bool defenderOn = raw.Defender && raw.Defender->realtime && raw.Defender->av_enabled;
  // AVPresent becomes true whenever any product is listed or Defender is reported, even if none of
  // them is on.
  if ((raw.AVProducts && !raw.AVProducts->empty()) || raw.Defender) {
    bool any = false;
    std::vector<std::string> names;
    std::set<std::string> seen;
    if (raw.AVProducts) {
      for (const auto& p : *raw.AVProducts) {
        // Only the second-lowest byte of state matters, and 0x10 or 0x11 count as on. Example:
        // 266240 is 0x41000, giving 0x10, so the product is on; 393472 gives 0x01, so it is off.
        int64_t second = (p.state >> 8) & 0xFF;
        bool on = second == 0x10 || second == 0x11;
        // An entry whose name contains "defender" follows Defender's own status instead of its
        // state byte, so the two sources cannot disagree.
        if (contains(base::toLower(p.name), "defender")) on = defenderOn;
        if (!on) continue;
        any = true;
        // Each name is kept once, in the order it was first seen.
        if (seen.insert(p.name).second) names.push_back(p.name);
      }
    }
    if (defenderOn) {
      any = true;
      // If Defender is on but no on product was listed, a default name keeps the detail from being
      // empty.
      if (names.empty()) names.push_back("Microsoft Defender");
    }
    f.AVPresent = true;
    f.AVOn = any;
    f.AVName = join(names, ", ");
    // Signature age is reported only for a real-time Defender not in passive mode (compared
    // case-insensitively). Leaving it unset drops the signature check.
    if (raw.Defender && raw.Defender->realtime && !base::equalFold(raw.Defender->mode, "Passive Mode")) {
      f.AVSigAgeDays = raw.Defender->sig_age;
    }
  }

  if (raw.BitLocker) {
    const auto& b = *raw.BitLocker;
    // Shell values 1, 3 and 6 map to encrypted, and 2, 4 and 5 to not encrypted. Any other value,
    // 0 included, leaves DiskEncrypted unknown.
    if (b.source == "shell") {
      if (b.value == 1 || b.value == 3 || b.value == 6) {
        f.DiskEncrypted = true;
        f.DiskDetail = "BitLocker on";
      } else if (b.value == 2 || b.value == 4 || b.value == 5) {
        f.DiskEncrypted = false;
        f.DiskDetail = "BitLocker off or suspended";
      }
    } else if (b.source == "cmdlet") {
      // Only protection "On", in any case, counts as encrypted, and the detail keeps the status as
      // written.
      f.DiskEncrypted = base::equalFold(b.protection, "On");
      f.DiskDetail = "BitLocker " + base::toLower(b.protection) + ", " + b.status;
    }
  }

  f.RebootRequired = raw.RebootRequired;
  // An empty start type leaves UpdateSvcOff unknown; only "Disabled", in any case, counts as off.
  if (!raw.WUStart.empty()) f.UpdateSvcOff = base::equalFold(raw.WUStart, "Disabled");
  f.LastPatchDays = raw.LastHotfixDays;

  if (raw.PendingUpdates) {
    int64_t n = 0, sec = 0;
    for (const auto& u : *raw.PendingUpdates) {
      // These titles are neither listed nor counted, so a list made only of them counts as zero
      // pending.
      if (contains(u.title, "Security Intelligence Update")) continue;
      f.UpdateTitles.push_back(u.title);
      n++;
      if (u.security) sec++;
    }
    f.PendingUpdates = n;
    f.PendingSecurity = sec;
  } else if (!raw.PendingErr.empty()) {
    f.Notes.push_back("Windows Update search failed: " + raw.PendingErr);
  }

  // UACNoPrompt is set only when UACLua is present, so a lone consent value yields no UAC finding.
  if (raw.UACLua) {
    f.UACOn = *raw.UACLua != 0;
    if (raw.UACConsent) f.UACNoPrompt = *raw.UACConsent == 0;
  }
  f.SMB1Server = raw.SMB1Server;
  if (raw.RDPDeny) {
    f.RDPEnabled = *raw.RDPDeny == 0;
    if (raw.RDPNLA) f.RDPNLA = *raw.RDPNLA == 1;
  }
  f.GuestEnabled = raw.GuestEnabled;
  f.AutoLogonPwd = raw.AutoLogonPwd;
  // Listening is always set, to an empty list when the key is missing, so the exposed-services
  // check always runs on Windows.
  f.Listening = raw.Listening ? *raw.Listening : std::vector<Port>{};

  // A winget table that fails to parse sets OutdatedErr and leaves Outdated unset.
  if (raw.Winget) {
    auto apps = ParseWinget(*raw.Winget);
    if (apps) {
      f.Outdated = std::move(*apps);
    } else {
      f.OutdatedErr = apps.error().message();
    }
  } else if (!raw.WingetErr.empty()) {
    f.OutdatedErr = raw.WingetErr;
  }

  // This note is added last, after any Windows Update note.
  if (!f.Elevated) f.Notes.push_back("Scanned without administrator rights; some checks may be incomplete.");
  return f;
}

// The scan folder is removed on every return that happens after it was created.
base::Result<Facts> collectWindows(const base::Context& ctx, platform::CommandRunner& runner,
                                   const std::string& tempDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An empty tempDir means the system temporary folder, and failing to find it is reported before
  // anything is created.
  fs::path base = tempDir.empty() ? fs::temp_directory_path(ec) : fs::path(tempDir);
  if (ec) return base::fail(base::Error::wrap("run collector", base::Error("no temporary folder: " + ec.message())));
  // A fresh folder of our own, removed with everything in it when done.
  fs::path dir;
  std::random_device rd;
  for (int i = 0;; i++) {
    // The name uses two 32-bit random values as 16 hex digits. create_directory returns false
    // without an error when the name already exists, so a collision leads to another try.
    dir = base / fmt::format("merivane-scan-{:08x}{:08x}", rd(), rd());
    if (fs::create_directory(dir, ec)) break;
    // The loop stops on a real error, or after about a hundred name collisions.
    if (ec || i > 100) {
      return base::fail(base::Error::wrap("run collector", base::Error("create temporary folder: " + ec.message())));
    }
  }
  fs::permissions(dir, fs::perms::owner_all, ec);
  struct Remove {
    fs::path p;
    // This runs on every return below, errors included, and ignores removal errors.
    ~Remove() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } remove{dir};

  fs::path script = dir / "collect.ps1";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    // The byte-order mark goes before the embedded text so that Windows PowerShell 5.1 reads the
    // file as UTF-8.
    out << "\xEF\xBB\xBF" << collectorScript();
    out.close();
    // close flushes the file, and checking the stream afterwards also catches errors from that
    // flush.
    if (!out) return base::fail(base::Error::wrap("run collector", base::Error("write " + script.string())));
  }
  // The script is made owner read/write only, and the test checks exactly these bits.
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write, ec);

  platform::CommandResult res = runner.run(collectorCommand(script.string(), ctx));
  // A failed run is an error only if it printed nothing. Output from a failing run is still
  // parsed, so JSON it printed still gives facts.
  if (!res.ok() && base::trimSpace(res.output).empty()) {
    return base::fail(base::Error::wrap("run collector", *res.err));
  }
  return ParseWindows(res.output);
}

}  // namespace merivane::posture
