// Releases and update rollouts of the development coordination server: the
// release key and the offers that network maps carry (set through the
// control interface), the binary download and the devices' update reports.
#include <fstream>
#include <iterator>

#include <boost/json.hpp>

#include "base/text.h"
#include "coord/coord.h"
#include "coord/internal.h"
#include "release/release.h"

namespace merivane::coord {

using http::Response;
using http::ServerRequest;

namespace {

// Reports kept, oldest dropped first.
constexpr size_t kMaxUpdateReports = 1000;

// Body of POST /control/updates/key; an empty key passes validation and is stored, which clears
// the release key carried in every map.
struct KeyIn {
  std::string key;
  static constexpr std::string_view kName = "UpdateKey";
  static constexpr auto fields() { return std::make_tuple(base::rec::field("key", &KeyIn::key)); }
};

// The server opens this path on its own filesystem and reads the whole package into memory.
struct ReleaseIn {
  std::string file;  // a ".mvrel" package on this machine
  static constexpr std::string_view kName = "ReleaseIn";
  static constexpr auto fields() { return std::make_tuple(base::rec::field("file", &ReleaseIn::file)); }
};

// Reply to registering a release; id is "rel-" followed by random hex and is the key under which
// the release is kept.
struct ReleaseView {
  std::string id;
  std::string component;
  std::string version;
  std::string platform;
  int64_t size = 0;
  std::string key_id;
  static constexpr std::string_view kName = "ReleaseView";
  static constexpr auto fields() {
    using namespace base::rec;
    using R = ReleaseView;
    return std::make_tuple(field("id", &R::id), field("component", &R::component), field("version", &R::version),
                           field("platform", &R::platform), field("size", &R::size), field("key_id", &R::key_id));
  }
};

// Body of POST /control/updates/offers; an empty action becomes "install", which then needs
// release_id, while "revert" uses only version.
struct OfferIn {
  std::string device;
  std::string rollout_id;
  std::string action;      // "install" (default) or "revert"
  std::string release_id;  // install
  std::string version;     // revert: the version being reverted
  static constexpr std::string_view kName = "OfferIn";
  static constexpr auto fields() {
    using namespace base::rec;
    using O = OfferIn;
    return std::make_tuple(field("device", &O::device), field("rollout_id", &O::rollout_id),
                           field("action", &O::action), field("release_id", &O::release_id),
                           field("version", &O::version));
  }
};

}  // namespace

// Device-facing routes; each handler authenticates the device itself.
void Coord::addUpdateRoutes(http::Server& s) {
  s.handle("POST", std::string(proto::kUpdateReportPath), [this](const ServerRequest& r) { return handleUpdateReport(r); });
  s.handle("GET", std::string(proto::kReleasesPath), [this](const ServerRequest& r) { return handleReleaseBinary(r); });
}

void Coord::addUpdateControlRoutes(http::Server& s, std::string token) {
  s.handle("", "/control/updates/", [this, token](const ServerRequest& r) {
    std::string got = r.header.get("X-Control-Token");
    // Both sides are hashed before the constant-time compare, so the compared lengths are always
    // equal whatever is sent; an empty configured token refuses every request.
    if (token.empty() || !constantTimeEqual(sha256Hex(got), sha256Hex(token))) {
      return errorResponse(401, "missing or wrong X-Control-Token");
    }
    return handleUpdateControl(r);
  });
}

// The caller holds mu_. The key is always copied into the map, even when empty; an offer is added
// only when one exists for this device, turned into JSON text and parsed back into the map's JSON
// value.
void Coord::fillUpdateLocked(const DeviceRec& d, proto::NetMap& m) const {
  m.update_key = updateKey_;
  if (auto it = offers_.find(d.id); it != offers_.end()) {
    m.update.value = boost::json::parse(base::rec::toJSON(it->second));
  }
}

Response Coord::handleUpdateReport(const ServerRequest& r) {
  // The body is decoded before the lock is taken, so a malformed body is refused without holding
  // mu_.
  auto in = decodeBody<proto::UpdateReport>(r);
  if (!in) return errorResponse(in.error());
  std::lock_guard lk(mu_);
  auto d = authLocked(r);
  if (!d) return errorResponse(d.error());
  touchLocked(**d, r);
  UpdateReportRec rec;
  rec.device = (*d)->id;
  rec.report = *in;
  rec.time = base::Time::nowUTC();
  updateReports_.push_back(std::move(rec));
  // The list holds at most kMaxUpdateReports; adding one more drops the oldest.
  if (updateReports_.size() > kMaxUpdateReports) updateReports_.erase(updateReports_.begin());
  // The device has taken the offer of this rollout: it leaves the map.
  if (auto it = offers_.find((*d)->id); it != offers_.end() && it->second.rollout_id == in->rollout_id) {
    offers_.erase(it);
    bumpLocked((*d)->network);
  }
  opts_.log("coord: update report from {}: {} {} {}", (*d)->id, in->state, in->version, in->error);
  return jsonResponse("{}");
}

Response Coord::handleReleaseBinary(const ServerRequest& r) {
  // /api/v1/updates/releases/<id>/binary
  std::vector<std::string> seg = pathSegments(r.path);
  // For example "/api/v1/updates/releases/rel-ab12/binary" splits into six segments: api, v1,
  // updates, releases, rel-ab12, binary, so the id is segment 4.
  if (seg.size() != 6 || seg[5] != "binary") return errorResponse(404, "no such release");
  auto id = percentDecode(seg[4]);
  if (!id) return errorResponse(400, "bad path");
  std::shared_ptr<const std::string> bin;
  {
    std::lock_guard lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    auto it = releases_.find(*id);
    if (it == releases_.end()) return errorResponse(404, "no release " + base::quote(*id));
    // Only the shared pointer is copied under the lock; the body is copied after unlocking, and
    // the binary stays alive even if the release is replaced meanwhile.
    bin = it->second.binary;
  }
  Response out;
  out.status = 200;
  out.header.set("Content-Type", "application/octet-stream");
  out.body = *bin;
  return out;
}

Response Coord::handleUpdateControl(const ServerRequest& r) {
  // Segments 0 and 1 are "control" and "updates", so segment 2 names the resource and segment 3,
  // when present, the device of an offer.
  std::vector<std::string> seg = pathSegments(r.path);  // control updates ...
  if (seg.size() < 3) return errorResponse(404, "no such control endpoint");
  const std::string& what = seg[2];
  if (r.method == "POST" && seg.size() == 3 && what == "key") {
    auto in = decodeBody<KeyIn>(r);
    if (!in) return errorResponse(in.error());
    // An empty key skips validation and is stored as is.
    if (!in->key.empty() && !release::ParsePublic(in->key)) {
      return errorResponse(400, "invalid release public key (want base64 Ed25519)");
    }
    std::lock_guard lk(mu_);
    updateKey_ = in->key;
    // Every network is bumped because the key goes into every device's map.
    for (auto& n : st_.networks) bumpLocked(n);
    return jsonResponse("{}");
  }
  if (r.method == "POST" && seg.size() == 3 && what == "releases") {
    auto in = decodeBody<ReleaseIn>(r);
    if (!in) return errorResponse(in.error());
    std::ifstream f(in->file, std::ios::binary);
    if (!f) return errorResponse(400, "cannot read " + base::quote(in->file));
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto pkg = release::ReadPackage(data);
    if (!pkg) return errorResponse(400, pkg.error().message());
    const auto& mb = pkg->sig.manifest.data;
    // The manifest is taken from the package's signed bytes, so what is stored is exactly what was
    // signed.
    auto m = base::rec::fromJSON<release::Manifest>(std::string_view(reinterpret_cast<const char*>(mb.data()), mb.size()));
    if (!m) return errorResponse(400, "manifest: " + m.error().message());
    ReleaseRec rel;
    rel.manifest = *m;
    rel.sig = pkg->sig;
    rel.binary = std::make_shared<const std::string>(std::move(pkg->binary));
    // The id is random; the same package registered twice gets two ids.
    ReleaseView v{"rel-" + randomHex(6), m->component, m->version, m->Platform(), m->size, pkg->sig.key_id};
    std::lock_guard lk(mu_);
    releases_[v.id] = std::move(rel);
    return jsonResponse(base::rec::toJSON(v));
  }
  if (r.method == "POST" && seg.size() == 3 && what == "offers") {
    auto in = decodeBody<OfferIn>(r);
    if (!in) return errorResponse(in.error());
    // Reports are matched to offers by rollout_id, so an offer without one could never be cleared
    // by a report.
    if (in->rollout_id.empty()) return errorResponse(400, "rollout_id is required");
    std::lock_guard lk(mu_);
    DeviceRec* d = deviceLocked(in->device);
    if (!d) return errorResponse(404, "no device " + base::quote(in->device));
    proto::UpdateOffer o;
    o.rollout_id = in->rollout_id;
    o.action = in->action.empty() ? "install" : in->action;
    if (o.action == "revert") {
      // A revert carries a fixed component and only the version being reverted, with no release,
      // manifest or signature.
      o.component = "merivane";
      o.version = in->version;
    } else {
      auto it = releases_.find(in->release_id);
      if (it == releases_.end()) return errorResponse(404, "no release " + base::quote(in->release_id));
      o.component = it->second.manifest.component;
      o.version = it->second.manifest.version;
      o.release_id = it->first;
      o.manifest = it->second.sig.manifest;
      o.signature = it->second.sig.signature;
      o.key_id = it->second.sig.key_id;
    }
    // One offer per device; a new one replaces any earlier offer.
    offers_[d->id] = o;
    bumpLocked(d->network);
    return jsonResponse(base::rec::toJSON(o));
  }
  if (r.method == "DELETE" && seg.size() == 4 && what == "offers") {
    std::lock_guard lk(mu_);
    auto it = offers_.find(seg[3]);
    if (it == offers_.end()) return errorResponse(404, "no offer for " + base::quote(seg[3]));
    std::string network;
    // The device may be gone, so its network is looked up separately; the offer is removed either
    // way, and a bump happens only when a network was found.
    if (DeviceRec* d = deviceLocked(seg[3])) network = d->network;
    offers_.erase(it);
    if (!network.empty()) bumpLocked(network);
    return jsonResponse("{}");
  }
  if (r.method == "GET" && seg.size() == 3 && what == "reports") {
    std::lock_guard lk(mu_);
    std::string out = "[";
    // Reports are joined into a JSON array in stored order, oldest first.
    for (size_t i = 0; i < updateReports_.size(); i++) {
      if (i) out += ",";
      out += base::rec::toJSON(updateReports_[i]);
    }
    return jsonResponse(out + "]");
  }
  return errorResponse(404, "no such control endpoint");
}

}  // namespace merivane::coord
