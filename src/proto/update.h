// The update records exchanged with the coordination server: the offer that
// a network map carries, and the device's report of how it went.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/record.h"

namespace merivane::proto {

struct UpdateOffer {
  std::string rollout_id;
  std::string action;  // "revert" orders a revert; anything else an install
  std::string component;
  std::string version;
  std::string release_id;
  base::rec::Bytes manifest;  // the signed manifest JSON
  base::rec::Bytes signature;
  std::string key_id;

  bool operator==(const UpdateOffer&) const = default;
  static constexpr std::string_view kName = "UpdateOffer";
  static constexpr auto fields() {
    using namespace base::rec;
    using U = UpdateOffer;
    return std::make_tuple(field("rollout_id", &U::rollout_id), field("action", &U::action),
                           field("component", &U::component), field("version", &U::version),
                           field("release_id", &U::release_id, kOmit), field("manifest", &U::manifest, kOmit),
                           field("signature", &U::signature, kOmit), field("key_id", &U::key_id, kOmit));
  }
};

struct UpdateReport {
  std::string rollout_id;
  std::string state;  // "installing", "failed", "succeeded", "rolled_back", "reverted", "revert_failed"
  std::string from;
  std::string version;
  std::string error;

  bool operator==(const UpdateReport&) const = default;
  static constexpr std::string_view kName = "UpdateReport";
  static constexpr auto fields() {
    using namespace base::rec;
    using U = UpdateReport;
    return std::make_tuple(field("rollout_id", &U::rollout_id), field("state", &U::state),
                           field("from", &U::from, kOmit), field("version", &U::version),
                           field("error", &U::error, kOmit));
  }
};

inline constexpr std::string_view kUpdateReportPath = "/api/v1/updates/report";
inline constexpr std::string_view kReleasesPath = "/api/v1/updates/releases/";

}  // namespace merivane::proto
