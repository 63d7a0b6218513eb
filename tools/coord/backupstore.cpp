/*
 * Serves each device's backup key, sealed chunks and snapshots over HTTP, kept either in memory or
 * below a folder, and wires those routes into the coordination server. Coord::addBackupRoutes
 * authenticates the device, strips the "/api/v1/backup" prefix and passes the rest to
 * BackupStore::handle, which checks the device and chunk IDs and dispatches to key, chunk, commit,
 * list or manifest. One mutex guards the per-device map and the fault counters, and deviceLocked
 * fills a device's entry from disk on first use and gives it a key. Restore tasks recorded by
 * noteTaskLocked let a device read the chunks, key and manifest of another device's snapshot, but
 * only within its own network.
 */
#include "coord/backupstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <openssl/rand.h>

#include "base/file.h"
#include "base/record.h"
#include "base/text.h"
#include "coord/coord.h"
#include "coord/internal.h"
#include "coord/store.h"

namespace merivane::coord {

using http::Response;
namespace fs = std::filesystem;

namespace {

// Body of GET /key. The key is held as rec::Bytes rather than as text, so its 32 raw bytes go
// through the record layer's byte encoding.
struct KeyAnswer {
  base::rec::Bytes key;
  static constexpr std::string_view kName = "BackupKeyResponse";
  static constexpr auto fields() { return std::make_tuple(base::rec::field("key", &KeyAnswer::key)); }
};

// Body of POST /snapshots: the sealed manifest, the IDs of every chunk it refers to, and counts.
// The counts are copied into the snapshot unchecked.
struct UploadIn {
  base::rec::Bytes manifest;
  std::vector<std::string> chunks;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t errors = 0;
  static constexpr std::string_view kName = "SnapshotUpload";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("manifest", &UploadIn::manifest), field("chunks", &UploadIn::chunks),
                           field("files", &UploadIn::files), field("bytes", &UploadIn::bytes),
                           field("errors", &UploadIn::errors));
  }
};

// The 409 body that commit returns when chunks are not yet stored; each missing ID is listed once.
struct MissingAnswer {
  std::string error;
  std::vector<std::string> missing;
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("error", &MissingAnswer::error), field("missing", &MissingAnswer::missing));
  }
};

struct IDAnswer {
  std::string id;
  static constexpr auto fields() { return std::make_tuple(base::rec::field("id", &IDAnswer::id)); }
};

// The snapshot record that is written to snapshots/<id>.json and returned by list. It is Snap
// without the manifest.
struct SnapInfo {
  std::string id;
  base::Time created;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t errors = 0;
  static constexpr std::string_view kName = "Snapshot";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("id", &SnapInfo::id), field("created", &SnapInfo::created),
                           field("files", &SnapInfo::files), field("bytes", &SnapInfo::bytes),
                           field("errors", &SnapInfo::errors));
  }
};

// Chunk IDs are 64 lower-case hex digits; nothing else names a file.
bool validChunkID(std::string_view id) {
  // For example, an ID in upper-case hex, or one of 63 characters, is refused. Because only these
  // characters pass, the ID can serve as a file name, and its first two characters serve as the
  // name of a subfolder.
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Accepts 1 to 64 letters, digits, '-' or '_'. Names with '/' or '.' fail, so a device or snapshot
// name joined into a path is always exactly one path component.
bool validName(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
         });
}

// The 200 answer for chunk and manifest reads; the body is returned as-is.
Response bytesResponse(std::string body) {
  Response r;
  r.status = 200;
  r.header.set("Content-Type", "application/octet-stream");
  r.body = std::move(body);
  return r;
}

// Every read failure, a missing file included, becomes nullopt, and callers treat that as
// "absent".
std::optional<std::string> readAll(const std::string& path) {
  auto r = base::readFile(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Writes through a temporary name that is synced and renamed into place, so
// that a reader never sees half a file and a stored chunk, manifest or key
// survives a power loss once the answer said so.
bool writeAll(const std::string& path, std::string_view data) {
  // The parent folder (for example chunks/<two hex>/) is created with mode 0700 on demand, so the
  // first chunk with a new two-digit prefix creates its folder.
  if (!base::Dir::openOrCreate(fs::path(path).parent_path().string(), 0700)) return false;
  return base::writeFileAtomic(path, data, 0600).has_value();
}

}  // namespace

// An empty dir puts every method into memory mode; a non-empty dir puts them into folder mode.
BackupStore::BackupStore(std::string dir, base::Logf log) : dir_(std::move(dir)), log_(std::move(log)) {}

// device has already passed validName in every caller, so this joins a single path component.
std::string BackupStore::devDir(const std::string& device) const { return dir_ + "/" + device; }

BackupStore::Device& BackupStore::deviceLocked(const std::string& device) {
  auto [it, added] = devices_.try_emplace(device);
  Device& d = it->second;
  if (!added) return d;
  if (!dir_.empty()) {
    // A key file that cannot be read, or whose length is not exactly 32 bytes, leaves d.key empty,
    // and the branch below then makes a new key and writes it over that file.
    if (auto k = readAll(devDir(device) + "/key"); k && k->size() == 32) d.key = *k;
    std::error_code ec;
    // The error_code form means a missing snapshots folder yields no entries instead of throwing.
    for (const auto& e : fs::directory_iterator(devDir(device) + "/snapshots", ec)) {
      if (e.path().extension() != ".json") continue;
      auto body = readAll(e.path().string());
      if (!body) continue;
      auto info = base::rec::fromJSON<SnapInfo>(*body);
      if (!info || !validName(info->id)) continue;
      d.snaps.push_back(Snap{info->id, info->created, info->files, info->bytes, info->errors, ""});
    }
    std::sort(d.snaps.begin(), d.snaps.end(), [](const Snap& a, const Snap& b) {
      return a.created != b.created ? a.created < b.created : a.id < b.id;
    });
  }
  // A device with no stored key gets 32 random bytes. A RAND_bytes failure aborts the process
  // rather than hand out a key that is not random. A failed write is only logged, and the
  // in-memory key is still served.
  if (d.key.empty()) {
    d.key.resize(32);
    if (RAND_bytes(reinterpret_cast<uint8_t*>(d.key.data()), 32) != 1) std::abort();
    if (!dir_.empty() && !writeAll(devDir(device) + "/key", d.key)) {
      log_("coord: backup store: cannot write the key of {}", device);
    }
  }
  return d;
}

// Memory mode looks the ID up in the map. Folder mode checks whether the file exists, so a chunk
// "ab12…" is present exactly when chunks/ab/ab12… can be stat'ed.
bool BackupStore::hasChunkLocked(const std::string& device, const std::string& id) {
  if (dir_.empty()) return deviceLocked(device).chunks.contains(id);
  struct stat st;
  return ::stat((devDir(device) + "/chunks/" + id.substr(0, 2) + "/" + id).c_str(), &st) == 0;
}

// In folder mode this walks chunks/ recursively and counts only regular files named by a valid
// chunk ID; any other file is not counted. A missing chunks/ folder gives 0.
size_t BackupStore::chunkCount(const std::string& device) {
  std::lock_guard lk(mu_);
  if (dir_.empty()) return deviceLocked(device).chunks.size();
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(devDir(device) + "/chunks", ec); it != fs::end(it); it.increment(ec)) {
    if (it->is_regular_file() && validChunkID(it->path().filename().string())) n++;
  }
  return n;
}

// The name is checked before the lock, so a malformed name never reaches deviceLocked. A valid but
// unknown name still gets an entry, with a new key, as a side effect of the lookup.
bool BackupStore::hasSnapshot(const std::string& device, const std::string& snap) {
  if (!validName(device)) return false;
  std::lock_guard lk(mu_);
  const Device& d = deviceLocked(device);
  return std::any_of(d.snaps.begin(), d.snaps.end(), [&](const Snap& s) { return s.id == snap; });
}

Response BackupStore::handle(const std::string& device, const std::string& method, const std::string& rest,
                             const std::string& body) {
  // The device check comes first, so every branch below can build paths from device.
  if (!validName(device)) return errorResponse(400, "bad device ID");
  if (rest == "/key") {
    if (method != "GET") return errorResponse(405, "method not allowed");
    return key(device);
  }
  if (base::startsWith(rest, "/chunks/")) {
    // substr(8) drops the 8 characters of "/chunks/".
    std::string id = rest.substr(8);
    if (!validChunkID(id)) return errorResponse(400, "bad chunk ID");
    return chunk(device, method, id, body);
  }
  if (rest == "/snapshots") {
    if (method == "GET") return list(device);
    if (method == "POST") return commit(device, body);
    return errorResponse(405, "method not allowed");
  }
  if (base::startsWith(rest, "/snapshots/") && base::endsWith(rest, "/manifest")) {
    // 11 is the length of "/snapshots/" and 9 the length of "/manifest". For example,
    // "/snapshots/abc/manifest" is 23 characters long, so substr(11, 23 - 20) yields "abc".
    std::string id = rest.substr(11, rest.size() - 11 - 9);
    if (method != "GET") return errorResponse(405, "method not allowed");
    // An ID that is not a valid name cannot match a stored snapshot, so it gets 404 rather than
    // 400.
    if (!validName(id)) return errorResponse(404, "no such snapshot");
    return manifest(device, id);
  }
  return errorResponse(404, "404 page not found");
}

void BackupStore::setFaults(Faults f) {
  std::lock_guard lk(mu_);
  faults_ = std::move(f);
  // The count restarts, so chunksOK counts only the uploads made after these faults were set.
  faultPuts_ = 0;
}

Response BackupStore::key(const std::string& device) {
  std::lock_guard lk(mu_);
  // The fault key is sent as a plain JSON string rather than through KeyAnswer's byte encoding, so
  // the device receives exactly that text.
  if (!faults_.key.empty()) {
    boost::json::object o;
    o["key"] = faults_.key;
    return jsonResponse(boost::json::serialize(o));
  }
  const std::string& k = deviceLocked(device).key;
  KeyAnswer a;
  a.key.data.assign(k.begin(), k.end());
  return jsonResponse(base::rec::toJSON(a));
}

Response BackupStore::chunk(const std::string& device, const std::string& method, const std::string& id,
                            const std::string& body) {
  // The path is built for every method but is used only in folder mode.
  std::string path = devDir(device) + "/chunks/" + id.substr(0, 2) + "/" + id;
  if (method == "HEAD") {
    std::lock_guard lk(mu_);
    return hasChunkLocked(device, id) ? Response::text(200, "") : Response::text(404, "");
  }
  if (method == "PUT") {
    // Bodies that are too short are refused before any fault counting or storage happens.
    if (body.size() < 29) return errorResponse(400, "a sealed chunk has at least 29 bytes");
    {
      std::lock_guard lk(mu_);
      // With chunkStatus set, the first chunksOK uploads are accepted and counted, and every later
      // one is refused. For example, with chunksOK = 2 the third PUT gets chunkStatus.
      if (faults_.chunkStatus != 0) {
        if (faultPuts_ >= faults_.chunksOK) return errorResponse(faults_.chunkStatus, "the storage refuses new chunks");
        faultPuts_++;
      }
    }
    if (dir_.empty()) {
      std::lock_guard lk(mu_);
      // Storing an ID that is already present replaces its bytes.
      deviceLocked(device).chunks[id] = body;
    } else {
      {
        std::lock_guard lk(mu_);
        // This call exists only for its side effect of creating the device's entry and key before
        // the first chunk. The file is then written outside mu_, so uploads of different chunks do
        // not wait on each other.
        deviceLocked(device);
      }
      if (!writeAll(path, body)) return errorResponse(500, "cannot store the chunk");
    }
    return Response::text(201, "");
  }
  if (method == "GET") {
    if (dir_.empty()) {
      std::lock_guard lk(mu_);
      auto& chunks = deviceLocked(device).chunks;
      auto it = chunks.find(id);
      if (it == chunks.end()) return errorResponse(404, "no such chunk");
      return bytesResponse(it->second);
    }
    // The read happens without mu_. writeAll renames files into place, so this read sees either a
    // whole chunk or none.
    auto b = readAll(path);
    if (!b) return errorResponse(404, "no such chunk");
    return bytesResponse(std::move(*b));
  }
  return errorResponse(405, "method not allowed");
}

Response BackupStore::commit(const std::string& device, const std::string& body) {
  // The body is fully validated before mu_ is taken, so a malformed upload never touches store
  // state.
  auto up = base::rec::fromJSON<UploadIn>(body);
  if (!up) return errorResponse(400, "bad request: " + up.error().message());
  if (up->manifest.data.size() < 29) return errorResponse(400, "missing sealed manifest");
  for (const auto& c : up->chunks) {
    if (!validChunkID(c)) return errorResponse(400, "bad chunk ID " + base::quote(c));
  }
  std::lock_guard lk(mu_);
  Device& d = deviceLocked(device);
  MissingAnswer miss;
  std::set<std::string> seen;
  // seen removes repeated IDs, so a chunk listed twice is checked and reported once.
  for (const auto& c : up->chunks) {
    if (seen.insert(c).second && !hasChunkLocked(device, c)) miss.missing.push_back(c);
  }
  // If any chunk is missing, nothing is stored. The client can upload the listed chunks and post
  // the same body again.
  if (!miss.missing.empty()) {
    miss.error = fmt::format("{} chunk(s) missing", miss.missing.size());
    return jsonResponse(base::rec::toJSON(miss), 409);
  }
  Snap s;
  s.created = base::Time::nowUTC();
  // The id is the creation time in RFC 3339 form with '-' and ':' removed, followed by '-' and a
  // random hex suffix. This lets two snapshots made in the same second still differ.
  std::string stamp = base::formatRFC3339(base::Time::fromUnix(s.created.unix));
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  s.id = stamp + "-" + randomHex(4);
  s.files = up->files;
  s.bytes = up->bytes;
  s.errors = up->errors;
  std::string sealed(up->manifest.data.begin(), up->manifest.data.end());
  if (!dir_.empty()) {
    std::string base = devDir(device) + "/snapshots/" + s.id;
    SnapInfo info{s.id, s.created, s.files, s.bytes, s.errors};
    // The manifest is written before the .json file. Since deviceLocked loads snapshots only from
    // .json files, a snapshot reappears after a restart only if both writes succeeded.
    if (!writeAll(base + ".manifest", sealed) || !writeAll(base + ".json", base::rec::toJSON(info))) {
      return errorResponse(500, "cannot store the snapshot");
    }
  } else {
    s.manifest = std::move(sealed);
  }
  // The snapshot is added only after its files are stored. Its created time is now, so appending
  // keeps snaps oldest-first.
  d.snaps.push_back(s);
  log_("coord: backup snapshot {} of {}: {} files, {} bytes", s.id, device, s.files, s.bytes);
  return jsonResponse(base::rec::toJSON(IDAnswer{s.id}));
}

Response BackupStore::list(const std::string& device) {
  std::lock_guard lk(mu_);
  Device& d = deviceLocked(device);
  std::vector<SnapInfo> out;
  // Walking the list backwards returns the newest snapshot first.
  for (auto it = d.snaps.rbegin(); it != d.snaps.rend(); ++it) {
    out.push_back(SnapInfo{it->id, it->created, it->files, it->bytes, it->errors});
  }
  return jsonResponse(base::rec::toJSON(out));
}

Response BackupStore::manifest(const std::string& device, const std::string& snap) {
  std::lock_guard lk(mu_);
  Device& d = deviceLocked(device);
  // Linear search by id. Because the id is known, a manifest file that cannot be read is a 500,
  // not a 404.
  for (const auto& s : d.snaps) {
    if (s.id != snap) continue;
    if (dir_.empty()) return bytesResponse(s.manifest);
    auto b = readAll(devDir(device) + "/snapshots/" + s.id + ".manifest");
    if (!b) return errorResponse(500, "cannot read the manifest");
    return bytesResponse(std::move(*b));
  }
  return errorResponse(404, "no such snapshot");
}

// ---- registration ----

void Coord::addBackupRoutes(http::Server& s) {
  // The store is created once and kept in backups_, which handleTaskBackup and the control routes
  // also use.
  if (!backups_) backups_ = std::make_shared<BackupStore>(opts_.backupDir, opts_.log);
  auto h = [this](const http::ServerRequest& r) -> Response {
    std::string device;
    {
      // The device identity is settled under the coordinator's mu_, which is released before the
      // store takes its own mutex. This code therefore never holds both locks at once.
      std::lock_guard lk(mu_);
      auto d = authLocked(r);
      if (!d) return errorResponse(d.error());
      device = (*d)->id;
    }
    constexpr std::string_view kPrefix = "/api/v1/backup";
    // For example, "/api/v1/backup/chunks/<id>" leaves "/chunks/<id>" for handle.
    std::string rest = r.path.substr(kPrefix.size());
    Response resp = backups_->handle(device, r.method, rest, r.body);
    // A restore task brings another device's snapshot: its chunks are read
    // from that device's store (same network only).
    if (resp.status == 404 && (r.method == "GET" || r.method == "HEAD") && base::startsWith(rest, "/chunks/")) {
      for (const auto& from : restoreSources(device)) {
        // The fallback is only for chunk reads that missed in the device's own store. The first
        // source store that answers 200 wins, and if none does, the original 404 stands.
        Response other = backups_->handle(from, r.method, rest, "");
        if (other.status == 200) return other;
      }
    }
    return resp;
  };
  s.handle("", "/api/v1/backup/", h);
  s.handle("GET", "/api/v1/tasks/", [this](const http::ServerRequest& r) { return handleTaskBackup(r); });
}

// Only tasks whose "kind" is "restore" and whose "id" is a string are recorded. A missing or
// non-string "snapshot" is stored as "", and a task with an id already recorded replaces the
// earlier entry.
void Coord::noteTaskLocked(const DeviceRec& d, const boost::json::object& task) {
  const auto* kind = task.if_contains("kind");
  const auto* id = task.if_contains("id");
  const auto* snap = task.if_contains("snapshot");
  if (!kind || !kind->is_string() || kind->as_string() != "restore" || !id || !id->is_string()) return;
  restoreTasks_[std::string(id->as_string())] =
      RestoreTask{d.id, snap && snap->is_string() ? std::string(snap->as_string()) : ""};
}

// The device IDs and networks are copied under mu_, and the store is then asked without it. The
// first device that has the snapshot is returned, along with its network, and "" is returned if
// none has it. Each lookup may create store entries for devices that had none.
std::string Coord::snapshotOwner(const std::string& snap, std::string* network) {
  std::vector<std::pair<std::string, std::string>> devs;
  {
    std::lock_guard lk(mu_);
    for (const auto& d : st_.devices) devs.emplace_back(d.id, d.network);
  }
  for (const auto& [id, net] : devs) {
    if (backups_->hasSnapshot(id, snap)) {
      if (network) *network = net;
      return id;
    }
  }
  return "";
}

// This gathers the snapshots named by this device's restore tasks and keeps those whose owner is
// another device in the same network. A device unknown to deviceLocked has network "", so it only
// matches owners that also have network "".
std::vector<std::string> Coord::restoreSources(const std::string& device) {
  std::vector<std::string> snaps;
  std::string net;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, t] : restoreTasks_) {
      if (t.device == device && !t.snapshot.empty()) snaps.push_back(t.snapshot);
    }
    if (const DeviceRec* d = deviceLocked(device)) net = d->network;
  }
  std::vector<std::string> out;
  for (const auto& s : snaps) {
    std::string ownerNet;
    std::string owner = snapshotOwner(s, &ownerNet);
    if (!owner.empty() && owner != device && ownerNet == net) out.push_back(owner);
  }
  return out;
}

// A path such as "/api/v1/tasks/t1/key" splits into {"t1", "key"}. The task must be a restore task
// of the calling device, and the snapshot's owner must be in that device's network. Only then are
// the owner's key or manifest returned, through the store's ordinary handlers.
Response Coord::handleTaskBackup(const http::ServerRequest& r) {
  // GET /api/v1/tasks/<id>/key and /manifest: the restore task's snapshot.
  std::vector<std::string> seg = base::split(std::string_view(r.path).substr(std::string_view("/api/v1/tasks/").size()), '/');
  if (seg.size() != 2 || (seg[1] != "key" && seg[1] != "manifest")) return errorResponse(404, "404 page not found");
  auto tid = percentDecode(seg[0]);
  if (!tid) return errorResponse(404, "no such task");
  std::string device, network;
  RestoreTask task;
  {
    std::lock_guard lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    device = (*d)->id;
    network = (*d)->network;
    auto it = restoreTasks_.find(*tid);
    if (it == restoreTasks_.end() || it->second.device != device) return errorResponse(404, "no such restore task");
    task = it->second;
  }
  // This check comes after authentication and the task lookup, so an unknown task is reported as
  // such even on a server without backups.
  if (!backups_) return errorResponse(404, "backups are not offered");
  std::string ownerNet;
  std::string owner = snapshotOwner(task.snapshot, &ownerNet);
  if (owner.empty()) return errorResponse(404, "no snapshot " + base::quote(task.snapshot));
  // Owner and requester are compared by network, which is the same rule restoreSources applies to
  // chunk reads.
  if (ownerNet != network) {
    opts_.log("coord: restore task {} of {}: snapshot {} belongs to another organization; refused", *tid, device,
              task.snapshot);
    return errorResponse(403, "snapshot " + base::quote(task.snapshot) + " belongs to another organization");
  }
  if (seg[1] == "key") {
    opts_.log("coord: restore key of {} handed to {} for task {}", owner, device, *tid);
    return backups_->handle(owner, "GET", "/key", "");
  }
  return backups_->handle(owner, "GET", "/snapshots/" + task.snapshot + "/manifest", "");
}

}  // namespace merivane::coord
