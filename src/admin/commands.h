// The admin sub-commands as data: each is one entry of the command table
// (its request, body, required flags and printer), and the help text is
// generated from the same table. Adding a sub-command is adding an entry.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace merivane::admin {

// The titled groups of the help text, in order.
enum class Group {
  kSignIn,
  kServerAdmins,
  kOrgs,
  kIdentity,
  kPolicies,
  kDevices,
  kServers,
  kStorage,
  kShares,
  kAccess,
  kHotfixes,
  kSecurity,
};
std::string_view groupTitle(Group g);

// How a body field takes its value.
enum class Conv {
  kFlag,       // the flag's value in its own type (text, boolean, integer, list)
  kConst,      // the text `value`
  kIfOn,       // the text `value`, only when the boolean flag is on
  kInts,       // a list of integers; one trailing "%" removed, unreadable as 0
  kGrants,     // list of {"who", "access"} from WHO=ACCESS items
  kGiBBytes,   // gigabytes as a whole number of bytes
  kOffEmpty,   // text, "off" sent as empty text
};

// When a body field is left out.
enum class Omit {
  kNever,
  kEmpty,     // the flag's text or list is empty
  kNotGiven,  // the flag was not named on the command line
  kNegative,  // the number is below 0
};

struct BodyField {
  std::string_view key;  // "oidc.issuer": key "issuer" of the object "oidc"
  std::string_view flag;
  Conv conv = Conv::kFlag;
  Omit omit = Omit::kNever;
  std::string_view value = {};
};

enum class Printer {
  kPretty,    // the reply re-indented
  kLine,      // `text` with its fields filled in
  kRows,      // `text` once per element of the reply's list
  kTable,     // `columns` aligned, header first
  kPosture,   // devices by score with their failing findings
  kRollouts,  // one line per rollout with its result counts
  kJoinKey,   // the storage join key and how to use it
};

struct Column {
  std::string_view header;
  std::string_view key;
  bool bytes = false;  // shown as a byte size
};

// Sub-commands that do more than one request and print.
enum class Special {
  kNone,
  kLogin,
  kLogout,
  kPassword,   // the "password" body field is asked for
  kAclEdit,    // GET the access object, change it, PUT it back
  kUpload,     // the file's bytes as the body
  kRestore,    // download and decrypt a snapshot here
};

struct Command {
  std::string_view name;
  Group group;
  std::string_view remark;
  std::string_view method;
  // "{flag}" is the flag's value, "{command}" the sub-command's name; both
  // escaped for the path (or the query, after "?").
  std::string_view path;
  std::vector<std::string_view> needs = {};  // flags that must not be empty
  std::vector<BodyField> body = {};          // none: no body
  Printer printer = Printer::kPretty;
  // kLine and kRows: "{flag}", "{command}", "{coord}" and "{.key}" (a key of
  // the reply or of the list element, as %v prints it), optionally with a
  // width: "{.kind:-8}" pads to 8 characters.
  std::string_view text = {};
  std::vector<Column> columns = {};
  std::vector<std::string_view> options = {};  // further flags it reads (for the help text)
  Special special = Special::kNone;
  std::string_view query = {};  // a flag appended as "?flag=value" when not empty
};

// The table, built once on first use.
std::span<const Command> commands();
// The command of that name; null when there is none.
const Command* findCommand(std::string_view name);

// The help text: how to call, the hint to sign in, then every group.
std::string usageText();

// The usage line of one command: "create-key --network NET [--reusable] [--ttl-hours 24]".
std::string commandLine(const Command& c);

}  // namespace merivane::admin
