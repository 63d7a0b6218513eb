// The local API's patch and restart routes, for the patch command and the
// tray: a run on request, the tray's report of its user's idle time, and
// the restart now or later.
#include <boost/json.hpp>

#include "agent/agent.h"
#include "agent/statusapi.h"
#include "base/text.h"

namespace merivane::agent {
namespace {

// The body as a JSON object; an empty body counts as {} when allowEmpty.
std::optional<boost::json::object> bodyObject(std::string_view body, bool allowEmpty) {
  if (base::trimSpace(body).empty()) {
    if (allowEmpty) return boost::json::object{};
    return std::nullopt;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

http::Response noContent() { return http::Response::text(204, ""); }

constexpr std::string_view kPresenceUsage = R"(send {"idle_seconds": n})";
constexpr std::string_view kDeferUsage = R"(send {"until": "2026-10-18T02:00:00-04:00"})";

// Idle times beyond this are all the same to the restart rules (and the
// count stays far from overflowing a duration).
constexpr int64_t kMaxIdleSeconds = int64_t{10} * 365 * 24 * 3600;

}  // namespace

void Agent::patchAPI(statusServer& s, const base::Context& run) {
  // The run belongs to the agent, not to the caller: it goes on when the
  // caller goes away, and stops only with the agent.
  s.handle("POST", "/patch/run", true, [this, run](const http::ServerRequest& r) {
    auto o = bodyObject(r.body, true);
    if (!o) return textAnswer(400, "bad request");
    patch::RunOptions opts;
    opts.Trigger = std::string(patch::kTriggerNow);
    if (const auto* only = o->if_contains("only"); only && !only->is_null()) {
      if (!only->is_string()) return textAnswer(400, "bad request");
      opts.Only = std::string(only->as_string());
    }
    auto rep = RunPatch(run, opts);
    if (!rep) return textAnswer(409, rep.error().message());
    return jsonAnswer(200, base::rec::toJSON(*rep));
  });

  s.handle("POST", "/tray/presence", true, [this](const http::ServerRequest& r) {
    auto o = bodyObject(r.body, false);
    if (!o) return textAnswer(400, kPresenceUsage);
    const auto* idle = o->if_contains("idle_seconds");
    // Whole seconds, as an integer; a count beyond any real idle time is
    // taken as the longest one.
    if (!idle || !(idle->is_int64() || idle->is_uint64())) return textAnswer(400, kPresenceUsage);
    int64_t secs = idle->is_int64() ? idle->as_int64() : kMaxIdleSeconds;
    if (secs < 0) return textAnswer(400, kPresenceUsage);
    std::string session;
    if (const auto* v = o->if_contains("session"); v && !v->is_null()) {
      if (!v->is_string()) return textAnswer(400, kPresenceUsage);
      session = std::string(v->as_string());
    }
    SetPresence(session, std::chrono::seconds(std::min(secs, kMaxIdleSeconds)));
    return noContent();
  });

  s.handle("POST", "/restart/now", true, [this, run](const http::ServerRequest&) {
    if (auto st = RestartNow(run); !st) return textAnswer(409, st.error().message());
    return noContent();
  });

  s.handle("POST", "/restart/defer", true, [this](const http::ServerRequest& r) {
    auto o = bodyObject(r.body, false);
    if (!o) return textAnswer(400, kDeferUsage);
    const auto* until = o->if_contains("until");
    if (!until || !until->is_string()) return textAnswer(400, kDeferUsage);
    auto t = base::parseRFC3339(until->as_string());
    if (!t) return textAnswer(400, kDeferUsage);
    if (auto st = DeferRestart(*t); !st) return textAnswer(400, st.error().message());
    return noContent();
  });
}

}  // namespace merivane::agent
