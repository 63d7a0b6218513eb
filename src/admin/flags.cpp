/*
 * Holds the table of every admin flag and binds each entry to storage inside one base::FlagSet, so
 * that values are later read back by flag name. The constructor walks the table once. Text and
 * list flags share a string vector, while booleans, integers and reals each get their own array,
 * all indexed by the flag's position in the table. After parse, each accessor finds that position
 * by a linear scan and reads the slot there. List flags are stored as raw text and split only when
 * read, and setText lets a caller overwrite a text value after parsing.
 */
#include "admin/flags.h"

#include <cstdlib>

#include "base/text.h"

namespace merivane::admin {
namespace {

using T = FlagType;

// The flag list; defaults, help texts and environment variables as the
// administrator sees them.
constexpr FlagSpec kFlags[] = {
    {"coord", T::kText, "", "coordination server URL", "URL", "MERIVANE_COORD"},
    {"token", T::kText, "", "admin token", "TOKEN", "MERIVANE_ADMIN_TOKEN"},
    {"org", T::kText, "", "organization (login)", "NAME"},
    {"name", T::kText, "", "name", "NAME"},
    {"cidr", T::kText, "", "network CIDR", "CIDR"},
    {"network", T::kText, "", "network ID or name", "NET"},
    {"reusable", T::kBool, "false", "key can enroll many devices"},
    {"ttl-hours", T::kInt, "24", "key lifetime", "H"},
    {"id", T::kText, "", "device or user ID", "ID"},
    {"issuer", T::kText, "", "OIDC issuer URL", "URL"},
    {"client-id", T::kText, "", "OIDC client ID", "ID"},
    {"client-secret", T::kText, "", "OIDC client secret", "SECRET", {}, "MERIVANE_OIDC_CLIENT_SECRET",
     "OIDC client secret: "},
    {"domains", T::kList, "", "comma-separated allowed email domains", "D1,D2"},
    {"groups-claim", T::kText, "", "ID token claim holding groups", "CLAIM"},
    {"url", T::kText, "", "LDAP URL", "URL"},
    {"bind-dn", T::kText, "", "LDAP service account DN", "DN"},
    {"bind-password", T::kText, "", "LDAP service account password", "PASSWORD", {},
     "MERIVANE_LDAP_BIND_PASSWORD", "LDAP service account password: "},
    {"base-dn", T::kText, "", "LDAP search base", "DN"},
    {"required-group", T::kText, "", "group DN users must belong to", "DN"},
    {"user-filter", T::kText, "", "custom LDAP user filter with {username}", "FILTER"},
    {"sync-minutes", T::kInt, "60", "directory sync interval (0 = off)", "M"},
    {"start-tls", T::kBool, "false", "use StartTLS on ldap://"},
    {"insecure-skip-verify", T::kBool, "false", "don't verify the LDAP server certificate"},
    {"groups", T::kList, "", "comma-separated group names/DNs", "G1,G2"},
    {"enabled", T::kBool, "true", "enable"},
    {"activate", T::kBool, "false", "activate instead of deactivate"},
    {"paths", T::kList, "", "comma-separated backup folders", "P1,P2"},
    {"exclude", T::kList, "", "comma-separated exclude patterns", "PAT1,PAT2"},
    {"interval-hours", T::kInt, "0", "interval in hours", "H"},
    {"keep", T::kInt, "14", "snapshots to keep per device", "N"},
    {"max-file-mb", T::kInt, "1024", "skip files larger than this", "MB"},
    {"device", T::kText, "", "device ID", "ID"},
    {"snapshot", T::kText, "", "snapshot ID", "ID"},
    {"target", T::kText, "merivane-restore", "restore folder", "DIR"},
    {"filter", T::kText, "", "only paths containing this text", "TEXT"},
    {"username", T::kText, "", "username (login, admins; ldap-test: test user)", "USER"},
    {"severity", T::kText, "critical", "quarantine severity: critical, high or off", "S"},
    {"grace-hours", T::kInt, "0", "hours a device may stay non-compliant before quarantine", "H"},
    {"email", T::kText, "", "email to invite", "EMAIL"},
    {"role", T::kText, "member", "admin or member", "ROLE"},
    {"public-key", T::kText, "", "release signing public key (base64)", "KEY"},
    {"file", T::kText, "", "file", "FILE"},
    {"version", T::kText, "", "version", "V"},
    {"component", T::kText, "merivane", "merivane|merivane-relay|merivane-coord", "C"},
    {"to", T::kText, "all", "rollout target: all|clients|servers|devices", "TARGET"},
    {"stages", T::kList, "10,50,100", "rollout stages in percent", "P1,P2"},
    {"stage-hours", T::kInt, "24", "hours per stage", "H"},
    {"auto", T::kBool, "true", "advance stages automatically"},
    {"devices", T::kList, "", "comma-separated device IDs (target=devices)", "ID1,ID2"},
    {"rollout", T::kText, "", "rollout ID", "ID"},
    {"password", T::kText, "", "password (better: leave out to be asked, or set MERIVANE_ADMIN_PASSWORD)",
     "PASSWORD", {}, {}, "Password: "},
    {"in-place", T::kBool, "false", "restore task: put files back where they came from (overwrites)"},
    {"src", T::kList, "", "access rule sources, comma-separated (*, user:, group:, tag:, device:, role:, kind:)",
     "S1,S2"},
    {"dst", T::kList, "", "access rule destinations, comma-separated (same selectors)", "D1,D2"},
    {"ports", T::kList, "*", "access rule ports, comma-separated (*, 22, 8000-8100, tcp:443, udp:53)", "P1,P2"},
    {"mode", T::kText, "", "access mode: rules (default deny) or open", "MODE"},
    {"rule", T::kText, "", "access rule ID", "ID"},
    {"tags", T::kList, "", "comma-separated device tags", "T1,T2"},
    {"routes", T::kList, "", "approve-routes: the device's subnet routes to approve, comma-separated", "CIDR1,CIDR2"},
    {"exit-node", T::kBool, "false", "approve-routes: approve the device as an exit node"},
    {"data", T::kInt, "4", "storage: data shards per segment", "N"},
    {"parity", T::kInt, "2", "storage: parity shards (servers that may be lost)", "N"},
    {"action", T::kText, "", "storage-node: drain|activate|remove", "ACTION"},
    {"share", T::kText, "", "share name or ID", "SHARE"},
    {"grant", T::kList, "", "share grants, comma-separated, each WHO=read or WHO=write", "WHO=ACCESS,..."},
    {"quota-gb", T::kReal, "-1", "share quota in GB (0 = no limit)", "GB"},
    {"description", T::kText, "", "share description", "TEXT"},
};

// Sizes every value array in the constructor; a flag's position in kFlags is also its slot in each
// array.
constexpr size_t kCount = std::size(kFlags);

}  // namespace

std::span<const FlagSpec> flagSpecs() { return kFlags; }

// Linear scan by exact, case-sensitive name; the first match wins.
const FlagSpec* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Example: " a, ,b ," gives {"a", "b"}; an empty text or one of only commas and blanks gives an
// empty list.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  for (auto& part : base::split(text, ',')) {
    std::string_view t = base::trimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Each slot is bound to the flag set by address, so text_, int_ and real_ are sized here and never
// resized; bool_ is a plain array value-initialized to false.
Flags::Flags(const EnvFn& env)
    : text_(kCount), bool_(new bool[kCount]()), int_(kCount), real_(kCount) {
  for (size_t i = 0; i < kCount; i++) {
    const FlagSpec& f = kFlags[i];
    std::string name(f.name);
    std::string help(f.help);
    switch (f.type) {
      case T::kText:
      case T::kList: {
        std::string def(f.def);
        // When a reader is supplied and the flag names a variable, the variable replaces the table
        // default, and an unset variable gives empty text rather than the table default; since
        // this happens before parse, a flag on the command line still wins.
        if (!f.env.empty() && env) def = env(f.env).value_or("");
        fs_.stringVar(&text_[i], name, def, help);
        break;
      }
      case T::kBool:
        // Only the exact default "true" gives true; "false" and any other text give false.
        fs_.boolVar(&bool_[i], name, f.def == "true", help);
        break;
      case T::kInt:
        // The table default is read as base 10 ("24" gives 24); an empty or unreadable default
        // gives 0.
        fs_.intVar(&int_[i], name, std::strtoll(std::string(f.def).c_str(), nullptr, 10), help);
        break;
      case T::kReal:
        // A negative default such as quota-gb's "-1" reads as -1.0, a value below zero.
        fs_.floatVar(&real_[i], name, std::strtod(std::string(f.def).c_str(), nullptr), help);
        break;
    }
  }
}

base::FlagSet::Outcome Flags::parse(std::span<const std::string> args, std::string& err) {
  return fs_.parse(args, err);
}

// Maps a name to its slot by the same table order the constructor used; an unknown name prints the
// name on standard error and aborts.
size_t Flags::index(std::string_view name) const {
  for (size_t i = 0; i < kCount; i++) {
    if (kFlags[i].name == name) return i;
  }
  std::fprintf(stderr, "admin: no flag --%.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

// Each accessor reads only its own array, so the caller must use the one matching the flag's type;
// a mismatched call reads that array's untouched slot.
const std::string& Flags::text(std::string_view name) const { return text_[index(name)]; }
bool Flags::on(std::string_view name) const { return bool_[index(name)]; }
int64_t Flags::integer(std::string_view name) const { return int_[index(name)]; }
double Flags::real(std::string_view name) const { return real_[index(name)]; }
// Splits again on every call and returns a fresh vector each time.
std::vector<std::string> Flags::list(std::string_view name) const { return splitList(text(name)); }
// Differs from filled(): --org "" is given but not filled, and a default taken from the
// environment is filled but not given.
bool Flags::given(std::string_view name) const { return fs_.isSet(std::string(name)); }

bool Flags::filled(std::string_view name) const {
  size_t i = index(name);
  switch (kFlags[i].type) {
    case T::kText:
      return !text_[i].empty();
    case T::kList:
      // A list is filled only if at least one non-empty item survives splitting, so " , " counts
      // as empty.
      return !splitList(text_[i]).empty();
    // Booleans, integers and reals always hold at least their default.
    default:
      return true;
  }
}

// Writes the slot directly, past the flag set, so given() still reports only what the command line
// named.
void Flags::setText(std::string_view name, std::string value) { text_[index(name)] = std::move(value); }

}  // namespace merivane::admin
