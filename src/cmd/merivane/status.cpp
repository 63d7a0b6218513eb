/*
 * Renders the running agent's status as text and implements three subcommands that talk to it
 * through the local API: status, exit-node and login. Each command parses flags, sends a request
 * through apiRequest and decodes the JSON into a StatusView or a small local struct. It then
 * writes with out or reports through failure. statusText and exitNodeListing depend only on a
 * StatusView and a time, so they can be checked without an agent; alignColumns lays out the peer
 * table. login starts a sign-in with a POST, prints the returned link and polls /status until the
 * agent no longer reports a login URL.
 */
#include "cmd/merivane/status.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "agent/login.h"
#include "base/flags.h"
#include "base/record.h"
#include "base/text.h"
#include "cmd/merivane/localapi.h"
#include "patch/patch.h"

namespace merivane::cmd {

namespace {

using namespace std::chrono_literals;

// An empty v gives an empty string; the separator goes only between elements.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Whether a policy record (as the map carries it) says "enabled": true.
bool policyEnabled(const base::rec::Raw& policy) {
  // A non-object policy counts as not enabled; the first key equal to "enabled" ignoring case
  // decides, and a non-boolean value there counts as false.
  const auto* o = policy.value.if_object();
  if (!o) return false;
  for (const auto& kv : *o) {
    if (base::equalFold(kv.key(), "enabled")) return kv.value().is_bool() && kv.value().get_bool();
  }
  return false;
}

// Any other value, including empty, adds nothing after the public address.
std::string natNote(std::string_view nat) {
  if (nat == "easy") return " (easy NAT)";
  if (nat == "hard") return " (hard NAT: one port per destination)";
  return "";
}

}  // namespace

// Rounds to the nearest minute, with halves going away from zero. For example, 90s gives
// (90+30)/60 = 2, printed as "2m0s ago", and 29s gives "0s ago".
std::string ago(const base::Time& t, const base::Time& now) {
  if (t.isZero()) return "never";
  auto d = now.sub(t);
  int64_t ns = d.count();
  constexpr int64_t kMin = 60'000'000'000;
  int64_t half = kMin / 2;
  // Integer division truncates toward zero, so a negative span (t after now) is rounded on its
  // absolute value to keep the rounding symmetric.
  int64_t mins = ns >= 0 ? (ns + half) / kMin : -((-ns + half) / kMin);
  return base::formatDuration(std::chrono::minutes(mins)) + " ago";
}

// Widths come only from columns before the last, so the last cell is never padded and a long last
// cell widens nothing.
std::string alignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& r : rows) {
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      // Rows may differ in length; width grows to the longest row's cell count minus one.
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], r[i].size());
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      // Each cell but the last is padded to its column width plus two, e.g. a width of 7 and the
      // cell "db" get 7 spaces.
      if (i + 1 < r.size()) out.append(width[i] + 2 - r[i].size(), ' ');
    }
    out += '\n';
  }
  return out;
}

std::string statusText(const agent::StatusView& v, const base::Time& now) {
  std::string out;
  std::string addr = v.address;
  if (!v.address6.empty()) addr += "  " + v.address6;
  out += fmt::format("{}  {}{}  (network {}){}\n", addr, v.hostname, v.name.empty() ? "" : "  " + v.name, v.network,
                     v.user.empty() ? "" : "  user " + v.user);

  // "-" stands for no relay; the region is appended only when there is a relay.
  std::string relay = v.relay.empty() ? "-" : v.relay;
  if (!v.relay.empty() && !v.relay_region.empty()) relay += " in " + v.relay_region;
  out += fmt::format("public address: {}{}   relay: {} (up: {}{})   version: {}\n",
                     v.public_addr.empty() ? "-" : v.public_addr, natNote(v.nat), relay, v.relay_up,
                     v.relay_over_https ? ", over HTTPS: UDP is blocked here" : "", v.version);

  // The access states are checked in turn and only one line is printed; any other state with
  // reasons gives the warning, as with "active" plus "firewall off".
  if (v.access == "expired") {
    // The renewal path printed depends only on whether a user is set.
    out += v.user.empty()
               ? "ACCESS: this device's key EXPIRED: an administrator can renew it in the console (the device's page)\n"
               : "ACCESS: this device's sign-in EXPIRED: run `merivane login` to sign in again\n";
  } else if (v.access == "pending") {
    out += "ACCESS: waiting for an administrator to approve this device\n";
  } else if (v.access == "quarantined") {
    out += fmt::format("ACCESS: QUARANTINED until fixed: {} (run `merivane scan`)\n", join(v.access_reasons, "; "));
  } else if (!v.access_reasons.empty()) {
    out += fmt::format("WARNING: fix soon or this device will be quarantined: {}\n", join(v.access_reasons, "; "));
  }

  // Omitted when access is expired, since the ACCESS line already says so. The date is in local
  // time, and "soon" means less than seven days from now (a date already past included): an expiry
  // 4 days away prints the soon note.
  if (v.key_expiry && v.access != "expired") {
    std::tm tm = localTime(*v.key_expiry);
    bool soon = v.key_expiry->sub(now) < std::chrono::hours(24 * 7);
    out += fmt::format("sign-in expires: {:04}-{:02}-{:02}{}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       soon ? " — soon: run `merivane login` to sign in again" : "");
  }
  if (!v.forwarding.empty()) {
    // A copy, so "internet" can be reworded for display without touching the view.
    std::vector<std::string> f = v.forwarding;
    for (auto& x : f) {
      if (x == "internet") x = "the internet (exit node)";
    }
    out += fmt::format("forwarding for other devices: {}\n", join(f, ", "));
  }
  if (!v.exit_node.empty()) {
    // inUse is true when any peer has using_as_exit_node set; with no peers it stays false and the
    // "NOT in use" line is printed.
    bool inUse = false;
    if (v.peers) {
      for (const auto& p : *v.peers) inUse = inUse || p.using_as_exit_node;
    }
    out += inUse ? fmt::format("exit node: {} (internet traffic goes through it)\n", v.exit_node)
                 : fmt::format("exit node: {}, NOT in use right now (it isn't offered): internet traffic goes out "
                               "directly\n",
                               v.exit_node);
  }
  if (v.security_score) {
    out += fmt::format("security score: {}/100 (scanned {}) — run `merivane scan` for details\n", *v.security_score,
                       ago(v.last_scan, now));
  }
  {
    // The patch line comes from patch::PatchStatusLine; a patch record that fails to decode is
    // treated as no last run, not as an error.
    patch::StatusFacts pf;
    pf.policyShown = !v.patch_policy.value.is_null();
    if (!v.patch.value.is_null()) {
      patch::PatchReport rep;
      if (base::rec::fromValue(v.patch.value, rep)) pf.last = std::move(rep);
    }
    pf.restartPending = v.restart_pending;
    // An empty result means there is nothing to say, and no line is added.
    if (auto line = patch::PatchStatusLine(now, pf); !line.empty()) out += line + "\n";
  }
  if (!v.wazuh.empty()) out += "wazuh: " + v.wazuh + "\n";
  // Backup lines appear only when the backup policy is enabled, even if backup fields are present.
  if (policyEnabled(v.backup_policy)) {
    out += "last backup: " + ago(v.last_backup, now);
    if (!v.last_snapshot.empty()) out += " (" + v.last_snapshot + ")";
    if (!v.last_backup_error.empty()) out += "  ERROR: " + v.last_backup_error;
    out += "\n";
  }
  out += "\n";

  // The header row takes part in the width calculation, so with no peers the header alone prints
  // with two spaces between columns.
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ADDRESS", "NAME", "HOST", "OS", "PATH", "RTT", "HANDSHAKE", "RX", "TX"});
  if (v.peers) {
    for (const auto& p : *v.peers) {
      std::string host = p.hostname;
      if (!p.online) host += " (offline)";
      if (p.using_as_exit_node) {
        host += " [exit node in use]";
      } else if (p.exit_node) {
        host += " [exit node]";
      }
      if (!p.routes.empty()) host += " [via: " + join(p.routes, ",") + "]";
      // A direct path is followed by the peer's direct address; any other path value is shown as
      // it is.
      std::string path = p.path == "direct" ? "direct " + p.direct_addr : p.path;
      rows.push_back({p.address, p.name.empty() ? "-" : p.name, host, p.os, path, p.rtt.empty() ? "-" : p.rtt,
                      p.last_handshake.empty() ? "-" : p.last_handshake,
                      base::humanBytes(static_cast<int64_t>(p.rx_bytes)),
                      base::humanBytes(static_cast<int64_t>(p.tx_bytes))});
    }
  }
  out += alignColumns(rows);
  return out;
}

int cmdStatus(std::span<const std::string> args) {
  base::FlagSet fs("status");
  std::string api;
  bool json = false;
  fs.stringVar(&api, "api", std::string(kDefaultAPI), "agent status API address");
  fs.boolVar(&json, "json", false, "raw JSON");
  // A returned code ends the command with that exit code.
  if (auto code = parseCommandFlags(fs, args)) return *code;

  auto ans = apiRequest(api, "GET", "/status", false);
  // Any request error is reported as a possibly stopped agent, with the error appended.
  if (!ans) return failure(fmt::format("agent not running? {}", ans.error()));
  // The raw body is passed through without decoding, so --json works even for replies that
  // wouldn't decode into StatusView.
  if (json) {
    out(ans->body);
    return 0;
  }
  auto v = base::rec::fromJSON<agent::StatusView>(ans->body);
  if (!v) return failure(v.error().message());
  out(statusText(*v, base::Time::now()));
  return 0;
}

// ---- exit-node

std::string_view exitNodeHelp() {
  return "Send this device's internet traffic through another device of your network.\n"
         "\n"
         "  merivane exit-node              show the choice and the devices offering it\n"
         "  merivane exit-node use NAME     use NAME (computer name, name.merivane or address)\n"
         "  merivane exit-node off          go out directly again\n"
         "  merivane exit-node kill-switch on|off\n"
         "                                  on: while the exit node is unavailable, block internet\n"
         "                                  traffic instead of letting it go out directly (also\n"
         "                                  from the start, before the server is reached; not while\n"
         "                                  Merivane is stopped; IPv6 is always blocked while an exit\n"
         "                                  node is chosen; the computer's own DNS server still answers)\n"
         "\n"
         "The other device must offer it (merivane up --advertise-exit-node) and an administrator\n"
         "must approve it. Merivane's own connections and this computer's local network don't\n"
         "go through the exit node.\n";
}

std::string exitNodeListing(const agent::StatusView& v) {
  std::string out;
  out += v.exit_node.empty() ? "No exit node: internet traffic goes out directly.\n"
                             : fmt::format("Chosen exit node: {}\n", v.exit_node);
  if (v.kill_switch) out += "Kill switch: on (internet traffic is blocked while the exit node is unavailable)\n";
  if (v.internet_blocked) out += "Internet traffic is blocked right now: the exit node is unavailable.\n";
  bool listed = false;
  if (v.peers) {
    for (const auto& p : *v.peers) {
      if (!p.exit_node) continue;
      if (!listed) out += "\nDevices offering to be an exit node:\n";
      listed = true;
      std::string state = p.online ? "online" : "offline";
      if (p.using_as_exit_node) state += ", in use";
      out += fmt::format("  {:<20} {:<28} {}\n", p.hostname, p.name.empty() ? p.address : p.name, state);
    }
  }
  out += listed ? "\nUse one with: merivane exit-node use NAME\n"
                : "\nNo device offers to be an exit node (or you aren't allowed to use one).\n";
  return out;
}

// This command parses flags itself so that help and flag errors print the exit-node help text, all
// of it to the error stream.
int cmdExitNode(std::span<const std::string> args) {
  base::FlagSet fs("exit-node");
  std::string api;
  fs.stringVar(&api, "api", std::string(kDefaultAPI), "agent status API address");
  std::string text;
  switch (fs.parse(args, text)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      errOut(exitNodeHelp());
      return 0;
    case base::FlagSet::Outcome::kError:
      errOut(fs.error() + "\n");
      errOut(exitNodeHelp());
      return 2;
  }
  // The words after the flags choose the action; none means list.
  const std::vector<std::string>& words = fs.args();
  auto help = [] {
    errOut(exitNodeHelp());
    return 2;
  };
  // Each change is a POST to /exit-node with a JSON body; only status 200 counts as done,
  // otherwise the trimmed body is the failure message.
  auto post = [&](const std::string& body, const std::string& done) {
    auto ans = apiRequest(api, "POST", "/exit-node", true, body);
    if (!ans) return failure(fmt::format("agent not running? {}", ans.error()));
    if (ans->status != 200) return failure(base::trimSpace(ans->body));
    out(done);
    return 0;
  };

  std::string word = words.empty() ? "list" : words[0];
  if (word == "list") {
    auto ans = apiRequest(api, "GET", "/status", false);
    if (!ans) return failure(fmt::format("agent not running? {}", ans.error()));
    auto v = base::rec::fromJSON<agent::StatusView>(ans->body);
    if (!v) return failure(v.error().message());
    out(exitNodeListing(*v));
    return 0;
  }
  if (word == "use") {
    // A missing or empty NAME prints the help and exits with 2.
    if (words.size() < 2 || words[1].empty()) return help();
    // Built with boost::json so that the name is escaped inside the body.
    boost::json::object o;
    o["node"] = words[1];
    return post(boost::json::serialize(o), fmt::format("Internet traffic now goes through {}.\n", words[1]));
  }
  // "none" is accepted like "off"; both send an empty node.
  if (word == "off" || word == "none") {
    return post(R"({"node":""})", "Internet traffic goes out directly again.\n");
  }
  // kill-switch needs exactly "on" or "off" as its next word; anything else falls through to the
  // help.
  if (word == "kill-switch" && words.size() >= 2 && (words[1] == "on" || words[1] == "off")) {
    bool on = words[1] == "on";
    return post(on ? R"({"kill_switch":true})" : R"({"kill_switch":false})",
                on ? "Kill switch on: while the exit node is unavailable, internet traffic is blocked.\n"
                   : "Kill switch off: while the exit node is unavailable, internet traffic goes out directly.\n");
  }
  return help();
}

// ---- login

int cmdLogin(std::span<const std::string> args, const LoginWaits& waits) {
  base::FlagSet fs("login");
  std::string api;
  bool noBrowser = false;
  fs.stringVar(&api, "api", std::string(kDefaultAPI), "agent status API address");
  fs.boolVar(&noBrowser, "no-browser", false, "print the link instead of opening it");
  if (auto code = parseCommandFlags(fs, args)) return *code;

  // The POST starts a sign-in, and the agent answers with the URL to open.
  auto ans = apiRequest(api, "POST", "/login", true);
  if (!ans) return failure(fmt::format("Merivane isn't running? {}", ans.error()));
  if (ans->status != 200) return failure(base::trimSpace(ans->body));
  struct urlAnswer {
    std::string url;
    static constexpr auto fields() { return std::make_tuple(base::rec::field("url", &urlAnswer::url)); }
  };
  auto u = base::rec::fromJSON<urlAnswer>(ans->body);
  if (!u) return failure(u.error().message());
  out(fmt::format("Sign in with your organization account:\n\n    {}\n\n", u->url));
  // The link is printed first, whether or not a browser is opened.
  if (!noBrowser) agent::OpenURL(u->url);

  struct loginState {
    std::string login_url;
    std::string access;
    static constexpr auto fields() {
      using namespace base::rec;
      return std::make_tuple(field("login_url", &loginState::login_url), field("access", &loginState::access));
    }
  };
  // Polls every waits.poll until waits.limit; a failed request, a non-200 status or an undecodable
  // body is simply retried on the next round.
  const auto end = std::chrono::steady_clock::now() + waits.limit;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(waits.poll);
    auto st = apiRequest(api, "GET", "/status", false);
    if (!st || st->status != 200) continue;
    auto s = base::rec::fromJSON<loginState>(st->body);
    // An empty login_url means the agent is no longer waiting on this sign-in.
    if (!s || !s->login_url.empty()) continue;
    // The renewal has ended; a map that still says expired is about to
    // change.
    if (s->access == "expired") std::this_thread::sleep_for(waits.poll);
    out("Signed in. This device is connected again.\n");
    return 0;
  }
  return failure("the sign-in wasn't finished in time; run `merivane login` again");
}

}  // namespace merivane::cmd
