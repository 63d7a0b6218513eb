// The SIEM agent's records: the organization's policy in the network map
// ("wazuh") and the answer of the enrollment endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/record.h"

namespace merivane::proto {

struct WazuhPolicy {
  bool enabled = false;
  int64_t alert_level = 0;  // for the server; the device does not use it

  static constexpr std::string_view kName = "WazuhPolicy";
  static constexpr auto fields() {
    using namespace merivane::base::rec;
    return std::make_tuple(field("enabled", &WazuhPolicy::enabled),
                           field("alert_level", &WazuhPolicy::alert_level, kOmit));
  }
};

struct WazuhEnrollResponse {
  std::string agent_id;
  std::string key;  // standard Base64 of the agent's key line

  static constexpr std::string_view kName = "WazuhEnrollResponse";
  static constexpr auto fields() {
    using namespace merivane::base::rec;
    return std::make_tuple(field("agent_id", &WazuhEnrollResponse::agent_id),
                           field("key", &WazuhEnrollResponse::key));
  }
};

// The upgrade token of the tunnel to the SIEM manager.
inline constexpr std::string_view kWazuhTunnelProtocol = "merivane-wazuh";

}  // namespace merivane::proto
