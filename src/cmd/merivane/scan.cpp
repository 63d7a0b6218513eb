/*
 * Implements the scan subcommand. cmdScan parses its flags and then takes one of two paths. It can
 * ask the running agent over HTTP to scan and report. Otherwise it runs posture::Scan here and
 * passes the report to one of three outputs: indented JSON, the text from printScanReport, or the
 * interactive applyFixes flow. printScanReport and applyFixes only read the Report; applyFixes
 * gets its fix runner as a function, so the prompting does not depend on how commands are run. All
 * writes go through put, and answers are read one line at a time with readLine.
 */
#include "cmd/merivane/scan.h"

#include <fmt/format.h>

#include <cctype>

#include "base/context.h"
#include "base/flags.h"
#include "base/record.h"
#include "base/text.h"
#include "http/client.h"
#include "platform/command.h"

namespace merivane::cmd {
namespace {

using namespace std::chrono_literals;

// Flushes after every write so a prompt without a trailing newline shows on the terminal before
// readLine blocks waiting for input.
void put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Upper-cases byte by byte; the cast to unsigned char keeps toupper's argument in its valid range
// for bytes with the high bit set.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// One line from in without its line end; nullopt at the end of input.
std::optional<std::string> readLine(std::FILE* in) {
  std::string line;
  int c;
  // any tells an empty line (a lone newline, returned as "") apart from end of input; a last line
  // with no newline is still returned.
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  return line;
}

}  // namespace

std::string printScanReport(const posture::Report& r, bool all) {
  // Only failed findings are counted; each comparison adds 1 or 0, so a severity outside the four
  // known ones is counted in none of them.
  int crit = 0, high = 0, med = 0, low = 0;
  for (const auto& f : r.Findings) {
    if (f.Status != posture::kFail) continue;
    crit += f.Severity == posture::kCritical;
    high += f.Severity == posture::kHigh;
    med += f.Severity == posture::kMedium;
    low += f.Severity == posture::kLow;
  }
  std::string s = fmt::format("\n{} · {} {}\nSecurity score: {}/100   ({} critical, {} high, {} medium, {} low)\n",
                              r.Hostname, r.OSName, r.OSVersion, r.Score, crit, high, med, low);
  for (const auto& n : r.Notes) s += "note: " + n + "\n";
  // i numbers the failed findings from 1 in report order, not by severity; left at 0 it means
  // nothing failed and selects the "No problems found." line.
  int i = 0;
  for (const auto& f : r.Findings) {
    if (f.Status != posture::kFail) continue;
    s += fmt::format("\n{}. [{}] {}  (id: {})\n", ++i, upper(f.Severity), f.Title, f.ID);
    if (!f.Detail.empty()) s += fmt::format("   Problem: {}\n", f.Detail);
    if (!f.Remediation.empty()) s += fmt::format("   Fix:     {}\n", f.Remediation);
    // Command lines appear only for findings with a FixCommand, which are exactly the ones
    // applyFixes will accept for that ID.
    if (!f.FixCommand.empty()) {
      if (f.NeedsAdmin) s += "   (needs an administrator terminal)\n";
      s += fmt::format("   Command: {}\n   or run:  merivane scan --fix {}\n", f.FixCommand, f.ID);
    }
  }
  if (i == 0) s += "\nNo problems found.\n";
  // With all, passed findings get a check mark and unknown ones a question mark; failed ones were
  // already listed above.
  if (all) {
    s += "\nPassed:\n";
    for (const auto& f : r.Findings) {
      if (f.Status == posture::kPass) s += fmt::format("   ✓ {}  {}\n", f.Title, f.Detail);
      if (f.Status == posture::kUnknown) s += fmt::format("   ? {}  {}\n", f.Title, f.Detail);
    }
  }
  return s + "\n";
}

void applyFixes(const posture::Report& r, std::string_view id, bool yes, std::FILE* in, std::FILE* out,
                const std::function<posture::FixResult(const posture::Finding&)>& runFix) {
  // Pointers into r.Findings in report order; they stay valid because r is const and outlives the
  // loop.
  std::vector<const posture::Finding*> todo;
  for (const auto& f : r.Findings) {
    // id "all" selects every failed finding with a FixCommand; any other id is matched ignoring
    // case, so "DISK-ENCRYPTION" finds "disk-encryption".
    if (f.Status == posture::kFail && !f.FixCommand.empty() && (id == "all" || base::equalFold(f.ID, id))) {
      todo.push_back(&f);
    }
  }
  // With nothing to run, a failed finding of that ID still gets its manual remediation shown;
  // "all", or an ID matching no failed finding, only gets the "Nothing to fix" line.
  if (todo.empty()) {
    for (const auto& f : r.Findings) {
      if (f.Status == posture::kFail && base::equalFold(f.ID, id)) {
        put(out, fmt::format("{} has no automatic fix. What to do:\n  {}\n", base::quote(f.Title), f.Remediation));
        return;
      }
    }
    put(out, fmt::format("Nothing to fix for {}.\n", base::quote(id)));
    return;
  }
  for (const auto* f : todo) {
    put(out, fmt::format("\n[{}] {}\n  {}\n  Will run: {}\n", upper(f->Severity), f->Title, f->Remediation,
                         f->FixCommand));
    // An admin-only fix is shown but not run when the scan wasn't elevated, and no question is
    // asked for it.
    if (f->NeedsAdmin && !r.Elevated) {
      put(out,
          "  Needs administrator rights: re-run from an elevated terminal (Windows) or with sudo-capable account.\n");
      continue;
    }
    // Without yes, only "y" or "yes" after trimming and lower-casing runs the fix: " Y " runs it,
    // while "n", an empty line or end of input skips it.
    if (!yes) {
      put(out, "  Apply this fix? [y/N] ");
      auto line = readLine(in);
      std::string a = line ? base::toLower(base::trimSpace(*line)) : "";
      if (a != "y" && a != "yes") {
        put(out, "  skipped\n");
        continue;
      }
    }
    // Output is trimmed and each line indented by two spaces; an error replaces "done" with FAILED
    // and its message.
    auto res = runFix(*f);
    std::string_view output = base::trimSpace(res.output);
    if (!output.empty()) {
      for (const auto& l : base::split(output, '\n')) put(out, "  " + l + "\n");
    }
    put(out, res.err ? fmt::format("  FAILED: {}\n", res.err->message()) : std::string("  done\n"));
  }
  put(out, "\nRun `merivane scan` again to verify.\n");
}

int cmdScan(std::span<const std::string> args, std::FILE* in, std::FILE* out, std::FILE* err) {
  bool json = false, yes = false, all = false, report = false;
  std::string fix, api;
  base::FlagSet fs("scan");
  fs.boolVar(&json, "json", false, "print the full report as JSON");
  fs.stringVar(&fix, "fix", "", "apply the fix for a finding ID (or \"all\" for every automatable fix)");
  fs.boolVar(&yes, "yes", false, "don't ask for confirmation before fixing");
  fs.boolVar(&all, "all", false, "also show checks that passed");
  fs.boolVar(&report, "report", false, "ask the running agent to scan and report to the organization now");
  fs.stringVar(&api, "api", "127.0.0.1:41112", "agent status API (for --report)");
  std::string flagText;
  switch (fs.parse(args, flagText)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      put(err, flagText);
      return 0;
    case base::FlagSet::Outcome::kError:
      put(err, flagText);
      return 2;
  }
  // --report skips the local scan entirely: it POSTs to the agent's /scan/run with a two-hour
  // timeout, treats only status 200 as success and otherwise prints the trimmed body.
  if (report) {
    http::ClientOptions o;
    o.timeout = 2h;
    http::Client c(o);
    http::Request req;
    req.method = "POST";
    req.url = "http://" + api + "/scan/run";
    req.header.set("X-Merivane", "1");
    auto resp = c.send(req, base::Context::background());
    if (!resp) {
      put(err, fmt::format("report: {}\n", resp.error().message()));
      return 1;
    }
    if (resp->status != 200) {
      put(err, fmt::format("report: {}\n", base::trimSpace(resp->body)));
      return 1;
    }
    put(out, "Scan reported to your organization.\n");
    return 0;
  }
  // Goes to err so that out carries only the report or the JSON.
  put(err, "Scanning this device (read-only; Windows Update checks can take a minute)...\n");
  base::Context ctx = base::Context::background();
  auto rep = posture::Scan(ctx);
  if (!rep) {
    put(err, fmt::format("scan: {}\n", rep.error().message()));
    return 1;
  }
  // --json is checked before --fix, so giving both prints the JSON and applies nothing.
  if (json) {
    put(out, base::rec::toJSONIndent(*rep) + "\n");
  } else if (!fix.empty()) {
    // Every fix runs with the same ctx that the scan used.
    auto runner = platform::systemRunner();
    applyFixes(*rep, fix, yes, in, out, [&](const posture::Finding& f) { return posture::RunFix(ctx, *runner, f); });
  } else {
    put(out, printScanReport(*rep, all));
  }
  return 0;
}

}  // namespace merivane::cmd
