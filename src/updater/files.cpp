// The files that the worker and the supervisor share.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/text.h"
#include "updater/internal.h"
#include "updater/updater.h"

namespace merivane::updater {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A failure to create the directory is ignored here; writeFileAtomic reports it. The file gets
// mode 0600.
base::Status writePending(const std::string& stateDir, const Pending& p) {
  std::error_code ec;
  std::filesystem::create_directories(stateDir, ec);
  return base::writeFileAtomic(joinPath(stateDir, kPendingFile), base::rec::toJSONIndent(p), 0600);
}

}  // namespace

std::string joinPath(const std::string& dir, std::string_view name) {
  // ("/var/x", "p") gives "/var/x/p", and ("", "p") gives "p".
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

base::Result<std::string> readFile(const std::string& path) { return base::readFile(path); }

std::string resultLine(const Result& r) {
  // Only Reason can contain "|" and still round-trip, because parseResultLine puts the rest of the
  // line into it.
  return r.State + "|" + r.RolloutID + "|" + r.Version + "|" + r.Reason;
}

std::optional<Result> parseResultLine(std::string_view line) {
  // An empty line, such as an unset variable read by StartupResult, gives no result.
  if (line.empty()) return std::nullopt;
  std::string* out[4];
  Result r;
  out[0] = &r.State;
  out[1] = &r.RolloutID;
  out[2] = &r.Version;
  out[3] = &r.Reason;
  for (int i = 0; i < 4; i++) {
    // The first three fields end at the next bar, and the fourth takes the rest. "ok|r1" gives
    // State "ok" and RolloutID "r1", with Version and Reason empty.
    size_t bar = i < 3 ? line.find('|') : std::string_view::npos;
    *out[i] = std::string(line.substr(0, bar));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  return r;
}

// For example, "1.2/3 beta" becomes "1.2_3_beta", so a version cannot add path separators to the
// file name.
std::string sanitize(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

base::Result<Pending> Stage(const std::string& stateDir, std::string_view binary, Pending p) {
  std::string dir = joinPath(stateDir, kUpdatesDir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::sysError("mkdir " + dir, ec.value()));
  ::chmod(dir.c_str(), 0700);
  std::string path = joinPath(dir, p.component + "-" + sanitize(p.version) + ".exe");
  if (auto st = base::writeFileAtomic(path, binary, 0755); !st) return std::unexpected(st.error());
  p.staged = path;
  // The pending record is written after the binary, so any record names a file that is already
  // complete.
  if (auto st = writePending(stateDir, p); !st) return std::unexpected(st.error());
  return p;
}

base::Status RequestRevert(const std::string& stateDir, Pending p) {
  // The other fields are kept, so the supervisor can report the rollout and version of the revert.
  p.revert = true;
  return writePending(stateDir, p);
}

base::Result<Pending> ReadPending(const std::string& stateDir) {
  auto data = readFile(joinPath(stateDir, kPendingFile));
  if (!data) return std::unexpected(data.error());
  return base::rec::fromJSON<Pending>(*data);
}

void ClearPending(const std::string& stateDir) {
  ::unlink(joinPath(stateDir, kPendingFile).c_str());
  std::error_code ec;
  std::filesystem::remove_all(joinPath(stateDir, kUpdatesDir), ec);
}

void MarkHealthy(std::string_view version) {
  // Without the variable, set only by the supervisor, this does nothing.
  std::string path = env("MERIVANE_HEALTH_FILE");
  if (path.empty()) return;
  Health h;
  h.pid = ::getpid();
  h.time = base::Time::nowUTC();
  h.version = std::string(version);
  (void)base::writeFileAtomic(path, base::rec::toJSON(h), 0600);
}

std::optional<Result> StartupResult() { return parseResultLine(env("MERIVANE_UPDATE_RESULT")); }

// Only the exact value "1" counts.
bool IsWorker() { return env("MERIVANE_WORKER") == "1"; }

}  // namespace merivane::updater
