/*
 * Defines the table of admin subcommands and builds the help text from it. buildTable runs once,
 * on the first call of commands(). Each entry pairs a name and help group with an HTTP method, a
 * path template with placeholders, the flags it requires, the JSON body members filled from flags,
 * and how the answer is printed; a few entries name a special handler instead. findCommand
 * searches that table by name. usageText walks the groups in enum order and lists each command's
 * flags, from commandLine and flagUsage, with its remark in a fixed column.
 */
#include "admin/commands.h"

#include <fmt/format.h>

#include "admin/flags.h"
#include "base/text.h"

namespace merivane::admin {
namespace {

using G = Group;
using P = Printer;
using S = Special;

// The shared one-line answer template of scan-device, backup-device and restore-to-device. Its
// {id} is the same name those commands require as a flag.
constexpr std::string_view kQueued =
    "Queued {.kind} task {.id} for {id}; the device runs it within a few seconds of its next check-in.";

// Builds the whole command list. Its order is the order in which findCommand searches and in which
// usageText lists the commands of each group.
std::vector<Command> buildTable() {
  // The body of add-admin, set-password and ldap-test: the username and password members, each
  // filled from the flag of the same name.
  const std::vector<BodyField> userPass = {{"username", "username"}, {"password", "password"}};
  // An empty body, written out for entries that must still give later positional members such as
  // the printer.
  const std::vector<BodyField> none;
  // A body member "kind" that has no flag, uses Conv::kConst and Omit::kNever, and holds the given
  // word in its last slot. For example, task("backup") carries "backup" there.
  auto task = [](std::string_view kind) { return BodyField{"kind", "", Conv::kConst, Omit::kNever, kind}; };
  // Device actions share one route whose last segment is the {command} placeholder rather than a
  // fixed word. Only --id is required, and the answer prints as one line.
  auto device = [&](std::string_view name, std::string_view remark) {
    return Command{name, G::kDevices, remark, "POST", "/api/v1/devices/{id}/{command}", {"id"}, none,
                   P::kLine, "{id}: {command}"};
  };
  // Rollout steps share one route under /api/v1/rollouts/{rollout}/ and need only --rollout. The
  // remaining Command members keep their defaults.
  auto rolloutStep = [&](std::string_view name, std::string_view remark) {
    return Command{name, G::kHotfixes, remark, "POST", "/api/v1/rollouts/{rollout}/{command}", {"rollout"}};
  };
  // Members common to share-create and share-update. grants come from --grant and are dropped when
  // that flag is not given. quota_bytes comes from --quota-gb through Conv::kGiBBytes and is
  // dropped when negative. description is dropped when not given.
  const std::vector<BodyField> shareBody = {
      {"grants", "grant", Conv::kGrants, Omit::kNotGiven},
      {"quota_bytes", "quota-gb", Conv::kGiBBytes, Omit::kNegative},
      {"description", "description", Conv::kFlag, Omit::kNotGiven},
  };
  // Puts the name member in front with the given omission rule. share-create passes kNever, so
  // name is always in the body. share-update passes kEmpty, so an empty --name leaves name out of
  // the PATCH.
  auto withName = [&](Omit o) {
    std::vector<BodyField> b{{"name", "name", Conv::kFlag, o}};
    b.insert(b.end(), shareBody.begin(), shareBody.end());
    return b;
  };
  // Short aliases for the settings entries below. There, text flags marked E are left out when
  // empty, so unset fields are not sent as empty strings.
  constexpr Omit E = Omit::kEmpty;
  constexpr Conv F = Conv::kFlag;

  // Entries are positional: name, group, remark, method, path, required flags, body, printer, line
  // template, table columns, extra option flags, special handler, and query flag. Trailing members
  // that are left out take their defaults. For example, rollouts lists network as an option that
  // fills its "?network=" path, and backups names device as its query flag.
  return {
      // Sign in
      {"login", G::kSignIn, "sign in: server administrator, or organization admin with --org", "POST",
       "/api/v1/operator/login", {"coord"}, none, P::kPretty, {}, {}, {"username", "password", "org"}, S::kLogin},
      {"logout", G::kSignIn, "sign out and forget the session", "POST", "/api/v1/operator/logout", {}, none,
       P::kPretty, {}, {}, {}, S::kLogout},

      // Server administrators
      {"admins", G::kServerAdmins, "list server administrators", "GET", "/api/v1/operators"},
      {"add-admin", G::kServerAdmins, "add a server administrator (asks for the password)", "PUT",
       "/api/v1/operators", {"username"}, userPass, P::kPretty, {}, {}, {}, S::kPassword},
      {"set-password", G::kServerAdmins, "change a password (default: your own)", "PUT", "/api/v1/operators", {},
       userPass, P::kPretty, {}, {}, {}, S::kPassword},
      {"remove-admin", G::kServerAdmins, "remove a server administrator", "DELETE",
       "/api/v1/operators/{username}", {"username"}, none, P::kLine, "removed {username}"},

      // Organizations & devices
      {"create-network", G::kOrgs, "create an organization's network", "POST", "/api/v1/networks", {"name"},
       {{"name", "name"}, {"cidr", "cidr"}}},
      {"create-key", G::kOrgs, "make an enrollment key", "POST", "/api/v1/networks/{network}/keys", {"network"},
       {{"reusable", "reusable"}, {"ttl_hours", "ttl-hours"}}},
      {"list", G::kOrgs, "list networks", "GET", "/api/v1/networks"},
      {"devices", G::kOrgs, "list a network's devices", "GET", "/api/v1/networks/{network}/devices", {"network"},
       none, P::kTable, {},
       {{"ID", "device_id"}, {"HOST", "hostname"}, {"USER", "user"}, {"KIND", "kind"}, {"STATUS", "status"},
        {"VERSION", "version"}, {"SCORE", "posture_score"}, {"ADDRESS", "address"}}},
      {"remove-device", G::kOrgs, "remove a device", "DELETE", "/api/v1/devices/{id}", {"id"}, none, P::kLine,
       "removed"},
      {"invite", G::kOrgs, "invite a user with a one-time enrollment key", "POST",
       "/api/v1/networks/{network}/invites", {"network", "email"},
       {{"email", "email"}, {"name", "name"}, {"role", "role"}}, P::kLine,
       "Invited {.user}. One-time enrollment key (7 days, pre-approved):\n  {.key}\n\nOn their computer:\n"
       "  merivane up --coord {coord} --authkey {.key}"},
      {"settings", G::kOrgs, "show a network's settings", "GET", "/api/v1/networks/{network}/settings", {"network"}},

      // Identity: SSO, Active Directory, provisioning
      {"set-oidc", G::kIdentity, "single sign-on with an OIDC provider", "PATCH",
       "/api/v1/networks/{network}/settings", {"network"},
       {{"oidc.enabled", "enabled"}, {"oidc.issuer", "issuer", F, E}, {"oidc.client_id", "client-id", F, E},
        {"oidc.client_secret", "client-secret", F, E}, {"oidc.allowed_domains", "domains", F, E},
        {"oidc.groups_claim", "groups-claim", F, E}, {"oidc.display_name", "name", F, E}}},
      {"set-ldap", G::kIdentity, "sign-in and directory sync with LDAP / Active Directory", "PATCH",
       "/api/v1/networks/{network}/settings", {"network"},
       {{"ldap.enabled", "enabled"}, {"ldap.sync_minutes", "sync-minutes"}, {"ldap.start_tls", "start-tls"},
        {"ldap.insecure_skip_verify", "insecure-skip-verify"}, {"ldap.url", "url", F, E},
        {"ldap.bind_dn", "bind-dn", F, E}, {"ldap.bind_password", "bind-password", F, E},
        {"ldap.base_dn", "base-dn", F, E}, {"ldap.required_group", "required-group", F, E},
        {"ldap.user_filter", "user-filter", F, E}}},
      {"ldap-test", G::kIdentity, "test the LDAP settings (and a user's sign-in)", "POST",
       "/api/v1/networks/{network}/ldap-test", {"network"}, userPass},
      {"ldap-sync", G::kIdentity, "sync users and groups from the directory now", "POST",
       "/api/v1/networks/{network}/ldap-sync", {"network"}},
      {"scim-token", G::kIdentity, "make a SCIM provisioning token", "POST",
       "/api/v1/networks/{network}/scim-token", {"network"}, none, P::kLine,
       "SCIM endpoint (Tenant URL): {.scim_url}\nSecret token:               {.token}\n\n"
       "Paste both into your identity provider's provisioning settings. The token is shown only once."},
      {"set-admin-groups", G::kIdentity, "groups whose members are organization admins", "PATCH",
       "/api/v1/networks/{network}/settings", {"network"}, {{"admin_groups", "groups"}}},
      {"set-jit", G::kIdentity, "create users at their first sign-in", "PATCH",
       "/api/v1/networks/{network}/settings", {"network"}, {{"jit_provisioning", "enabled"}}},
      {"users", G::kIdentity, "list users", "GET", "/api/v1/networks/{network}/users", {"network"}, none,
       P::kTable, {},
       {{"ID", "id"}, {"USER", "user_name"}, {"NAME", "display_name"}, {"SOURCE", "source"}, {"ROLE", "role"},
        {"ACTIVE", "active"}}},
      {"deactivate-user", G::kIdentity, "deactivate a user (or --activate)", "PATCH",
       "/api/v1/networks/{network}/users/{id}", {"network", "id"}, {{"active", "activate"}}},
      {"delete-user", G::kIdentity, "delete a user and their devices", "DELETE",
       "/api/v1/networks/{network}/users/{id}", {"network", "id"}, none, P::kLine,
       "deleted (the user's devices were removed)"},

      // Policies
      {"set-backup", G::kPolicies, "backup policy", "PATCH", "/api/v1/networks/{network}/settings", {"network"},
       {{"backup.enabled", "enabled"}, {"backup.interval_hours", "interval-hours"}, {"backup.keep_last", "keep"},
        {"backup.max_file_mb", "max-file-mb"}, {"backup.paths", "paths", F, Omit::kNotGiven},
        {"backup.exclude", "exclude", F, Omit::kNotGiven}}},
      {"set-scan", G::kPolicies, "security scan policy", "PATCH", "/api/v1/networks/{network}/settings",
       {"network"}, {{"scan.enabled", "enabled"}, {"scan.interval_hours", "interval-hours"}}},
      {"set-approval", G::kPolicies, "new devices wait for an admin's approval", "PATCH",
       "/api/v1/networks/{network}/settings", {"network"}, {{"require_approval", "enabled"}}},
      {"set-quarantine", G::kPolicies, "quarantine non-compliant devices", "PATCH",
       "/api/v1/networks/{network}/settings", {"network"},
       {{"quarantine.severity", "severity", Conv::kOffEmpty}, {"quarantine.grace_hours", "grace-hours"}}},

      // Devices
      device("approve", "let a waiting device join"),
      device("reject", "refuse a waiting device"),
      device("block", "cut a device off"),
      device("unblock", "let a blocked device back in"),
      device("exempt", "exempt a device from quarantine"),
      device("unexempt", "end a device's quarantine exemption"),
      {"approve-routes", G::kDevices, "let a device carry its subnet routes or be an exit node", "POST",
       "/api/v1/devices/{id}/routes", {"id"}, {{"routes", "routes"}, {"exit_node", "exit-node"}}},
      {"tag", G::kDevices, "set a device's tags", "PUT", "/api/v1/devices/{id}/tags", {"id"}, {{"tags", "tags"}},
       P::kLine, "{id}: tags {tags}"},
      {"scan-device", G::kDevices, "scan a device now", "POST", "/api/v1/devices/{id}/tasks", {"id"},
       {task("scan")}, P::kLine, kQueued},
      {"backup-device", G::kDevices, "back a device up now", "POST", "/api/v1/devices/{id}/tasks", {"id"},
       {task("backup")}, P::kLine, kQueued},
      {"restore-to-device", G::kDevices, "restore a snapshot on a device", "POST", "/api/v1/devices/{id}/tasks",
       {"id", "snapshot"},
       {task("restore"), {"snapshot", "snapshot"}, {"filter", "filter"},
        {"target", "in-place", Conv::kIfOn, Omit::kNever, "original"}},
       P::kLine, kQueued},
      {"tasks", G::kDevices, "a device's tasks", "GET", "/api/v1/devices/{id}/tasks", {"id"}, none, P::kRows,
       "{.requested}  {.kind:-8} {.state:-9} {.requested_by}  {.detail}"},

      // Servers
      {"cluster", G::kServers, "coordination servers of the cluster", "GET", "/api/v1/cluster"},

      // Storage cluster
      {"storage", G::kStorage, "storage servers and their state", "GET", "/api/v1/storage"},
      {"storage-join-key", G::kStorage, "key for a new storage server to join", "POST",
       "/api/v1/storage/join-keys", {}, {{"ttl_hours", "ttl-hours"}, {"reusable", "reusable"}}, P::kJoinKey},
      {"storage-settings", G::kStorage, "erasure coding of new data", "PUT", "/api/v1/storage/settings", {},
       {{"data_shards", "data"}, {"parity_shards", "parity"}}},
      {"storage-node", G::kStorage, "drain, activate or remove a storage server", "POST",
       "/api/v1/storage/nodes/{id}/{action}", {"id", "action"}, none, P::kLine, "{id}: {action}"},
      {"storage-repair", G::kStorage, "restore lost redundancy now", "POST", "/api/v1/storage/repair"},
      {"storage-backups", G::kStorage, "keep device backups in the storage cluster", "PUT",
       "/api/v1/storage/backups", {}, {{"enabled", "enabled"}}},

      // Shared folders
      {"shares", G::kShares, "list shared folders", "GET", "/api/v1/networks/{network}/shares", {"network"}},
      {"share-create", G::kShares, "create a shared folder", "POST", "/api/v1/networks/{network}/shares",
       {"network", "name"}, withName(Omit::kNever)},
      {"share-update", G::kShares, "rename a shared folder, change its grants or quota", "PATCH",
       "/api/v1/networks/{network}/shares/{share}", {"network", "share"}, withName(Omit::kEmpty)},
      {"share-delete", G::kShares, "delete a shared folder and its files", "DELETE",
       "/api/v1/networks/{network}/shares/{share}", {"network", "share"}, none, P::kLine,
       "deleted share {share} and its files"},

      // Access rules
      {"acl", G::kAccess, "show the access rules", "GET", "/api/v1/networks/{network}/acl", {"network"}},
      {"acl-allow", G::kAccess, "add an access rule", "POST", "/api/v1/networks/{network}/acl/rules",
       {"network", "src", "dst"}, {{"name", "name"}, {"src", "src"}, {"dst", "dst"}, {"ports", "ports"}}},
      {"acl-remove", G::kAccess, "remove an access rule", "PUT", "/api/v1/networks/{network}/acl",
       {"network", "rule"}, none, P::kPretty, {}, {}, {}, S::kAclEdit},
      {"acl-mode", G::kAccess, "rules (default deny) or open", "PUT", "/api/v1/networks/{network}/acl",
       {"network", "mode"}, none, P::kPretty, {}, {}, {}, S::kAclEdit},

      // Hotfixes
      {"set-update-key", G::kHotfixes, "the public key releases must be signed with", "PUT", "/api/v1/updates/key",
       {"public-key"}, {{"public_key", "public-key"}}},
      {"upload-release", G::kHotfixes, "upload a signed release package", "POST", "/api/v1/releases", {"file"},
       none, P::kPretty, {}, {}, {}, S::kUpload},
      {"releases", G::kHotfixes, "list releases", "GET", "/api/v1/releases", {}, none, P::kRows,
       "{.component:-16} {.version:-10} {.os}/{.arch}  key {.key_id}  {.notes}"},
      {"rollout", G::kHotfixes, "roll a release out in stages", "POST", "/api/v1/rollouts", {"version"},
       {{"network", "network"}, {"component", "component"}, {"version", "version"}, {"target", "to"},
        {"stages", "stages", Conv::kInts}, {"stage_hours", "stage-hours"}, {"auto_advance", "auto"},
        {"devices", "devices"}}},
      {"rollouts", G::kHotfixes, "rollouts and their results", "GET", "/api/v1/rollouts?network={network}", {},
       none, P::kRollouts, {}, {}, {"network"}},
      rolloutStep("pause", "pause a rollout"),
      rolloutStep("resume", "resume a paused rollout"),
      rolloutStep("advance", "go on to the next stage now"),
      rolloutStep("revert", "put the previous version back"),
      rolloutStep("cancel", "stop a rollout"),

      // Security & recovery
      {"posture", G::kSecurity, "devices by security score, with failing checks", "GET",
       "/api/v1/networks/{network}/posture", {"network"}, none, P::kPosture},
      {"backups", G::kSecurity, "list backup snapshots", "GET", "/api/v1/networks/{network}/backup/snapshots",
       {"network"}, none, P::kTable, {},
       {{"SNAPSHOT", "id"}, {"DEVICE", "device_id"}, {"HOST", "hostname"}, {"CREATED", "created"},
        {"FILES", "files"}, {"SIZE", "bytes", true}},
       {}, S::kNone, "device"},
      {"restore", G::kSecurity, "download and decrypt a snapshot on this computer", "POST",
       "/api/v1/networks/{network}/backup/restore-key", {"network", "snapshot"}, {{"snapshot", "snapshot"}},
       P::kPretty, {}, {}, {"target", "filter"}, S::kRestore},
      {"audit", G::kSecurity, "the audit log", "GET", "/api/v1/networks/{network}/audit", {"network"}, none,
       P::kRows, "{.time}  {.actor:-22} {.action:-24} {.target} {.detail}"},
  };
}

// "--name VALUE" as the help text shows a flag: required ones plain,
// optional ones in brackets with their default.
std::string flagUsage(std::string_view name, bool required) {
  // A name that findFlag does not know gives an empty string.
  const FlagSpec* f = findFlag(name);
  if (!f) return "";
  std::string s = "--" + std::string(name);
  // Boolean flags take no value word. Only one whose default is "true" is shown, as --name=true.
  if (f->type == FlagType::kBool) {
    if (f->def == "true") s += "=true";
  } else if (!f->def.empty() && !required) {
    // An optional flag with a default shows the default itself. A required flag never shows its
    // default, so it falls to the metavar branch even when it has one.
    s += " " + std::string(f->def);
  } else {
    // Falls back to the flag's metavar, or to VALUE when it has none.
    s += " " + std::string(f->metavar.empty() ? "VALUE" : f->metavar);
  }
  // Only optional flags get brackets. For example, a flag with metavar NAME reads --network NAME
  // when required and [--network NAME] when optional.
  return required ? s : "[" + s + "]";
}

}  // namespace

// Headings of the help text, one per Group, matching the section comments in the table.
std::string_view groupTitle(Group g) {
  switch (g) {
    case G::kSignIn: return "Sign in";
    case G::kServerAdmins: return "Server administrators";
    case G::kOrgs: return "Organizations & devices";
    case G::kIdentity: return "Identity: SSO, Active Directory, provisioning";
    case G::kPolicies: return "Policies";
    case G::kDevices: return "Devices";
    case G::kServers: return "Servers";
    case G::kStorage: return "Storage cluster";
    case G::kShares: return "Shared folders";
    case G::kAccess: return "Access rules";
    case G::kHotfixes: return "Hotfixes";
    case G::kSecurity: return "Security & recovery";
  }
  // Reached only for a value outside the enumerators, such as an out-of-range int cast to Group.
  return "";
}

// The table is a function-local static, built once on first use (C++ makes that initialization
// thread-safe) and kept for the rest of the program. Spans and Command pointers into it therefore
// stay valid.
std::span<const Command> commands() {
  static const std::vector<Command> table = buildTable();
  return table;
}

// A linear search by exact name in which the first match wins, so a duplicate name would hide the
// later entry.
const Command* findCommand(std::string_view name) {
  for (const auto& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// One help line: the command name, then its required flags, body flags, options and query flag, in
// that order.
std::string commandLine(const Command& c) {
  std::string s(c.name);
  std::vector<std::string_view> seen;
  auto add = [&](std::string_view flag, bool required) {
    // Skips body members without a flag, such as the constant task kind, and flags already listed.
    // restore-to-device both needs snapshot and has a snapshot body member, so --snapshot appears
    // once.
    if (flag.empty() || std::find(seen.begin(), seen.end(), flag) != seen.end()) return;
    seen.push_back(flag);
    s += " " + flagUsage(flag, required);
  };
  // Required flags come first because the first sighting decides the form. A flag that is both
  // needed and in the body is shown plain, not bracketed.
  for (auto n : c.needs) add(n, true);
  for (const auto& b : c.body) add(b.flag, false);
  for (auto o : c.options) add(o, false);
  // query holds a single flag name and is empty when the command has none.
  if (c.query.size()) add(c.query, false);
  return s;
}

// The full help: a header, then each group's title followed by its commands in table order.
std::string usageText() {
  // The header repeats the sign-in hint that resolveSession gives when no session is found.
  std::string out =
      "merivane admin <command> [--coord URL]\n"
      "Sign in first: merivane admin login --coord URL (server administrators), or add --org NAME "
      "(organization admins).\n";
  constexpr size_t kRemarkColumn = 58;
  // Walks groups by enum value from 0 up to kSecurity, which relies on the enumerators being
  // contiguous from zero with kSecurity last.
  for (int g = 0; g <= static_cast<int>(G::kSecurity); g++) {
    out += "\n" + std::string(groupTitle(static_cast<Group>(g))) + ":\n";
    for (const auto& c : commands()) {
      // Each group rescans the whole table and keeps only its own commands.
      if (static_cast<int>(c.group) != g) continue;
      std::string line = "  " + commandLine(c);
      // Pads the command part to kRemarkColumn - 2 = 56 characters and adds two spaces, so each
      // remark starts at column 58.
      line = base::padRight(line, kRemarkColumn - 2) + "  " + std::string(c.remark);
      out += line + "\n";
    }
  }
  return out;
}

}  // namespace merivane::admin
