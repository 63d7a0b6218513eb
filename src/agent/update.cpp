// The agent's side of updates: pinning the release key, acting on offers
// (verify, download, check, stage, exit 75; or ask for a revert, exit 76)
// and reporting what happened to the coordination server.
#include <boost/json.hpp>

#include "agent/agent.h"
#include "agent/coord.h"
#include "base/text.h"
#include "http/client.h"
#include "release/release.h"
#include "service/version.h"
#include "updater/updater.h"

namespace merivane::agent {
namespace {

// Bounds both the HTTP client timeout and the context deadline of one binary download.
constexpr auto kDownloadLimit = std::chrono::minutes(30);
// Bounds each report to the coordination server; a report that times out is only logged.
constexpr auto kReportLimit = std::chrono::seconds(20);

// Path-safe form of an ID taken from the server.
std::string pathEscape(std::string_view s) {
  // Keeps unreserved URI characters and percent-encodes every other byte with two uppercase hex
  // digits, so the release ID rel/1 becomes rel%2F1 and cannot add path segments; iterating
  // unsigned char keeps bytes above 0x7F from formatting as negative numbers.
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// Returns the version set by setRunningVersion, or the built-in service version while none is set;
// guarded by mu_ because update worker threads read it.
std::string Agent::runningVersion() {
  std::lock_guard lk(mu_);
  return runningVersion_.empty() ? std::string(service::kVersion) : runningVersion_;
}

void Agent::setRunningVersion(std::string v) {
  std::lock_guard lk(mu_);
  runningVersion_ = std::move(v);
}

// Returns a copy of exit_ taken under mu_; it stays empty until an offer requests an exit.
std::optional<ExitError> Agent::exitRequested() {
  std::lock_guard lk(mu_);
  return exit_;
}

// Marks the supervisor's last rollout as already tried, using the same rollout|action keys
// offerUpdate dedups on, so an offer for it is ignored for the life of this process; e.g. a
// rolled_back result for r1 adds r1|install.
void Agent::markStartupResult() {
  auto r = updater::StartupResult();
  if (!r || r->RolloutID.empty()) return;
  std::lock_guard lk(mu_);
  updating_.insert(r->RolloutID + "|install");
  // A failed revert too: the same order would only fail again, restart
  // after restart.
  if (r->State == "reverted" || r->State == "revert_failed") updating_.insert(r->RolloutID + "|revert");
}

// A non-empty built-in key makes the announcement irrelevant, since trustedKey always prefers it.
// Otherwise the first non-empty announced key is pinned: saved in the state store if it parses,
// held in memory only if not. A pinned key is never replaced here, and an empty announcement is
// ignored.
void Agent::handleUpdateKey(const std::string& key) {
  if (!release::builtinKey().empty()) return;
  std::string pinned = store_.read([](const nodeState& st) { return st.updateKey; });
  if (pinned.empty()) {
    std::lock_guard lk(mu_);
    pinned = unsavedUpdateKey_;
  }
  if (pinned.empty() && !key.empty()) {
    auto pub = release::ParsePublic(key);
    if (!pub) {
      // Pinned for this process only: every install fails with the parse
      // error until the agent restarts.
      std::lock_guard lk(mu_);
      unsavedUpdateKey_ = key;
      return;
    }
    // The emptiness check is repeated inside the update, so if another thread pinned a key between
    // the read above and here, this call writes nothing and returns false.
    bool pinnedNow = store_.update([&](nodeState& st) {
      if (!st.updateKey.empty()) return false;
      st.updateKey = key;
      return true;
    });
    if (pinnedNow) {
      logf_("updates: pinned release signing key {}", release::KeyID(*pub));
      return;
    }
    // Having lost that race, compare against whichever key was saved.
    pinned = store_.read([](const nodeState& st) { return st.updateKey; });
  }
  // Runs on every announcement, so a server that keeps sending another key warns each time, while
  // sending the pinned key or nothing stays quiet.
  if (!key.empty() && key != pinned) {
    logf_(
        "updates: WARNING: the server announces a different release signing key than the one this device "
        "trusts; updates signed with it will be refused");
  }
}

// Prefers the built-in key, then the key in the state store, then one held in memory; an
// unparseable in-memory key makes every call fail with the parse error.
base::Result<std::vector<uint8_t>> Agent::trustedKey() {
  if (!release::builtinKey().empty()) return release::ParsePublic(release::builtinKey());
  std::string pinned = store_.read([](const nodeState& st) { return st.updateKey; });
  if (pinned.empty()) {
    std::lock_guard lk(mu_);
    pinned = unsavedUpdateKey_;
  }
  if (pinned.empty()) return base::fail("no release signing key pinned on this device");
  return release::ParsePublic(pinned);
}

void Agent::offerUpdate(const base::rec::Raw& offer) {
  // A null offer means nothing is on offer. The JSON is serialized and parsed again into the typed
  // offer, and a malformed one is only logged, never reported.
  if (offer.value.is_null()) return;
  auto o = base::rec::fromJSON<proto::UpdateOffer>(boost::json::serialize(offer.value));
  if (!o) {
    logf_("updates: bad update offer: {}", o.error());
    return;
  }
  offerUpdate(*o);
}

void Agent::offerUpdate(const proto::UpdateOffer& offer) {
  // The rollout|action key is inserted before any work, so a repeat of the same rollout and
  // action, even after a failure, is ignored until restart; install and revert of one rollout
  // count separately.
  std::string key = offer.rollout_id + "|" + offer.action;
  {
    std::lock_guard lk(mu_);
    if (!updating_.insert(key).second) return;
  }
  std::lock_guard jl(updateJobs_.mu);
  // Each accepted offer runs on its own thread held in updateJobs_; a failure is reported as
  // failed, from the running version, with the error text.
  updateJobs_.threads.emplace_back([this, offer] {
    if (auto st = applyOffer(offer); !st) {
      logf_("updates: {} {} failed: {}", offer.action, offer.version, st.error());
      report(offer.rollout_id, "failed", runningVersion(), offer.version, st.error().message());
    }
  });
}

base::Status Agent::applyOffer(const proto::UpdateOffer& offer) {
  const std::string& dir = store_.dir();
  // Staging and the exit codes are meant for the supervisor, and without a state directory there
  // is nowhere to stage.
  if (!updater::IsWorker() || dir.empty()) {
    return base::fail(
        "this agent runs without the update supervisor (--no-supervisor); restart it normally to receive updates");
  }
  std::string running = runningVersion();
  if (offer.action == "revert") {
    logf_("updates: administrator reverted {}; returning to the previous version", offer.version);
    // A revert carries no binary, hash or size: the pending record names only the rollout, the
    // offered version and the running one, and no report is sent before the exit.
    updater::Pending p{"merivane", offer.rollout_id, offer.version, running, "", false, "", 0};
    if (auto st = updater::RequestRevert(dir, p); !st) return st;
    requestExit(kExitRevertUpdate, "reverting update");
    return {};
  }

  // Checks run in this order, each returning on the first failure: trusted key, signature,
  // component, platform, offered against signed version, then downgrade.
  auto key = trustedKey();
  if (!key) return std::unexpected(key.error());
  release::Signed sig{offer.manifest, offer.signature, offer.key_id};
  auto m = release::Verify(sig, {*key});
  if (!m) return std::unexpected(m.error());
  if (m->component != "merivane") return base::failf("release is for {}, not the agent", m->component);
  if (m->Platform() != service::platform()) {
    return base::failf("release is for {}, this device is {}", m->Platform(), service::platform());
  }
  if (m->version != offer.version) {
    return base::failf("signed version {} differs from offered {}", m->version, offer.version);
  }
  // Only a strictly newer version passes, unless it is signed as a downgrade or the running build
  // is dev: from 1.0.17, 1.0.18 is taken while 1.0.17 and 1.0.16 are refused; from 1.0.19, 1.0.18
  // needs allow_downgrade.
  if (!(release::Compare(m->version, running) > 0 || m->allow_downgrade || running == "dev")) {
    return base::failf("refusing to downgrade from {} to {} (not signed as a downgrade)", running, m->version);
  }
  logf_("updates: downloading Merivane {} ({:.1f} MB)", m->version, static_cast<double>(m->size) / 1048576.0);

  // The body is held in memory, at most one byte more than the signed size.
  http::ClientOptions co;
  co.timeout = kDownloadLimit;
  // A body one byte over the signed size still arrives whole, so a 5001-byte body for a 5000-byte
  // manifest reaches CheckBinary; anything longer fails in the client. A negative signed size sets
  // the limit to zero.
  co.maxBodyBytes = m->size < 0 ? 0 : static_cast<size_t>(m->size) + 1;
  http::Client client(co);
  http::Request req;
  req.method = "GET";
  req.url = coordBase() + std::string(proto::kReleasesPath) + pathEscape(offer.release_id) + "/binary";
  req.header.set("Authorization", "Bearer " + store_.token());
  req.header.set(std::string(kVersionHeader), running);
  req.header.set(std::string(kPlatformHeader), std::string(service::platform()));
  base::Context ctx = life_.withTimeout(kDownloadLimit);
  auto resp = client.send(req, ctx);
  ctx.cancel();
  if (!resp) {
    // A body past the limit is a binary of the wrong size.
    if (resp.error().message().find(fmt::format("response body larger than {} bytes", co.maxBodyBytes)) !=
        std::string::npos) {
      return base::failf("size {} does not match manifest ({})", co.maxBodyBytes, m->size);
    }
    return base::wrapErr("download", resp.error());
  }
  // Any status but 200 fails before the body is checked, e.g. download: HTTP 404.
  if (resp->status != 200) return base::failf("download: HTTP {}", resp->status);
  if (auto st = release::CheckBinary(*m, resp->body); !st) return st;

  // The supervisor installs the staged file only with the size and hash
  // that were signed.
  updater::Pending p{"merivane", offer.rollout_id, m->version, running, "", false, m->sha256, m->size};
  if (auto st = updater::Stage(dir, resp->body, p); !st) return base::wrapErr("stage", st.error());
  // The report is sent synchronously, before the exit is requested, so the server hears of the
  // install before the process goes down.
  report(offer.rollout_id, "installing", running, m->version, "");
  logf_("updates: verified {} (signed by {}); restarting to install it", m->version, release::KeyID(*key));
  requestExit(kExitInstallUpdate, "installing update " + m->version);
  return {};
}

// Posts one report with the agent's token; a failure is logged and not retried, so callers never
// see it.
void Agent::report(const std::string& rolloutID, const std::string& state, const std::string& from,
                   const std::string& version, const std::string& error) {
  proto::UpdateReport r{rolloutID, state, from, version, error};
  base::Context ctx = life_.withTimeout(kReportLimit);
  auto st = call(ctx, "POST", proto::kUpdateReportPath, store_.token(), r);
  ctx.cancel();
  if (!st) logf_("updates: report: {}", st.error());
}

// Prefers the supervisor's startup result and then returns without touching any pending record.
// Otherwise a pending record is reported as succeeded only if it was not a revert and its version
// is the one now running, and it is cleared whether reported or not.
void Agent::reportStartupResult() {
  std::string running = runningVersion();
  if (auto r = updater::StartupResult(); r && !r->RolloutID.empty()) {
    logf_("updates: {} {} ({})", r->State, r->Version, r->Reason);
    report(r->RolloutID, r->State, running, r->Version, r->Reason);
    return;
  }
  const std::string& dir = store_.dir();
  if (dir.empty()) return;
  auto p = updater::ReadPending(dir);
  if (!p) return;
  // E.g. a record for 1.0.19 while 1.0.17 runs is cleared without a report.
  if (!p->revert && p->version == running) {
    logf_("updates: now running {}", running);
    report(p->rollout_id, "succeeded", p->from_version, p->version, "");
  }
  updater::ClearPending(dir);
}

}  // namespace merivane::agent
