// The texts that tell people what a run did: the task's result, the status
// line and the patch command's printout.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "patch/patch.h"

namespace merivane::patch {

std::string patchSummary(const PatchReport& r) {
  // Interruption is tested before Error, because an interrupted report also carries an error.
  if (r.Interrupted) return "patching interrupted: " + r.Error;
  if (!r.Error.empty()) return "patching failed: " + r.Error;
  std::string s = fmt::format("{} update(s) installed", r.Installed.size());
  // Failed and needs-user counts appear only when non-zero, and Remaining is never part of this
  // text.
  if (!r.Failed.empty()) s += fmt::format(", {} failed", r.Failed.size());
  if (!r.NeedsUser.empty()) s += fmt::format(", {} need the user", r.NeedsUser.size());
  if (r.RestartPending) s += "; restart needed";
  return s;
}

std::string shortAgo(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < minutes(1)) return "just now";
  // Truncates rather than rounds: 61s gives 1m, and 47h59m gives 47h.
  if (d < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(d).count());
  if (d < hours(48)) return fmt::format("{}h ago", duration_cast<hours>(d).count());
  // 9 days 5 hours is 221 hours, and 221/24 gives 9d.
  return fmt::format("{}d ago", duration_cast<hours>(d).count() / 24);
}

std::string PatchStatusLine(base::Time now, const StatusFacts& s) {
  // With no report, a shown policy reads "not run yet"; otherwise the line is empty and nothing is
  // displayed.
  if (!s.last) return s.policyShown ? "patches: not run yet" : "";
  const PatchReport& r = *s.last;
  if (r.Interrupted) return "patches: last run interrupted; it carries on when Merivane starts again";
  if (!r.Error.empty()) return "patches: last run failed: " + r.Error;
  std::vector<std::string> parts;
  if (!r.Installed.empty()) parts.push_back(fmt::format("{} installed", r.Installed.size()));
  if (!r.Failed.empty()) parts.push_back(fmt::format("{} failed", r.Failed.size()));
  // The restart state comes from the facts, not from the report; NeedsUser items aren't counted in
  // this line.
  if (s.restartPending) parts.push_back("restart needed");
  // With nothing installed, failed or pending restart, the line reads up to date with the age of
  // the last finish.
  if (parts.empty()) return "patches: up to date (" + shortAgo(now.sub(r.Finished)) + ")";
  return "patches: " + fmt::format("{}", fmt::join(parts, ", "));
}

// The restart argument alone decides the closing restart line.
std::string printReport(const PatchReport& r, bool restart, const Zone& zone) {
  std::string out = fmt::format("Last run: {} ({})\n", dateMinute(r.Finished, zone), r.Trigger);
  if (r.Interrupted) {
    out += "Stopped: " + r.Error + "\n";
  } else if (!r.Error.empty()) {
    out += "FAILED: " + r.Error + "\n";
  }
  auto list = [&](std::string_view name, const std::vector<PatchItem>& items) {
    if (items.empty()) return;
    out += fmt::format("{} ({}):\n", name, items.size());
    for (const auto& it : items) {
      std::string title = it.Title;
      if (!it.User.empty()) title += " (for " + it.User + ")";
      if (it.Error.empty()) {
        out += fmt::format("  {}\n", title);
      } else {
        // An item's error goes on its own line, indented six spaces.
        out += fmt::format("  {}\n      {}\n", title, it.Error);
      }
    }
  };
  list("Installed", r.Installed);
  list("Failed", r.Failed);
  list("Needs the user", r.NeedsUser);
  // Printed only with no items and no error, so a failed or interrupted report with an error never
  // reads as up to date.
  if (r.Installed.empty() && r.Failed.empty() && r.NeedsUser.empty() && r.Error.empty()) {
    out += "Nothing to install: up to date.\n";
  }
  // Remaining is printed only when positive.
  if (r.Remaining > 0) out += fmt::format("{} update(s) still waiting.\n", r.Remaining);
  if (restart) out += "A restart is needed to finish installing updates.\n";
  return out;
}

}  // namespace merivane::patch
