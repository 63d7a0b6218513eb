// The pure decisions about findings and vulnerable packages.
#include "fixes/fixes.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace merivane::fixes {
namespace {

// The first two dot-separated parts; empty when there are fewer.
std::string majorMinor(std::string_view v) {
  // Keeps only the first two parts, so "3.12.1" gives "3.12". A one-part version such as "12"
  // gives "", which newerLine then treats as never newer.
  auto parts = base::split(v, '.');
  if (parts.size() < 2) return "";
  return parts[0] + "." + parts[1];
}

}  // namespace

// A finding qualifies only if all three checks pass: it has a fix command, its ID is exactly in
// kAutomaticFixes (case matters, so "UAC" fails), and its command contains no blocked marker.
bool automaticFix(const posture::Finding& f) {
  if (f.FixCommand.empty()) return false;
  if (std::find(std::begin(kAutomaticFixes), std::end(kAutomaticFixes), f.ID) == std::end(kAutomaticFixes)) {
    return false;
  }
  // The command is lowered first so that the markers match in any case. For example, "CONTROL.EXE
  // /name x" becomes "control.exe /name x" and is rejected.
  std::string cmd = base::toLower(f.FixCommand);
  for (std::string_view bad : {"start-process", "ms-settings:", "control.exe", "ufw"}) {
    if (cmd.find(bad) != std::string::npos) return false;
  }
  return true;
}

bool sideBySide(std::string_view name) {
  // Lowered substring match, so "Microsoft .NET Runtime - 6.0.25" matches ".net".
  std::string n = base::toLower(name);
  for (std::string_view w : {"python", "java", "jdk", "jre", ".net", "dotnet", "node.js", "visual c++"}) {
    if (n.find(w) != std::string::npos) return true;
  }
  return false;
}

bool newerLine(std::string_view a, std::string_view b) {
  // Only major.minor is compared. "3.11.9" against "3.11.4" becomes "3.11" against "3.11", which
  // is not newer, while "3.12.1" against "3.11.4" is.
  std::string ma = majorMinor(a), mb = majorMinor(b);
  if (ma.empty() || mb.empty()) return false;
  return patch::VersionNewer(ma, mb);
}

// The checks run in order and the first that applies wins. A newer release line of a side-by-side
// product comes first, then any known fixed version, then an "equal to" condition, then any other
// condition, and finally the generic text.
std::string noUpdateReason(const VulnPackage& p) {
  std::string_view cond = p.condition;
  // Drops the 8-character "Package " prefix. So "Package less than 2.1" is reported as "less than
  // 2.1".
  if (base::startsWith(cond, "Package ")) cond.remove_prefix(8);
  if (!p.fixed.empty() && newerLine(p.fixed, p.version) && sideBySide(p.name)) {
    return "fixed only in " + p.fixed + ", a newer release line: install that version and move to it, then remove this one";
  }
  if (!p.fixed.empty()) {
    return "fixed in " + p.fixed +
           ", which its update source doesn't offer yet: update it from inside the app or its website";
  }
  if (base::startsWith(cond, "equal to")) {
    return "only version " + std::string(base::trimSpace(cond.substr(8))) +
           " is affected; an app that updates itself (Steam, for one) can keep that number in Windows' list of "
           "programs while being up to date: check its version in the app";
  }
  if (!cond.empty()) return "affected: " + std::string(cond) + "; no fixed version is known yet";
  return "no update available yet";
}

bool anyMatch(std::string_view name, const std::vector<patch::PatchItem>& items) {
  return std::any_of(items.begin(), items.end(), [&](const patch::PatchItem& it) {
    return patch::MatchPackage(name, it.Title, it.ID, it.Kind, true);
  });
}

std::string list(const std::vector<std::string>& texts) {
  // Eight or fewer texts are joined whole. Ten texts give the first eight plus " and 2 more",
  // because 10 - 8 = 2.
  if (texts.size() <= 8) return fmt::format("{}", fmt::join(texts, ", "));
  return fmt::format("{} and {} more", fmt::join(texts.begin(), texts.begin() + 8, ", "), texts.size() - 8);
}

std::optional<posture::Finding> findFinding(const posture::Report& r, std::string_view id) {
  for (const auto& f : r.Findings) {
    // IDs are compared without case, and a copy of the first match is returned.
    if (base::equalFold(f.ID, id)) return f;
  }
  return std::nullopt;
}

std::vector<VulnPackage> distinct(const std::vector<VulnPackage>& pkgs) {
  std::vector<VulnPackage> out;
  // The scan is quadratic, but it keeps the first occurrence and the original order. Duplicates
  // must match on name, type and path, each without case.
  for (const auto& p : pkgs) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const VulnPackage& q) {
      return base::equalFold(q.name, p.name) && base::equalFold(q.type, p.type) && base::equalFold(q.path, p.path);
    });
    if (!seen) out.push_back(p);
  }
  return out;
}

}  // namespace merivane::fixes
