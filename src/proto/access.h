// Access requests: a device asks an administrator for temporary access to
// another device; the answer is a time-limited access rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "base/time.h"

namespace merivane::proto {

// What a device asks for.
struct AccessRequestIn {
  std::string to;                  // the device asked for, by name or address
  std::vector<std::string> ports;  // "tcp:22", "8000-8100", "udp:53"; empty: all
  int64_t minutes = 0;             // 0: the server decides
  std::string reason;

  static constexpr std::string_view kName = "AccessRequestIn";
  static constexpr auto fields() {
    using namespace base::rec;
    using A = AccessRequestIn;
    return std::make_tuple(field("to", &A::to), field("ports", &A::ports, kOmit),
                           field("minutes", &A::minutes, kOmit), field("reason", &A::reason));
  }
  bool operator==(const AccessRequestIn&) const = default;
};

// A request as the server keeps it, with its answer.
struct AccessRequest {
  std::string id;
  std::string network;
  std::string device_id;  // the asking device
  std::string device;     // its name
  std::string user;
  std::string target_id;
  std::string target;  // the device asked for
  std::vector<std::string> ports;
  int64_t minutes = 0;
  std::string reason;
  base::Time created;
  std::string state;  // "pending", "approved", "denied", or another state of the server
  std::string decided_by;
  std::optional<base::Time> decided_at;
  std::string note;
  std::string rule_id;
  std::optional<base::Time> until;

  static constexpr std::string_view kName = "AccessRequest";
  static constexpr auto fields() {
    using namespace base::rec;
    using A = AccessRequest;
    return std::make_tuple(
        field("id", &A::id), field("network", &A::network), field("device_id", &A::device_id),
        field("device", &A::device), field("user", &A::user, kOmit), field("target_id", &A::target_id),
        field("target", &A::target), field("ports", &A::ports), field("minutes", &A::minutes),
        field("reason", &A::reason), field("created", &A::created), field("state", &A::state),
        field("decided_by", &A::decided_by, kOmit), field("decided_at", &A::decided_at, kOmit),
        field("note", &A::note, kOmit), field("rule_id", &A::rule_id, kOmit), field("until", &A::until, kOmit));
  }
  bool operator==(const AccessRequest&) const = default;
};

}  // namespace merivane::proto
