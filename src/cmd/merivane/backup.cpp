/*
 * Runs the backup sub-commands now, list, files and restore. cmdBackup parses flags into a Cmd and
 * gives it a context that an interrupt cancels, unless the caller supplied one; Cmd::run then
 * dispatches. "now" works only through the agent's local HTTP API, while a helper thread polls its
 * progress. list, files and restore load this device's state and reach the backup store directly,
 * with list falling back to the agent when the state cannot be read. ProgressLine redraws one
 * carriage-return line, fed during restores by CountingRemote.
 */
#include "cmd/merivane/backup.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "backup/engine.h"
#include "backup/paths.h"
#include "backupjob/backupjob.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/merivane/up.h"
#include "http/client.h"
#include "patch/patch.h"
#include "platform/terminal.h"
#include "service/service.h"

namespace merivane::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// A remote that counts the restored files and bytes for the progress line
// (sizes of the chunks taken from the manifest).
class CountingRemote : public backupjob::ManifestRemote {
 public:
  CountingRemote(backup::Remote& inner, std::string snap, std::string sealed, const backup::Manifest& m,
                 const std::string& filter, ProgressLine& line)
      : ManifestRemote(inner, std::move(snap), std::move(sealed)), line_(line) {
    std::string low = base::toLower(filter);
    // Only files whose path contains the filter, ignoring case, are counted; an empty filter
    // counts every file.
    for (const auto& e : m.files) {
      if (!low.empty() && base::toLower(e.path).find(low) == std::string::npos) continue;
      files_++;
      total_ += e.size;
      int64_t left = e.size;
      for (size_t i = 0; i < e.chunks.size(); i++) {
        // Every chunk holds kChunkSize bytes except the file's last, which holds the remainder. A
        // file of 2*kChunkSize+10 bytes maps to kChunkSize, kChunkSize and 10.
        int64_t n = std::min<int64_t>(left, static_cast<int64_t>(backup::kChunkSize));
        left -= n;
        sizes_[e.chunks[i]] = n;
        // Fetching the first chunk of a file marks that file as started.
        if (i == 0) firsts_.insert(e.chunks[i]);
      }
    }
    // Draws "file 0 of N" at once, before any fetch.
    show(true);
  }
  // Called by several fetches at once.
  base::Result<std::string> GetChunk(const base::Context& ctx, const std::string& id) override {
    // The fetch runs outside the lock so concurrent fetches overlap; only the counting is
    // serialized.
    auto r = ManifestRemote::GetChunk(ctx, id);
    std::lock_guard lk(mu_);
    // file_ advances even on a failed or repeated fetch, so show clamps it to files_.
    if (firsts_.contains(id)) file_++;
    if (r) {
      // Bytes count only for chunks that arrived.
      if (auto it = sizes_.find(id); it != sizes_.end()) done_ += it->second;
    }
    show(false);
    return r;
  }

 private:
  void show(bool force) {
    line_.show(restoreProgressText(std::min(file_, files_), files_, done_, total_,
                                   std::chrono::steady_clock::now() - start_),
               force);
  }
  ProgressLine& line_;
  std::mutex mu_;  // the counts and the line
  std::map<std::string, int64_t> sizes_;
  std::set<std::string> firsts_;
  int64_t files_ = 0, file_ = 0, total_ = 0, done_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

struct Cmd {
  Cmd(BackupIO& i, base::Context c) : io(i), ctx(std::move(c)) {}
  BackupIO& io;
  base::Context ctx;
  std::string sub, stateDir, api, snapshot, target, filter;
  bool allowInsecure = false;

  int fail(const std::string& line) {
    // Failures go through the standard logger like every command's; tests
    // capture the bare line.
    if (io.err == stderr) {
      // Flushes stdout first, so earlier output appears before the logged line.
      std::fflush(io.out);
      base::logLine(line);
    } else {
      put(io.err, line + "\n");
    }
    return 1;
  }
  // io.terminal overrides the check. Otherwise stderr decides, since the progress line is drawn
  // there.
  bool terminal() const { return io.terminal.value_or(platform::isTerminal(platform::StdStream::kErr)); }

  base::Result<http::Response> agentCall(const std::string& method, const std::string& path,
                                         std::chrono::nanoseconds limit) {
    // Creates a fresh client per call, so each call carries its own timeout.
    http::ClientOptions o;
    o.timeout = limit;
    http::Client c(o);
    http::Request req;
    req.method = method;
    req.url = "http://" + api + path;
    req.header.set("X-Merivane", "1");
    return c.send(req, ctx);
  }

  int now() {
    put(io.out, "Backing up (this can take a while the first time)...\n");
    // The agent does the work; on a terminal a line shows how far it is,
    // as the agent's API tells.
    bool term = terminal();
    ProgressLine line(io.err, term);
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::thread poller;
    if (term) {
      // Polls at least once, then every 500 ms until finished is set. The lock is dropped around
      // the HTTP call, so the main thread can set finished without waiting for it.
      poller = std::thread([&] {
        auto start = std::chrono::steady_clock::now();
        std::unique_lock lk(mu);
        do {
          lk.unlock();
          auto p = progress();
          lk.lock();
          std::optional<int64_t> files;
          int64_t bytes = 0;
          // A missing answer or an idle agent shows "starting". Forced drawing is fine here
          // because the wait already paces it.
          if (p && p->running) {
            files = p->files;
            bytes = p->bytes;
          }
          line.show(backupProgressText(files, bytes, std::chrono::steady_clock::now() - start), true);
        } while (!cv.wait_for(lk, 500ms, [&] { return finished; }));
      });
    }
    // Blocks for up to two hours while the agent runs the backup.
    auto r = agentCall("POST", "/backup/run", 2h);
    {
      // finished is set under mu so the poller's wait predicate cannot miss it. The line is
      // cleared only after the thread is joined.
      std::lock_guard lk(mu);
      finished = true;
    }
    cv.notify_all();
    if (poller.joinable()) poller.join();
    line.clear();
    base::Status st;
    if (!r) {
      st = std::unexpected(r.error());
    } else if (r->status != 200) {
      // The trimmed body of a non-200 answer becomes the error message.
      st = base::fail(std::string(base::trimSpace(r->body)));
    }
    if (!st) return fail(fmt::format("backup: {} (is `merivane up` running?)", st.error().message()));
    put(io.out, "Backup complete. See `merivane backup list`.\n");
    return 0;
  }

  // How far the agent's backup is; nothing when the agent cannot say.
  std::optional<backupjob::ProgressView> progress() {
    auto r = agentCall("GET", "/backup/progress", 5s);
    // Transport, status and decoding failures all give nothing.
    if (!r || r->status != 200) return std::nullopt;
    auto p = base::rec::fromJSON<backupjob::ProgressView>(r->body);
    if (!p) return std::nullopt;
    return *p;
  }

  // The snapshots through the running agent.
  int listThroughAgent() {
    auto r = agentCall("GET", "/backup/snapshots", 60s);
    base::Result<std::vector<boost::json::object>> list;
    if (!r) {
      list = std::unexpected(r.error());
    } else if (r->status != 200) {
      list = base::fail(std::string(base::trimSpace(r->body)));
    } else {
      boost::system::error_code ec;
      auto v = boost::json::parse(r->body, ec);
      // The answer must be a JSON array. Elements that are not objects are skipped.
      if (ec || !v.is_array()) {
        list = base::fail(ec ? ec.message() : "want a list of snapshots");
      } else {
        list.emplace();
        for (auto& x : v.as_array()) {
          if (x.is_object()) list->push_back(std::move(x.as_object()));
        }
      }
    }
    if (!list) {
      return fail(fmt::format("backup list: {} (is Merivane running? or run this in an administrator window)",
                              list.error().message()));
    }
    printList(*list);
    return 0;
  }

  void printList(const std::vector<boost::json::object>& list) {
    auto zone = patch::localZone();
    std::vector<std::array<std::string, 5>> rows{{"SNAPSHOT", "CREATED", "FILES", "SIZE", "ERRORS"}};
    for (const auto& o : list) {
      auto s = backupjob::snapshotInfo(o);
      // A zero creation time leaves the cell empty.
      rows.push_back({s.id, s.created.isZero() ? "" : patch::dateMinute(s.created, zone), std::to_string(s.files),
                      backup::HumanBytes(s.bytes), std::to_string(s.errors)});
    }
    std::array<size_t, 5> w{};
    for (const auto& r : rows) {
      // Widths count runes, not bytes. With the header FILES (5) and values like "12", the column
      // is 5 wide.
      for (size_t i = 0; i < 5; i++) w[i] = std::max(w[i], base::runeCount(r[i]));
    }
    std::string text;
    for (const auto& r : rows) {
      std::string l;
      // Every column but the last is padded to its width plus two spaces, for example 7 for FILES.
      for (size_t i = 0; i < 5; i++) l += i + 1 < 5 ? base::padRight(r[i], w[i] + 2) : r[i];
      text += l + "\n";
    }
    put(io.out, text);
    printProblems();
  }

  void printProblems() {
    http::ClientOptions o;
    o.timeout = 5s;
    http::Client c(o);
    auto r = c.get("http://" + api + "/status", ctx);
    // Best effort: when the status cannot be fetched or decoded, nothing more is printed.
    if (!r || r->status != 200) return;
    auto st = base::rec::fromJSON<backupjob::StatusPart>(r->body);
    if (!st) return;
    std::string text;
    if (!st->backup_problems.empty()) {
      text += fmt::format("\nNot backed up last time ({}):\n", st->last_snapshot);
      for (const auto& p : st->backup_problems) text += "  " + p.path + "\n      " + p.message + "\n";
    }
    if (st->backup_cloud_only > 0) {
      text += fmt::format("\n{} file(s) were skipped because they are only in the cloud (OneDrive and the like) and "
                          "not downloaded to this computer.\n",
                          st->backup_cloud_only);
    }
    put(io.out, text);
  }

  int run() {
    // "now" needs no local state, because the agent does the work.
    if (sub == "now") return now();
    auto state = agent::LoadState(stateDir, io.read);
    if (!state) {
      // Only a permission error has a way out: list asks the agent, while files and restore ask
      // for an administrator. Any other error is reported as is.
      bool perm = state.error().is("permission");
      if (perm && sub == "list") return listThroughAgent();
      if (perm && (sub == "files" || sub == "restore")) {
        return fail(fmt::format("backup {}: the backup keys of this device can only be read by an administrator: run "
                                "this in an administrator window (Windows: \"Run as administrator\"; Linux and macOS: "
                                "sudo)",
                                sub));
      }
      return fail(state.error().message());
    }
    backupjob::Device d;
    d.coordURL = state->CoordURL();
    d.machineToken = state->machineToken;
    d.deviceID = state->DeviceID();
    d.stateDir = stateDir;
    d.allowInsecure = allowInsecure;

    auto list = backupjob::Snapshots(ctx, d);
    if (!list) return fail(fmt::format("backup {}: {}", sub, list.error().message()));
    if (sub == "list") {
      printList(*list);
      return 0;
    }
    std::string snap = snapshot;
    // Without --snapshot, the list's first entry is used. An empty list ends the command.
    if (snap.empty() && !list->empty()) snap = backupjob::snapshotInfo(list->front()).id;
    if (snap.empty()) return fail("no snapshots yet");
    auto c = backupjob::BackupClient(ctx, d);
    if (!c) return fail(fmt::format("backup {}: {}", sub, c.error().message()));
    if (sub == "files") return files(*c, snap);
    // Any sub-command that reaches this point is restore.
    return restore(*c, d, snap);
  }

  int files(backupjob::Client& c, const std::string& snap) {
    auto m = backup::ListFiles(ctx, *c.remote, snap, c.keys);
    if (!m) return fail(fmt::format("backup files: {}", m.error().message()));
    auto zone = patch::localZone();
    std::string low = base::toLower(filter);
    std::string text;
    for (const auto& f : m->files) {
      // Uses the same case-insensitive substring filter as CountingRemote.
      if (!low.empty() && base::toLower(f.path).find(low) == std::string::npos) continue;
      text += fmt::format("{:>10}  {}  {}\n", backup::HumanBytes(f.size), patch::dateMinute(f.mtime, zone), f.path);
    }
    put(io.out, text);
    return 0;
  }

  int restore(backupjob::Client& c, const backupjob::Device& d, const std::string& snap) {
    std::error_code ec;
    // Relative targets, including the default merivane-restore, resolve against the current
    // directory.
    fs::path abs = fs::absolute(target.empty() ? fs::path("merivane-restore") : fs::path(target), ec);
    if (ec) return fail(fmt::format("backup restore: {}: {}", target, ec.message()));
    // lexically_normal folds "." and ".." parts. Trailing slashes are then trimmed while more than
    // one character remains, which keeps a bare root.
    std::string to = abs.lexically_normal().string();
    while (to.size() > 1 && to.back() == '/') to.pop_back();

    // The manifest is fetched and opened here to check the target and to size the progress. Its
    // sealed form is handed on to CountingRemote.
    auto sealed = c.remote->GetManifest(ctx, snap);
    if (!sealed) return fail(fmt::format("backup restore: {}", sealed.error().message()));
    auto m = c.keys.OpenManifest(secure::bytesOf(*sealed));
    if (!m) return fail(fmt::format("backup restore: {}", m.error().message()));
    if (auto st = backupjob::checkTarget(to, *m, d.deviceID); !st) {
      return fail(fmt::format("backup restore: {}", st.error().message()));
    }
    ProgressLine line(io.err, terminal());
    CountingRemote remote(*c.remote, snap, std::move(*sealed), *m, filter, line);
    // Clears the progress line before each log line, so the two never share a row.
    base::Logf logf([&line](std::string_view l) {
      line.clear();
      base::logLine(std::string(l));
    });
    auto r = backup::Restore(ctx, remote, snap, to, logf, c.keys, filter);
    line.clear();
    if (!r) {
      // On failure, the number of files restored before the error is still reported.
      return fail(fmt::format("backup restore: {} ({} file(s) were restored before that)", r.error().error.message(),
                              r.error().partial.Files));
    }
    put(io.out, fmt::format("Restored {} file(s) ({}) from {} into {}\n", r->Files, backup::HumanBytes(r->Bytes),
                            snap, to));
    return 0;
  }
};

}  // namespace

void ProgressLine::show(const std::string& line, bool force) {
  if (!on_) return;
  auto now = std::chrono::steady_clock::now();
  // Unforced redraws are throttled to one per 200 ms.
  if (!force && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  // Spaces cover what a longer previous line left behind: after 30 characters, a 25-character line
  // gets 5 spaces.
  std::string pad = width_ > line.size() ? std::string(width_ - line.size(), ' ') : "";
  width_ = line.size();
  put(f_, "\r" + line + pad);
}

void ProgressLine::clear() {
  if (!on_ || width_ == 0) return;
  // Blanks the last drawn width and returns the cursor, leaving the row empty for the next output.
  put(f_, "\r" + std::string(width_, ' ') + "\r");
  width_ = 0;
}

std::string progressRate(int64_t bytes, std::chrono::nanoseconds elapsed) {
  double s = std::chrono::duration<double>(elapsed).count();
  // Under half a second, no rate is shown. For example, 10,485,760 bytes over 4 s gives 2,621,440
  // bytes per second, which HumanBytes formats.
  if (s < 0.5) return "";
  return ", " + backup::HumanBytes(static_cast<int64_t>(static_cast<double>(bytes) / s)) + "/s";
}

std::string backupProgressText(std::optional<int64_t> files, int64_t bytes, std::chrono::nanoseconds elapsed) {
  if (!files) return "backing up: starting";
  return fmt::format("backing up: {} file(s), {}{}", *files, backup::HumanBytes(bytes), progressRate(bytes, elapsed));
}

std::string restoreProgressText(int64_t file, int64_t files, int64_t done, int64_t total,
                                std::chrono::nanoseconds elapsed) {
  return fmt::format("restoring: file {} of {}, {} of {}{}", file, files, backup::HumanBytes(done),
                     backup::HumanBytes(total), progressRate(done, elapsed));
}

int cmdBackup(std::span<const std::string> args, BackupIO io) {
  if (args.empty()) {
    put(io.err, kBackupUsage);
    return 2;
  }
  const std::string& sub = args[0];
  // Unknown sub-commands are rejected before any flag is parsed.
  if (sub != "now" && sub != "list" && sub != "files" && sub != "restore") {
    put(io.err, fmt::format("unknown backup command {}\n", base::quote(sub)));
    put(io.err, kBackupUsage);
    return 2;
  }
  // A caller's context is used as is. Otherwise, an interrupt-cancelable one is made below.
  base::Context ctx = io.ctx ? *io.ctx : base::Context::background();
  Cmd c(io, ctx);
  c.sub = sub;
  base::FlagSet fs("backup " + sub);
  fs.stringVar(&c.stateDir, "state", defaultStateDir(), "state directory");
  fs.stringVar(&c.api, "api", "127.0.0.1:41112", "agent status API");
  fs.stringVar(&c.snapshot, "snapshot", "", "snapshot ID (default: latest)");
  fs.stringVar(&c.target, "target", "", "restore into this folder (default: ./merivane-restore)");
  fs.stringVar(&c.filter, "filter", "", "only files whose path contains this text");
  fs.boolVar(&c.allowInsecure, "allow-insecure-http", false, "allow a plain-http server (testing only)");
  std::string flagText;
  // Help prints the flag text and exits 0; a flag error prints it and exits 2.
  switch (fs.parse(args.subspan(1), flagText)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      put(io.err, flagText);
      return 0;
    case base::FlagSet::Outcome::kError:
      put(io.err, flagText);
      return 2;
  }
  if (!io.ctx) {
    // An interrupt cancels the work under way.
    auto [pctx, stop] = service::Context();
    c.ctx = pctx;
    int rc = c.run();
    stop();
    return rc;
  }
  return c.run();
}

}  // namespace merivane::cmd
