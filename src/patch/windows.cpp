/*
 * Patches Windows: OS updates go through an embedded PowerShell script run from a private temp
 * folder, with its mode and update IDs passed as environment variables and its JSON answer read by
 * parseWU; apps go through winget, with WSL and self-updating browsers handled by their own tools.
 * windowsEngine holds the WinEnv hooks and fills in real ones for any left empty, and every
 * program starts through run, which ties its timeout to the context's deadline. Pending lists OS
 * updates and then, if policy allows, WSL and winget upgrades; Install splits the chosen ones by
 * Kind and files each outcome under Installed, Failed or NeedsUser.
 */
#include "patch/windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "base/record.h"
#include "base/text.h"
#include "posture/posture.h"

namespace merivane::embedded {
std::string_view windowsUpdateScript();
}

namespace merivane::patch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Larger output is refused as unreadable rather than parsed.
constexpr size_t kMaxScriptOutput = 16u << 20;

struct wuUpdate {
  std::string title;
  std::string id;
  bool security = false;
  static constexpr std::string_view kName = "wuUpdate";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("title", &wuUpdate::title), field("id", &wuUpdate::id),
                           field("security", &wuUpdate::security));
  }
};

// The script's whole answer; a non-empty error makes parseWU fail with that text as is.
struct wuResult {
  std::string error;
  std::vector<wuUpdate> pending;
  std::vector<PatchItem> installed;
  std::vector<PatchItem> failed;
  std::vector<PatchItem> needs_user;
  int remaining = 0;
  bool restart_pending = false;
  static constexpr std::string_view kName = "wuResult";
  static constexpr auto fields() {
    using namespace base::rec;
    using W = wuResult;
    return std::make_tuple(field("error", &W::error), field("pending", &W::pending), field("installed", &W::installed),
                           field("failed", &W::failed), field("needs_user", &W::needs_user),
                           field("remaining", &W::remaining), field("restart_pending", &W::restart_pending));
  }
};

base::Result<wuResult> parseWU(std::string_view out) {
  // Only the span from the first '{' to the last '}' is parsed, so text printed around the JSON is
  // ignored; no braces, or a '}' only before the first '{', means no result.
  size_t a = out.find('{'), b = out.rfind('}');
  if (a == std::string_view::npos || b == std::string_view::npos || b < a) {
    return base::fail("Windows Update returned no result");
  }
  const base::Error unreadable("could not read Windows Update's result");
  if (out.size() > kMaxScriptOutput) return base::fail(unreadable);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out.substr(a, b - a + 1), ec);
  if (ec || !v.is_object()) return base::fail(unreadable);
  // PowerShell writes a list of one as the element itself.
  for (const char* k : {"pending", "installed", "failed", "needs_user"}) {
    // E.g. {"pending": {...}} becomes {"pending": [{...}]}, so fromValue sees a list for these
    // four keys.
    if (auto* x = v.as_object().if_contains(k); x && x->is_object()) *x = boost::json::array{*x};
  }
  wuResult r;
  if (!base::rec::fromValue(v, r)) return base::fail(unreadable);
  if (!r.error.empty()) return base::fail(r.error);
  return r;
}

// Copies every byte except capitals. A two-byte capital led by D0 with a second byte 90–9F keeps
// D0 and gains 0x20 (D0 90 becomes D0 B0); one with A0–AF moves to lead D1 and loses 0x20 (D0 A0
// becomes D1 80).
std::string lowerUTF8(std::string_view s) {
  // ASCII and Cyrillic capitals: winget's labels in the languages it prints.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if (c == 0xD0 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x90 && d <= 0x9F) {
        out += "\xD0";
        out.push_back(static_cast<char>(d + 0x20));
      } else if (d >= 0xA0 && d <= 0xAF) {
        out += "\xD1";
        out.push_back(static_cast<char>(d - 0x20));
      } else {
        out.push_back(static_cast<char>(c));
        out.push_back(static_cast<char>(d));
      }
      // The second byte was used in every branch above, including the copy-through one.
      i++;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A "label: value" line; the colon may be the full-width one.
std::optional<std::pair<std::string, std::string>> cutLabel(std::string_view line) {
  // Whichever colon comes first wins, and the full-width one is three bytes wide; a colon at
  // position 0 means no label.
  size_t a = line.find(':');
  size_t b = line.find("\xEF\xBC\x9A");
  size_t at = std::min(a, b);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  size_t len = at == b ? 3 : 1;
  return std::make_pair(std::string(base::trimSpace(line.substr(0, at))),
                        std::string(base::trimSpace(line.substr(at + len))));
}

// Zero for text versionParts rejects, so callers can require at least two numbers with one
// comparison.
size_t numericParts(std::string_view v) {
  auto [parts, ok] = versionParts(v);
  return ok ? parts.size() : 0;
}

// Carriage returns are dropped everywhere, not only at line ends, before splitting on '\n'.
std::vector<std::string> lines(std::string_view s) {
  std::string t;
  for (char c : s) {
    if (c != '\r') t.push_back(c);
  }
  return base::split(t, '\n');
}

// Decodes little-endian UTF-16 to UTF-8, put writing each code point in one to four bytes by
// range. A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600. An unpaired surrogate becomes U+FFFD, and an odd trailing byte is
// dropped.
std::string utf16le(std::string_view b) {
  std::string out;
  auto put = [&](uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      uint32_t l = static_cast<unsigned char>(b[i + 2]) | (static_cast<unsigned char>(b[i + 3]) << 8);
      if (l >= 0xDC00 && l < 0xE000) {
        put(0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    put(u);
  }
  return out;
}

// '*' matches any run and ASCII case is ignored. After a mismatch the last star takes one more
// character and matching resumes: "a*c" against "abbc" tries the star as empty, then "b", then
// "bb", where "c" matches.
bool wildcardMatch(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == s[i] || (std::tolower(pat[p]) == std::tolower(s[i]) && pat[p] != '*'))) {
      p++;
      i++;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') p++;
  return p == pat.size();
}

// Expands '*' one path component at a time. The first component is the root: "C:" becomes "C:/",
// an empty one "/". Plain components are kept only if they exist, wildcard ones list each folder
// found so far, and unreadable folders add nothing. The sorted result lets callers take back() as
// the lexically last match.
std::vector<std::string> fsGlob(const std::string& pattern) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : pattern) {
    if (c == '\\' || c == '/') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  std::vector<fs::path> found{fs::path(parts[0].empty() ? "/" : parts[0] + "/")};
  for (size_t i = 1; i < parts.size(); i++) {
    std::vector<fs::path> next;
    for (const auto& base : found) {
      if (parts[i].find('*') == std::string::npos) {
        std::error_code ec;
        if (fs::exists(base / parts[i], ec)) next.push_back(base / parts[i]);
        continue;
      }
      std::error_code ec;
      for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        if (wildcardMatch(parts[i], it->path().filename().string())) next.push_back(it->path());
      }
    }
    found = std::move(next);
  }
  std::vector<std::string> out;
  for (const auto& p : found) out.push_back(p.string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::regex& packageIDRule() {
  // A letter or digit first and at most 128 characters of letters, digits, '.', '+', '_' and '-',
  // so a value such as "--force" never reaches winget's arguments.
  static const std::regex r("^[A-Za-z0-9][A-Za-z0-9.+_-]{0,127}$");
  return r;
}

}  // namespace

std::string_view windowsUpdateScript() { return embedded::windowsUpdateScript(); }

// Uses the first stderr line that is not one of PowerShell's "At line:" or "+ " position lines,
// cut to 300 bytes; with no such line only what and err are kept.
base::Error scriptError(std::string_view what, const base::Error& err, std::string_view stderrText) {
  for (const auto& raw : lines(stderrText)) {
    std::string_view l = base::trimSpace(raw);
    if (l.empty() || base::startsWith(l, "At line:") || base::startsWith(l, "+ ")) continue;
    std::string line(l.substr(0, 300));
    // Never end inside a UTF-8 sequence.
    while (!line.empty() && l.size() > 300 && (static_cast<unsigned char>(l[line.size()]) & 0xC0) == 0x80) line.pop_back();
    return base::Error(fmt::format("{}: {}: {}", what, err.message(), line));
  }
  return base::Error::wrap(what, err);
}

base::Result<std::vector<Update>> ParseWindowsList(std::string_view output) {
  auto r = parseWU(output);
  if (!r) return std::unexpected(r.error());
  std::vector<Update> out;
  for (const auto& p : r->pending) out.push_back(Update{p.title, p.id, std::string(kKindOS), p.security});
  return out;
}

base::Result<Result> ParseWindowsResult(std::string_view output) {
  auto r = parseWU(output);
  if (!r) return std::unexpected(r.error());
  Result out;
  out.Installed = r->installed;
  out.Failed = r->failed;
  out.NeedsUser = r->needs_user;
  // Items in the needs-user list are flagged whatever the script sent.
  for (auto& n : out.NeedsUser) n.NeedsUser = true;
  out.Remaining = r->remaining;
  out.RestartPending = r->restart_pending;
  return out;
}

base::Result<std::vector<std::string>> wingetUpgradeArgs(std::string_view id) {
  std::string s(id);
  if (!std::regex_match(s, packageIDRule())) return base::failf("{} is not a package ID", base::quote(id));
  return std::vector<std::string>{"upgrade",      "--id", s, "--exact", "--silent", "--accept-package-agreements",
                                  "--accept-source-agreements", "--disable-interactivity"};
}

std::vector<std::string> wingetListArgs() {
  return {"upgrade", "--accept-source-agreements", "--disable-interactivity"};
}

// Any mention of "scope" or "no applicable installer", in any case, counts as an app installed for
// one user.
bool userScoped(std::string_view output) {
  std::string l = base::toLower(output);
  return l.find("scope") != std::string::npos || l.find("no applicable installer") != std::string::npos;
}

// Checks run in order and the first match wins, so an OBS failure that also mentions a 403 gets
// the OBS advice; nullopt leaves the caller to show the raw last line.
std::optional<std::string> ClassifyWingetFailure(std::string_view id, std::string_view output) {
  std::string l = base::toLower(output);
  auto has = [&](std::string_view x) { return l.find(x) != std::string::npos; };
  if (has("install technology is different")) {
    return "winget can't update this copy (it was installed another way); it updates itself, or reinstall it with "
           "winget to let Merivane update it";
  }
  if (base::equalFold(id, "OBSProject.OBSStudio") && has("exit code: 6")) {
    return "OBS's files are in use: close the apps using the OBS virtual camera (web browsers, the Claude and Discord "
           "apps and the like), then press Patch now";
  }
  if (has("0x80190193") || has("forbidden (403)")) {
    return "the app's download site refused the download (HTTP 403): the publisher's server or winget's catalog entry "
           "needs fixing on their side; until then, update it from inside the app or from its website";
  }
  if (has("0x80190194") || has("not found (404)")) {
    return "the download is no longer where winget's catalog says (HTTP 404): the catalog entry is out of date; it "
           "usually clears within days, or update it from inside the app or from its website";
  }
  if (has("0x80073d28") || has("administrator privileges are required")) {
    return "needs an administrator: run `winget upgrade --id " + std::string(id) + "` in an administrator terminal";
  }
  return std::nullopt;
}

// The last non-blank line of the output, or the error's message when the output is blank.
std::string lastLine(std::string_view output, const base::Error& err) {
  auto ls = lines(base::trimSpace(output));
  for (auto it = ls.rbegin(); it != ls.rend(); ++it) {
    std::string_view t = base::trimSpace(*it);
    if (!t.empty()) return std::string(t);
  }
  return err.message();
}

std::string ParseWingetShowVersion(std::string_view text) {
  static const char* const kLabels[] = {"versi", "wersja", "версия", "版本", "バージョン", "버전", "sürüm"};
  std::string first;
  for (const auto& line : lines(text)) {
    auto lv = cutLabel(line);
    if (!lv || numericParts(lv->second) < 2) continue;
    std::string label = lowerUTF8(lv->first);
    for (const char* k : kLabels) {
      if (base::startsWith(label, k)) return lv->second;
    }
    if (first.empty()) first = lv->second;
  }
  return first;
}

std::string decodeWSL(std::string_view bytes) {
  // UTF-16LE text starting with an ASCII character has a zero second byte; anything else is taken
  // as UTF-8.
  if (bytes.size() >= 2 && bytes[1] == 0) return utf16le(bytes);
  return std::string(bytes);
}

std::string ParseWSLVersion(std::string_view bytes) {
  std::string text;
  // A leading FF FE pair marks UTF-16LE and is dropped before decoding.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    text = utf16le(bytes.substr(2));
  } else {
    text = decodeWSL(bytes);
  }
  for (const auto& line : lines(text)) {
    auto lv = cutLabel(line);
    if (!lv) continue;
    return numericParts(lv->second) > 2 ? lv->second : "";
  }
  return "";
}

// Paths are relative to Program Files and may hold '*'; they are tried in listed order, and the
// static arrays keep the returned span valid.
std::span<const SelfUpdater> selfUpdatersOf(std::string_view id) {
  static const SelfUpdater kEdge[] = {{"Microsoft\\EdgeUpdate\\MicrosoftEdgeUpdate.exe", "/ua /installsource scheduler"}};
  static const SelfUpdater kChrome[] = {{"Google\\GoogleUpdater\\*\\updater.exe", "--wake --system"},
                                        {"Google\\Update\\GoogleUpdate.exe", "/ua /installsource scheduler"}};
  if (id == "Microsoft.Edge") return kEdge;
  if (id == "Google.Chrome") return kChrome;
  return {};
}

std::vector<std::string> restartArgs(std::chrono::seconds delay, const std::string& message) {
  return {"/r", "/t", std::to_string(delay.count()), "/c", message, "/d", "p:2:17"};
}

// ---- The engine

windowsEngine::windowsEngine(WinEnv env) : env_(std::move(env)) {
  // Hooks the caller left empty get the real machine's; the default getenv returns empty for unset
  // variables, so callers here treat empty and unset alike.
  if (!env_.runner) env_.runner = platform::systemRunner();
  if (!env_.getenv) {
    env_.getenv = [](std::string_view k) {
      const char* v = std::getenv(std::string(k).c_str());
      return std::string(v ? v : "");
    };
  }
  if (!env_.glob) env_.glob = fsGlob;
  if (!env_.exists) {
    env_.exists = [](const std::string& p) {
      std::error_code ec;
      return fs::exists(p, ec);
    };
  }
}

std::string windowsEngine::env(std::string_view k) { return env_.getenv(k); }

// With a deadline, the limit becomes the time left, or the smaller of the two when one was given;
// otherwise it passes through unchanged, possibly zero.
platform::CommandResult windowsEngine::run(const base::Context& ctx, std::string program, std::vector<std::string> args,
                                           std::vector<std::string> extraEnv, std::chrono::milliseconds limit) {
  platform::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.env = std::move(extraEnv);
  c.hidden = true;
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Context::Clock::now());
    // A passed deadline still yields 1 ms, never zero or negative.
    left = std::max(left, std::chrono::milliseconds(1));
    limit = limit.count() == 0 ? left : std::min(limit, left);
  }
  c.timeout = limit;
  return env_.runner->run(c);
}

// Any output is returned even when PowerShell fails, since parseWU can still read the script's
// error from it; only a failure with blank output becomes an error here.
base::Result<std::string> windowsEngine::runWU(const base::Context& ctx, std::string_view mode,
                                               const std::vector<std::string>& extra) {
  const std::string_view what = "run Windows Update";
  std::error_code ec;
  fs::path base = env_.tempRoot.empty() ? fs::temp_directory_path(ec) : fs::path(env_.tempRoot);
  if (ec) return base::fail(base::Error::wrap(what, base::Error("no temporary folder: " + ec.message())));
  fs::path dir;
  std::random_device rd;
  // create_directory returns false without an error when the name exists, so a new random name is
  // drawn; a real error, or over 100 collisions, gives up.
  for (int i = 0;; i++) {
    dir = base / fmt::format("merivane-patch-{:08x}{:08x}", rd(), rd());
    if (fs::create_directory(dir, ec)) break;
    if (ec || i > 100) {
      return base::fail(base::Error::wrap(what, base::Error("create temporary folder: " + ec.message())));
    }
  }
  fs::permissions(dir, fs::perms::owner_all, ec);
  // Deletes the folder and script on every return from here on, errors ignored.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } remove{dir};
  fs::path script = dir / "wu.ps1";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << "\xEF\xBB\xBF" << windowsUpdateScript();
    out.close();
    // Checked after close, so a failed flush also counts.
    if (!out) return base::fail(base::Error::wrap(what, base::Error("write " + script.string())));
  }
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write, ec);
  std::vector<std::string> envs{"MERIVANE_PATCH_MODE=" + std::string(mode)};
  envs.insert(envs.end(), extra.begin(), extra.end());
  auto r = run(ctx, "powershell.exe",
               {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script.string()}, envs);
  if (r.ok() || !base::trimSpace(r.output).empty()) return r.output;
  return base::fail(scriptError(what, *r.err, r.output));
}

// The first PATH entry holding winget.exe wins; otherwise the lexically last App Installer package
// under WindowsApps. Empty means not found.
std::string windowsEngine::wingetPath() {
  for (const auto& dir : base::split(env("PATH"), ';')) {
    if (dir.empty()) continue;
    std::string p = dir;
    if (p.back() != '\\') p += '\\';
    p += "winget.exe";
    if (env_.exists(p)) return p;
  }
  std::string pf = env("ProgramFiles");
  if (pf.empty()) pf = "C:\\Program Files";
  auto m = env_.glob(pf + "\\WindowsApps\\Microsoft.DesktopAppInstaller_*_x64__8wekyb3d8bbwe\\winget.exe");
  std::sort(m.begin(), m.end());
  return m.empty() ? "" : m.back();
}

std::string windowsEngine::wslPath() {
  std::string root = env("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  return root + "\\System32\\wsl.exe";
}

// Offered only when wsl.exe exists, reports a version, winget is found and its catalog holds a
// newer one; any failed step gives nothing.
std::optional<Update> windowsEngine::wslUpdate(const base::Context& ctx) {
  std::string wsl = wslPath();
  if (!env_.exists(wsl)) return std::nullopt;
  auto r = run(ctx, wsl, {"--version"});
  if (!r.ok()) return std::nullopt;
  std::string installed = ParseWSLVersion(r.output);
  std::string winget = installed.empty() ? "" : wingetPath();
  if (winget.empty()) return std::nullopt;
  auto s = run(ctx, winget,
               {"show", "--id", "Microsoft.WSL", "--exact", "--source", "winget", "--accept-source-agreements",
                "--disable-interactivity"});
  if (!s.ok()) return std::nullopt;
  std::string offered = ParseWingetShowVersion(s.output);
  if (!VersionNewer(offered, installed)) return std::nullopt;
  return Update{fmt::format("Windows Subsystem for Linux {} -> {}", installed, offered), "Microsoft.WSL",
                std::string(kKindApp), false};
}

// The 32-bit Program Files folder is preferred. The first updater whose pattern matches runs, the
// lexically last match if several, for up to 15 minutes; its result is final, so a failure does
// not fall through to the next. With no match the error lists every pattern tried.
base::Status windowsEngine::runSelfUpdater(const base::Context& ctx, std::span<const SelfUpdater> updaters) {
  std::string base = env("ProgramFiles(x86)");
  if (base.empty()) base = env("ProgramFiles");
  std::vector<std::string> tried;
  for (const auto& u : updaters) {
    std::string pattern = base + "\\" + u.Path;
    tried.push_back(pattern);
    auto m = env_.glob(pattern);
    if (m.empty()) continue;
    std::sort(m.begin(), m.end());
    std::vector<std::string> args;
    for (auto& a : base::split(u.Args, ' ')) {
      if (!a.empty()) args.push_back(a);
    }
    auto r = run(ctx, m.back(), args, {}, std::chrono::minutes(15));
    if (r.ok()) return {};
    return base::failf("{} {}", r.err->message(), base::trimSpace(r.output));
  }
  return base::failf("its updater isn't installed ({})", fmt::join(tried, ", "));
}

// Output ParseWinget rejects gives false, which Install counts as updated.
bool windowsEngine::stillOffered(const base::Context& ctx, const std::string& winget, const std::string& id) {
  auto r = run(ctx, winget, wingetListArgs());
  auto apps = posture::ParseWinget(r.output);
  if (!apps) return false;
  return std::any_of(apps->begin(), apps->end(), [&](const posture::App& a) { return base::equalFold(a.ID, id); });
}

// A failed Windows Update listing fails the whole call; app listing failures are skipped, leaving
// the OS list.
base::Result<std::vector<Update>> windowsEngine::Pending(const base::Context& ctx, const PatchPolicy& policy) {
  auto out = runWU(ctx, "list", {});
  if (!out) return std::unexpected(out.error());
  auto list = ParseWindowsList(*out);
  if (!list) return list;
  if (!policy.apps) return list;
  if (auto w = wslUpdate(ctx)) list->push_back(*w);
  if (std::string winget = wingetPath(); !winget.empty()) {
    auto r = run(ctx, winget, wingetListArgs());
    if (r.ok()) {
      if (auto apps = posture::ParseWinget(r.output)) {
        for (const auto& a : *apps) {
          list->push_back(Update{fmt::format("{} {} -> {}", a.Name, a.Version, a.Available), a.ID,
                                 std::string(kKindApp), false});
        }
      }
    }
  }
  return list;
}

Result windowsEngine::Install(const base::Context& ctx, const PatchPolicy&, const std::vector<Update>& updates) {
  Result res;
  std::vector<Update> os, apps;
  for (const auto& u : updates) (u.Kind == kKindApp ? apps : os).push_back(u);

  if (!os.empty()) {
    std::vector<std::string> ids;
    for (const auto& u : os) ids.push_back(u.ID);
    // All OS updates share one script run, their IDs comma-joined.
    auto out = runWU(ctx, "install", {fmt::format("MERIVANE_PATCH_IDS={}", fmt::join(ids, ","))});
    base::Result<Result> r = out ? ParseWindowsResult(*out) : base::Result<Result>(std::unexpected(out.error()));
    if (r) {
      res = std::move(*r);
      res.Remaining = 0;
    } else if (!ctx.done()) {
      for (const auto& u : os) {
        PatchItem it = itemOf(u, r.error().message());
        it.Kind = std::string(kKindOS);
        res.Failed.push_back(it);
      }
    }
  }

  for (const auto& u : apps) {
    // Apps left once the context ends are not reported at all.
    if (ctx.done()) break;
    PatchItem item = itemOf(u);
    item.Kind = std::string(kKindApp);
    auto needsUser = [&](std::string msg) {
      item.Error = std::move(msg);
      item.NeedsUser = true;
      res.NeedsUser.push_back(item);
    };
    auto failed = [&](std::string msg) {
      item.Error = std::move(msg);
      res.Failed.push_back(item);
    };
    // WSL is updated by wsl.exe itself, its output decoded from UTF-16 when needed.
    if (u.ID == "Microsoft.WSL") {
      auto r = run(ctx, wslPath(), {"--update"});
      if (r.ok()) {
        res.Installed.push_back(item);
      } else if (!ctx.done()) {
        failed(lastLine(decodeWSL(r.output), *r.err));
      }
      continue;
    }
    auto args = wingetUpgradeArgs(u.ID);
    if (!args) {
      failed(args.error().message());
      continue;
    }
    std::string winget = wingetPath();
    if (winget.empty()) {
      failed("winget is not installed");
      continue;
    }
    auto r = run(ctx, winget, *args);
    if (r.ok()) {
      res.Installed.push_back(item);
      continue;
    }
    if (ctx.done()) continue;
    if (userScoped(r.output)) {
      needsUser("installed for one user only; that user can update it");
      continue;
    }
    // Unrecognized failures go to Failed; every recognized one ends in NeedsUser unless a
    // self-updater leaves the app no longer offered.
    auto msg = ClassifyWingetFailure(u.ID, r.output);
    if (!msg) {
      failed(lastLine(r.output, *r.err));
      continue;
    }
    auto ups = selfUpdatersOf(u.ID);
    // Only for apps with their own updaters, and only when winget refused because the copy was
    // installed another way.
    if (!ups.empty() && base::toLower(r.output).find("install technology is different") != std::string::npos) {
      auto st = runSelfUpdater(ctx, ups);
      if (ctx.done()) continue;
      if (!st) {
        msg = "winget can't update this copy, and its own updater failed: " + st.error().message();
      } else if (!stillOffered(ctx, winget, u.ID)) {
        res.Installed.push_back(item);
        continue;
      } else {
        msg = "its own updater has the new version ready: it finishes when the app is next closed (or the computer "
              "restarts)";
      }
    }
    needsUser(*msg);
  }
  return res;
}

base::Status windowsEngine::Restart(const base::Context& ctx, std::chrono::seconds delay, const std::string& message) {
  auto r = run(ctx, "shutdown.exe", restartArgs(delay, message));
  if (r.ok()) return {};
  return base::failf("restart: {}", lastLine(r.output, *r.err));
}

// Without a rebootKeys hook no restart is reported pending.
bool windowsEngine::RestartPending(const base::Context&) { return env_.rebootKeys ? env_.rebootKeys() : false; }

}  // namespace merivane::patch
