// Posture and patch reports: each device's last posture report and its last
// patch reports, as it sent them.
#include <fmt/format.h>

#include "base/text.h"
#include "coord/coord.h"
#include "coord/internal.h"

namespace merivane::coord {

namespace {
// Both caps are 1 << 20 = 1,048,576 bytes. A body of exactly that size passes, and one byte more
// gets 413 before any JSON parsing.
constexpr size_t kMaxPostureReport = 1 << 20;
constexpr size_t kMaxPatchReport = 1 << 20;
// Each device keeps at most 20 patch reports. When 20 are stored, the 21st push makes 21 and the
// oldest is erased, so the list stays at 20, oldest first.
constexpr size_t kPatchReportsKept = 20;

// True only when the key is present, holds a JSON string, and that string parses as an RFC 3339
// time. A missing member, a number or a null all give false.
bool timeText(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() && base::parseRFC3339(v->as_string()).has_value();
}
}  // namespace

// Size and shape are checked before mu_ is taken, so a malformed body never locks or
// authenticates. It gets 400 even from an unknown device. Only "score" is required; "findings" may
// be missing, null or a list. Every other member is stored exactly as sent, replacing the previous
// report.
http::Response Coord::handlePosture(const http::ServerRequest& r) {
  if (r.body.size() > kMaxPostureReport) return errorResponse(413, "posture report too large");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return errorResponse(400, "bad request: want a posture report (a JSON object)");
  const auto& o = v.as_object();
  const auto* score = o.if_contains("score");
  const auto* findings = o.if_contains("findings");
  // is_int64 accepts only a JSON integer, so 50.0 or "50" is rejected as well as -1 and 101.
  if (!score || !score->is_int64() || score->as_int64() < 0 || score->as_int64() > 100) {
    return errorResponse(400, "the report's \"score\" must be 0 to 100");
  }
  if (findings && !findings->is_array() && !findings->is_null()) {
    return errorResponse(400, "the report's \"findings\" must be a list");
  }
  {
    std::lock_guard lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    DeviceRec& dev = **d;
    touchLocked(dev, r);
    dev.posture = base::rec::Raw{std::move(v)};
    dev.posture_time = base::Time::nowUTC();
    opts_.log("coord: posture of {} ({}): score {}", dev.id, dev.hostname, score->as_int64());
    // changes_ is bumped while mu_ is held. persist() runs only after the guard's scope has
    // closed.
    changes_++;
  }
  persist();
  return jsonResponse("{}");
}

// Requires a non-empty "trigger" string and RFC 3339 "started" and "finished" texts. "installed",
// "failed" and "needs_user" may each be absent, null or a list. As with posture, validation comes
// before the lock and the device check.
http::Response Coord::handlePatchReport(const http::ServerRequest& r) {
  if (r.body.size() > kMaxPatchReport) return errorResponse(413, "patch report too large");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return errorResponse(400, "bad request: want a patch report (a JSON object)");
  const auto& o = v.as_object();
  const auto* trigger = o.if_contains("trigger");
  if (!trigger || !trigger->is_string() || trigger->as_string().empty()) {
    return errorResponse(400, "the report's \"trigger\" must be a text");
  }
  if (!timeText(o, "started") || !timeText(o, "finished")) {
    return errorResponse(400, "the report's \"started\" and \"finished\" must be times");
  }
  for (const char* k : {"installed", "failed", "needs_user"}) {
    const auto* l = o.if_contains(k);
    if (l && !l->is_array() && !l->is_null()) return errorResponse(400, fmt::format("the report's \"{}\" must be a list", k));
  }
  {
    std::lock_guard lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    DeviceRec& dev = **d;
    touchLocked(dev, r);
    // The logged count is the list length, so "installed":["a","b"] logs 2. A missing or null list
    // logs 0.
    size_t installed = o.contains("installed") && o.at("installed").is_array() ? o.at("installed").as_array().size() : 0;
    opts_.log("coord: patch report of {} ({}): {} installed", dev.id, dev.hostname, installed);
    dev.patch_reports.push_back(base::rec::Raw{std::move(v)});
    if (dev.patch_reports.size() > kPatchReportsKept) dev.patch_reports.erase(dev.patch_reports.begin());
    changes_++;
  }
  persist();
  return jsonResponse("{}");
}

}  // namespace merivane::coord
