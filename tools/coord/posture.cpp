// Posture reports: each device's last one, as it sent it.
#include "base/text.h"
#include "coord/coord.h"
#include "coord/internal.h"

namespace merivane::coord {

namespace {
constexpr size_t kMaxPostureReport = 1 << 20;
}

http::Response Coord::handlePosture(const http::ServerRequest& r) {
  if (r.body.size() > kMaxPostureReport) return errorResponse(413, "posture report too large");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return errorResponse(400, "bad request: want a posture report (a JSON object)");
  const auto& o = v.as_object();
  const auto* score = o.if_contains("score");
  const auto* findings = o.if_contains("findings");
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
    changes_++;
  }
  persist();
  return jsonResponse("{}");
}

}  // namespace merivane::coord
