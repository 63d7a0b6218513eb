// What the development coordination server keeps for its administrators:
// server administrators (passwords as salted PBKDF2 digests), their
// sessions (token digests), each network's settings and access rules,
// device tags, task bookkeeping, rollouts and the audit log.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/time.h"

namespace merivane::coord {

// A server administrator as stored: the password itself is never kept, only the hex salt and the
// hex PBKDF2 digest. A password check therefore needs both fields of the same record. The names in
// fields() are the keys of the stored form, so renaming one changes which stored value this member
// is read from.
struct OperatorRec {
  std::string username;
  std::string salt;  // hex
  std::string hash;  // PBKDF2-HMAC-SHA256 of the password, hex
  base::Time created;
  static constexpr std::string_view kName = "Operator";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("username", &OperatorRec::username), field("salt", &OperatorRec::salt),
                           field("hash", &OperatorRec::hash), field("created", &OperatorRec::created));
  }
};

// A signed-in administrator session. Only the SHA-256 of the token is stored, so a presented token
// must be hashed before it can be matched against hash. username ties the session to an
// OperatorRec, and expires bounds its life.
struct OperatorSessionRec {
  std::string hash;  // SHA-256 of the token
  std::string username;
  base::Time expires;
  static constexpr std::string_view kName = "OperatorSession";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("hash", &OperatorSessionRec::hash),
                           field("username", &OperatorSessionRec::username),
                           field("expires", &OperatorSessionRec::expires));
  }
};

// The per-network administration state, keyed by network name. settings, acl and each audit entry
// are raw JSON values, so their inner shape is not checked by this record.
struct NetworkAdminRec {
  std::string network;
  base::rec::Raw settings;  // the object the settings commands patch
  base::rec::Raw acl;       // {"mode", "rules"}; null: open
  // The network's audit log, one raw JSON value per entry.
  std::vector<base::rec::Raw> audit;
  static constexpr std::string_view kName = "NetworkAdmin";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("network", &NetworkAdminRec::network),
                           field("settings", &NetworkAdminRec::settings, kOmit),
                           field("acl", &NetworkAdminRec::acl, kOmit),
                           field("audit", &NetworkAdminRec::audit, kOmit));
  }
};

// Bookkeeping for one task: which device it targets, its kind, when it was asked for and by whom.
struct TaskMetaRec {
  std::string id;
  std::string device;
  std::string kind;
  base::Time requested;
  std::string requested_by;
  static constexpr std::string_view kName = "TaskMeta";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("id", &TaskMetaRec::id), field("device", &TaskMetaRec::device),
                           field("kind", &TaskMetaRec::kind), field("requested", &TaskMetaRec::requested),
                           field("requested_by", &TaskMetaRec::requested_by));
  }
};

// The whole administration state as one record: operators, their sessions, per-network settings,
// device tags, task bookkeeping and rollouts.
struct AdminRec {
  std::vector<OperatorRec> operators;
  std::vector<OperatorSessionRec> sessions;
  std::vector<NetworkAdminRec> networks;
  // Each device ID maps to its own list of tag strings.
  std::map<std::string, std::vector<std::string>> tags;  // by device ID
  std::vector<TaskMetaRec> tasks;
  std::vector<base::rec::Raw> rollouts;
  // A counter that starts at 1 when no stored value is present.
  uint64_t next_id = 1;
  static constexpr std::string_view kName = "Admin";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("operators", &AdminRec::operators, kOmit),
                           field("sessions", &AdminRec::sessions, kOmit),
                           field("networks", &AdminRec::networks, kOmit), field("tags", &AdminRec::tags, kOmit),
                           field("tasks", &AdminRec::tasks, kOmit), field("rollouts", &AdminRec::rollouts, kOmit),
                           field("next_id", &AdminRec::next_id, kOmit));
  }
};

}  // namespace merivane::coord
