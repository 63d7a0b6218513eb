/*
 * Runs the restore sub-command: it asks the server for the network's backup key, opens the
 * snapshot's manifest with keys derived from that key, and lets the backup engine fetch and
 * decrypt the files. Reads go through ProgressRemote, which wraps the HTTP remote, serves the
 * manifest from the copy already fetched, and counts the bytes of fetched chunks for a progress
 * line on standard error. With an empty --target, files go back to their recorded locations. With
 * a target, files are written into a fresh staging folder beside it and renamed into place only
 * after the whole restore has succeeded, so on failure the target is left as it was.
 */
#include "admin/restore.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "admin/printers.h"
#include "backup/chunk.h"
#include "backup/engine.h"
#include "backup/paths.h"
#include "base/text.h"
#include "proto/endpoints.h"

namespace merivane::admin {
namespace {

namespace fs = std::filesystem;

struct KeyReply {
  std::string key;
  static constexpr auto fields() { return std::make_tuple(base::rec::field("key", &KeyReply::key)); }
};

// The one progress line on a terminal, redrawn at most ten times a second.
class ProgressLine {
 public:
  explicit ProgressLine(IO& io) : io_(io) {}
  // Redraws at most once per 100 ms unless forced; a total of 0 shows 100%. The carriage return
  // rewrites the line, and the padding blanks out the rest of a longer previous line.
  void update(int64_t done, int64_t total, bool force = false) {
    if (!io_.errTerminal) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    int pct = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    std::string line = fmt::format("restoring: {} of {} ({}%)", base::humanBytes(done), base::humanBytes(total), pct);
    std::string pad = width_ > line.size() ? std::string(width_ - line.size(), ' ') : "";
    width_ = line.size();
    io_.err("\r" + line + pad);
  }
  void clear() {
    // Does nothing when no line was drawn; afterwards the cursor is back at the start of an empty
    // line.
    if (!io_.errTerminal || width_ == 0) return;
    io_.err("\r" + std::string(width_, ' ') + "\r");
    width_ = 0;
  }

 private:
  IO& io_;
  std::chrono::steady_clock::time_point last_{};
  size_t width_ = 0;
};

// A fresh folder next to target, on the same file system, for the files
// until the whole snapshot is there.
base::Result<fs::path> makeStaging(const fs::path& target) {
  std::error_code ec;
  // The parent is created first so that the staging folder can sit beside the target, which keeps
  // the final rename within one folder.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return base::failf("create {}: {}", target.parent_path().string(), ec.message());
  std::random_device rd;
  for (int i = 0; i < 100; i++) {
    fs::path p = target.parent_path() /
                 fmt::format(".{}.{:08x}{}", target.filename().string(), rd(), backup::kRestoreSuffix);
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
    if (ec) return base::failf("create {}: {}", p.string(), ec.message());
  }
  return base::failf("create a folder next to {}", target.string());
}

// The folder the files go to: it may exist only as an empty folder.
base::Result<fs::path> checkTarget(const std::string& t) {
  std::error_code ec;
  // Normalized so that "out/" and "out/." both name "out"; an empty name or the file-system root
  // is refused.
  fs::path abs = fs::absolute(fs::path(t), ec);
  if (ec) return base::failf("target {}: {}", base::quote(t), ec.message());
  abs = abs.lexically_normal();
  if (abs.filename().empty()) abs = abs.parent_path();
  if (abs.filename().empty() || abs == abs.root_path()) {
    return base::failf("target {}: choose a folder to restore into", base::quote(t));
  }
  // symlink_status does not follow links, so a link at the target counts as an existing non-folder
  // and is refused.
  fs::file_status st = fs::symlink_status(abs, ec);
  // A missing target is accepted; the final rename creates it.
  if (ec && ec != std::errc::no_such_file_or_directory) return base::failf("target {}: {}", abs.string(), ec.message());
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) {
      return base::failf("{} exists and is not a folder: restore into a new or empty folder (--target)", abs.string());
    }
    if (!fs::is_empty(abs, ec)) {
      return base::failf("{} is not empty: restore into a new or empty folder (--target)", abs.string());
    }
  }
  return abs;
}

}  // namespace

ProgressRemote::ProgressRemote(backup::Remote& inner, std::string snapshotID, std::string sealedManifest,
                               std::function<void(int64_t, int64_t)> progress)
    : inner_(inner), snapshotID_(std::move(snapshotID)), manifest_(std::move(sealedManifest)),
      progress_(std::move(progress)) {}

// Uses a case-insensitive substring match against the filter, so only matching files add to the
// total.
void ProgressRemote::expect(const backup::Manifest& m, const std::string& filter) {
  std::string low = base::toLower(filter);
  for (const auto& e : m.files) {
    if (!low.empty() && base::toLower(e.path).find(low) == std::string::npos) continue;
    int64_t left = e.size;
    for (const auto& id : e.chunks) {
      // Chunk sizes are assigned in order, each at most kChunkSize and the last taking the
      // remainder, so a file of 2.5 chunks gets two full ones and a half one.
      int64_t n = std::min<int64_t>(left, static_cast<int64_t>(backup::kChunkSize));
      // Keyed by chunk ID, so a chunk shared by two files keeps one size entry, while total_ still
      // adds both files' full sizes.
      sizes_[id] = n;
      left -= n;
    }
    total_ += e.size;
  }
}

// Upload calls pass straight through; only GetChunk and GetManifest add anything.
base::Result<bool> ProgressRemote::HasChunk(const base::Context& ctx, const std::string& id) {
  return inner_.HasChunk(ctx, id);
}
base::Status ProgressRemote::PutChunk(const base::Context& ctx, const std::string& id, std::string sealed) {
  return inner_.PutChunk(ctx, id, std::move(sealed));
}
std::expected<std::string, backup::CommitError> ProgressRemote::Commit(const base::Context& ctx,
                                                                        const backup::SnapshotUpload& up) {
  return inner_.Commit(ctx, up);
}

base::Result<std::string> ProgressRemote::GetChunk(const base::Context& ctx, const std::string& id) {
  auto r = inner_.GetChunk(ctx, id);
  // A restore fetches several chunks at once: one count and one progress
  // call at a time (a process runs one restore).
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (r) {
    // Only a successful fetch of an expected chunk advances done_; an unknown ID adds nothing but
    // still triggers a redraw.
    if (auto it = sizes_.find(id); it != sizes_.end()) done_ += it->second;
    if (progress_) progress_(done_, total_);
  }
  return r;
}

base::Result<std::string> ProgressRemote::GetManifest(const base::Context& ctx, const std::string& snapshotID) {
  // The manifest already fetched to set up the count is returned instead of being downloaded
  // again.
  if (snapshotID == snapshotID_) return manifest_;
  return inner_.GetManifest(ctx, snapshotID);
}

base::Status restore(const Command& c, const Flags& f, IO& io, Api& api) {
  // The target is checked before anything is downloaded.
  std::optional<fs::path> target;
  // An empty target means restoring in place; any other target is checked before the key request.
  if (!f.text("target").empty()) {
    auto t = checkTarget(f.text("target"));
    if (!t) return std::unexpected(t.error());
    target = *t;
  }

  auto body = requestBody(c, f);
  if (!body) return std::unexpected(body.error());
  auto reply = api.call(c.method, requestPath(c, f), *body);
  if (!reply) return std::unexpected(reply.error());
  auto kr = base::rec::fromJSON<KeyReply>(*reply);
  auto raw = kr ? base::base64Decode(kr->key) : std::nullopt;
  // The key must decode from base64 to exactly 32 bytes; a reply that does not parse, bad base64
  // and a wrong length all give the same error.
  if (!raw || raw->size() != 32) return base::fail("server returned an invalid key");
  secure::Key bk;
  std::copy(raw->begin(), raw->end(), bk.bytes.begin());
  backup::Keys keys = backup::DeriveKeys(bk);

  const Session& s = api.session();
  // The backup remote reuses the session's coordination URL and token, scoped to the network given
  // by --network.
  backup::HTTPRemote remote(s.coord, "/api/v1/networks/" + proto::escapePathSegment(f.text("network")) + "/backup", s.token);
  const std::string& snap = f.text("snapshot");
  const std::string& filter = f.text("filter");
  const base::Context& ctx = io.ctx;

  auto sealed = remote.GetManifest(ctx, snap);
  if (!sealed) return std::unexpected(sealed.error());
  // Opening the manifest here tests the key before any chunk is fetched and gives the file list
  // for the progress total.
  auto manifest = keys.OpenManifest(secure::bytesOf(*sealed));
  if (!manifest) return std::unexpected(manifest.error());

  ProgressLine line(io);
  ProgressRemote counted(remote, snap, std::move(*sealed),
                         [&](int64_t done, int64_t total) { line.update(done, total); });
  counted.expect(*manifest, filter);
  // The forced first draw shows 0 of the total before the first chunk arrives.
  line.update(0, counted.total(), true);

  if (!target) {
    auto r = backup::Restore(ctx, counted, snap, "", io.logf, keys, filter);
    // The progress line is erased before any message, so the message does not share a line with
    // it.
    line.clear();
    if (!r) {
      return base::failf("restore: {} ({} file(s) were put back before that)", r.error().error.message(),
                         r.error().partial.Files);
    }
    io.out(fmt::format("Restored {} file(s) ({}) into their original locations\n", r->Files,
                       backup::HumanBytes(r->Bytes)));
    return {};
  }

  auto staging = makeStaging(*target);
  if (!staging) return std::unexpected(staging.error());
  std::string stagingText = staging->string();
  std::string finalText = target->string();
  // The engine's lines name the final folder, not the one used meanwhile.
  base::Logf logf([&io, stagingText, finalText](std::string_view l) {
    std::string s(l);
    // Replaces every occurrence, not only the first.
    for (size_t i; (i = s.find(stagingText)) != std::string::npos;) s.replace(i, stagingText.size(), finalText);
    io.logf.line(s);
  });
  auto r = backup::Restore(ctx, counted, snap, stagingText, logf, keys, filter);
  line.clear();
  std::error_code ec;
  if (!r) {
    // On failure the staging folder is removed and the error text is rewritten to name the final
    // folder, as the log lines are.
    fs::remove_all(*staging, ec);
    std::string msg = r.error().error.message();
    for (size_t i; (i = msg.find(stagingText)) != std::string::npos;) msg.replace(i, stagingText.size(), finalText);
    return base::failf("restore: {} (nothing was left in {})", msg, finalText);
  }
  // remove deletes only an empty folder, which is all checkTarget let through; its error is
  // ignored, and any trouble surfaces at the rename.
  if (fs::exists(*target, ec)) fs::remove(*target, ec);  // the empty folder it may replace
  // Renames within one parent folder, so all the files appear in the target at once.
  fs::rename(*staging, *target, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove_all(*staging, ignore);
    return base::failf("restore: move the files into {}: {}", finalText, ec.message());
  }
  io.out(fmt::format("Restored {} file(s) ({}) into {}\n", r->Files, backup::HumanBytes(r->Bytes), finalText));
  return {};
}

}  // namespace merivane::admin
