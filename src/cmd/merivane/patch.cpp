/*
 * Runs the patch command's two sub-commands against the agent's local HTTP API. The sub-command is
 * checked first, then --api and --only are parsed. "now" posts a JSON body to /patch/run and
 * prints the report that comes back. "status" gets /status, decodes just the fields listed in
 * statusPart, and prints the policy line, any planned restart and the last report. A failed
 * request, a non-200 answer or an undecodable body goes to err through fatal with exit 1; usage
 * and flag errors give 2.
 */
#include "cmd/merivane/patch.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/flags.h"
#include "base/record.h"
#include "base/text.h"
#include "http/client.h"
#include "patch/patch.h"

namespace merivane::cmd {
namespace {

using namespace std::chrono_literals;

// What the patch command reads of the agent's status.
struct statusPart {
  // Stays empty when the status JSON has no "patch" key, as with "{}"; cmdPatch then prints "No
  // patch run yet." and stops.
  std::optional<patch::PatchReport> patch;
  std::optional<proto::PatchPolicy> patch_policy;
  bool restart_pending = false;
  std::optional<base::Time> restart_at;
  static constexpr std::string_view kName = "Status";
  // Maps JSON keys to members for base::rec decoding, so a missing key leaves the member at its
  // default above.
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("patch", &statusPart::patch), field("patch_policy", &statusPart::patch_policy),
                           field("restart_pending", &statusPart::restart_pending),
                           field("restart_at", &statusPart::restart_at));
  }
};

// Request body for POST /patch/run; with only set to "defender" it encodes as {"only":"defender"},
// and an empty only is still sent.
struct runBody {
  std::string only;
  static constexpr std::string_view kName = "PatchRun";
  static constexpr auto fields() { return std::make_tuple(base::rec::field("only", &runBody::only)); }
};

// Flushes after every write, so lines on out and err appear in the order they were written.
void put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

int fatal(std::FILE* err, const std::string& line) {
  put(err, line + "\n");
  return 1;
}

}  // namespace

int cmdPatch(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  // The sub-command is checked before any flag, so "later --api x" gives the usage text and 2
  // without parsing flags.
  if (args.empty() || (args[0] != "now" && args[0] != "status")) {
    put(err, kPatchUsage);
    return 2;
  }
  std::string api, only;
  base::FlagSet fs("patch " + args[0]);
  fs.stringVar(&api, "api", "127.0.0.1:41112", "agent status API");
  fs.stringVar(&only, "only", "", "install only updates whose name contains this text");
  std::string flagText;
  // --help prints the flag text and succeeds with 0; a bad flag prints the same kind of text and
  // gives 2, as the usage case does.
  switch (fs.parse(args.subspan(1), flagText)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      put(err, flagText);
      return 0;
    case base::FlagSet::Outcome::kError:
      put(err, flagText);
      return 2;
  }
  // Looked up once and used for every time printed by either sub-command.
  patch::Zone zone = patch::localZone();

  if (args[0] == "now") {
    // Printed before the request because the POST does not return until the agent has finished the
    // run.
    put(out, "Installing updates (this can take a while)...\n");
    http::ClientOptions o;
    // The call waits for the whole run, hence hours here against the 5 s used for the status read
    // below.
    o.timeout = 3h;
    http::Client c(o);
    http::Request req;
    req.method = "POST";
    req.url = "http://" + api + "/patch/run";
    req.header.set("X-Merivane", "1");
    req.header.set("Content-Type", "application/json");
    req.body = base::rec::toJSON(runBody{only});
    auto resp = c.send(req, base::Context::background());
    // A transport failure, such as a refused connection, gets the "is Merivane running?" hint; an
    // HTTP error answer does not.
    if (!resp) return fatal(err, fmt::format("patch: {} (is Merivane running?)", resp.error().message()));
    // The agent's body is the message: a 409 with "a patch run is already running\n" prints
    // "patch: a patch run is already running".
    if (resp->status != 200) return fatal(err, fmt::format("patch: {}", base::trimSpace(resp->body)));
    auto rep = base::rec::fromJSON<patch::PatchReport>(resp->body);
    if (!rep) return fatal(err, fmt::format("patch: {}", rep.error().message()));
    // Here the restart flag comes from the returned report itself; the status branch uses the
    // top-level flag instead.
    put(out, patch::printReport(*rep, rep->RestartPending, zone));
    return 0;
  }

  http::ClientOptions o;
  o.timeout = 5s;
  http::Client c(o);
  auto resp = c.get("http://" + api + "/status", base::Context::background());
  if (!resp) return fatal(err, fmt::format("patch: {} (is Merivane running?)", resp.error().message()));
  if (resp->status != 200) return fatal(err, fmt::format("patch: {}", base::trimSpace(resp->body)));
  auto st = base::rec::fromJSON<statusPart>(resp->body);
  if (!st) return fatal(err, fmt::format("patch: {}", st.error().message()));
  // A missing policy and a disabled one both print the "off" line.
  if (st->patch_policy && st->patch_policy->enabled) {
    // With scope "security", start "02:00" and hours 3 this prints "security updates, window 02:00
    // for 3 h.".
    put(out, fmt::format("Automatic patching is on: {} updates, window {} for {} h.\n", st->patch_policy->scope,
                         st->patch_policy->window.start, st->patch_policy->window.hours));
  } else {
    put(out, "Automatic patching is off for this organization (an administrator turns it on in the console's Setup page).\n");
  }
  if (!st->patch) {
    put(out, "No patch run yet.\n");
    return 0;
  }
  // The planned restart is printed before the report, in the local zone.
  if (st->restart_at) put(out, fmt::format("Restart planned for {}.\n", patch::shortTime(*st->restart_at, zone)));
  // Passes the top-level restart_pending, not the report's own: a report with false under a
  // top-level true still prints the restart line.
  put(out, patch::printReport(*st->patch, st->restart_pending, zone));
  return 0;
}

}  // namespace merivane::cmd
