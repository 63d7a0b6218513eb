// Backups of this device against a small stand-in for the coordination
// server's backup API: the https rule and the key checks, the outcome kept
// in the state, restore targets, and a backup that a restore task (this
// device's or another's) brings back.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "backup/paths.h"
#include "backupjob/backupjob.h"
#include "base/text.h"
#include "http/client.h"
#include "http/server.h"
#include "service/version.h"

namespace merivane::backupjob {
namespace {

namespace fs = std::filesystem;

// One key per device, chunks shared, snapshots by ID with their owner.
struct FakeCoord {
  // Serves the backup API on a loopback port chosen when it starts listening.
  http::Server srv;
  // Taken by backup(), by taskGet's callbacks and by tests reading seen, so all the maps are
  // touched under this one lock.
  std::mutex mu;
  std::map<std::string, std::string> keys;  // token to Base64 key
  std::map<std::string, std::string> chunks;
  // Keeping the uploader's token lets the listing show a device only its own snapshots and lets
  // taskGet find the owner's key.
  std::map<std::string, std::pair<std::string, std::string>> snaps;  // ID to (token, sealed manifest)
  // New IDs are numbered from this list's size, so the first commit is snap-1.
  std::vector<std::string> order;                                    // snapshot IDs, oldest first
  std::vector<http::ServerRequest> seen;
  // Any other value makes /key answer with that status and the body "no".
  int keyStatus = 200;

  FakeCoord() : srv([] {
      http::ServerOptions o;
      o.log = base::Logf::discard();
      return o;
    }()) {
    srv.handle("", "/api/v1/backup/", [this](const http::ServerRequest& r) { return backup(r); });
    // Port 0 lets the system pick a free port; url() reads the bound address back.
    EXPECT_TRUE(srv.listen("127.0.0.1:0").has_value());
  }
  ~FakeCoord() { srv.stop(); }
  std::string url() { return "http://" + srv.addr(); }

  http::Response backup(const http::ServerRequest& r) {
    std::lock_guard lk(mu);
    seen.push_back(r);
    // Drops the first 7 characters, the length of "Bearer "; std::min keeps substr in range when
    // the header is shorter or absent.
    std::string tok(r.header.get("Authorization"));
    tok = tok.substr(std::min<size_t>(tok.size(), 7));
    // The path relative to the API prefix, the same prefix that BackupClient gives the remote.
    std::string rest = r.path.substr(std::string("/api/v1/backup").size());
    if (rest == "/key") {
      if (keyStatus != 200) return http::Response::text(keyStatus, "no");
      // An unknown token reads as an empty key through operator[], which BackupClient must then
      // reject.
      return http::Response::text(200, R"({"key":")" + keys[tok] + R"("})");
    }
    if (rest.starts_with("/chunks/")) {
      std::string id = rest.substr(8);
      // HEAD answers existence only, PUT stores the body as it comes, and any other method fetches
      // the chunk.
      if (r.method == "HEAD") return http::Response::text(chunks.contains(id) ? 200 : 404, "");
      if (r.method == "PUT") {
        chunks[id] = r.body;
        return http::Response::text(201, "");
      }
      auto it = chunks.find(id);
      return it == chunks.end() ? http::Response::text(404, "") : http::Response::text(200, it->second);
    }
    if (rest == "/snapshots" && r.method == "POST") {
      // The uploaded manifest bytes are kept as the sealed text that taskGet later serves.
      auto up = base::rec::fromJSON<backup::SnapshotUpload>(r.body);
      if (!up) return http::Response::text(400, up.error().message());
      std::string id = "snap-" + std::to_string(order.size() + 1);
      snaps[id] = {tok, std::string(up->manifest.data.begin(), up->manifest.data.end())};
      order.push_back(id);
      return http::Response::text(200, R"({"id":")" + id + R"("})");
    }
    if (rest == "/snapshots") {
      std::string out = "[";
      // Walking in reverse gives newest first, as Snapshots promises; the counts and time in each
      // entry are fixed rather than taken from the upload.
      for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (snaps[*it].first != tok) continue;
        // A comma goes before every entry but the first.
        if (out.size() > 1) out += ",";
        out += R"({"id":")" + *it + R"(","created":"2026-12-15T10:00:00Z","files":2,"bytes":10,"errors":0})";
      }
      return http::Response::text(200, out + "]");
    }
    return http::Response::text(404, "");
  }

  // The task endpoints: the key and manifest of snapshot snap.
  CoordGet taskGet(const std::string& snap, int status = 200) {
    // The path's ending picks the key or the manifest; the size limit is ignored.
    return [this, snap, status](const base::Context&, const std::string& path, size_t) -> base::Result<http::Response> {
      std::lock_guard lk(mu);
      http::Response r;
      r.status = status;
      // A non-200 status comes with a JSON error body, whose text restoreTask appends after the
      // status.
      if (status != 200) {
        r.body = R"({"error":"not yours"})";
        return r;
      }
      auto it = snaps.find(snap);
      if (it == snaps.end()) {
        // An unknown snapshot gives 404 with an empty body, hence "HTTP 404: " with nothing after
        // it.
        r.status = 404;
        return r;
      }
      // The key is the snapshot owner's, not the caller's, so a restore on another device can open
      // the first device's data.
      r.body = path.ends_with("/key") ? R"({"key":")" + keys[it->second.first] + R"("})" : it->second.second;
      return r;
    };
  }
};

// Base64 of 32 copies of fill: a well-formed key, with a different fill giving a different key.
std::string b64(char fill) { return base::base64Encode(std::string(32, fill)); }

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/backupjob-XXXXXX";
    // mkdtemp fills in the X's in place and returns t, which is copied into path_ before t goes
    // out of scope.
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(BackupJob, InsecureRemote) {
  struct {
    std::string url;
    bool insecure;
  } cases[] = {
      {"https://coord.example.com", false}, {"http://127.0.0.1:8080", false}, {"http://localhost", false},
      {"http://LocalHost:1/", false},       {"http://[::1]:80", false},      {"http://10.0.0.5", true},
      {"http://coord.example.com", true},   {"http://127.0.0.1.example", true}, {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(insecureRemote(c.url), c.insecure) << c.url;
}

TEST(BackupJob, KeyChecks) {
  FakeCoord s;
  Device d{s.url(), "tok", "dev1", "host", "", false};
  // A key one byte short, one byte long, non-Base64 text and an empty key all fail with the same
  // message.
  for (std::string key : {base::base64Encode(std::string(31, 'k')), base::base64Encode(std::string(33, 'k')),
                          std::string("!!not base64!!"), std::string("")}) {
    s.keys["tok"] = key;
    auto c = BackupClient(base::Context::background(), d);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "invalid backup key from server");
  }
  s.keys["tok"] = b64('k');
  auto c = BackupClient(base::Context::background(), d);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // The remote gets the coordination URL, the API prefix and the device token, and no HTTP client
  // is set.
  EXPECT_EQ(c->remote->BaseURL, s.url());
  EXPECT_EQ(c->remote->Prefix, "/api/v1/backup");
  EXPECT_EQ(c->remote->Token, "tok");
  EXPECT_FALSE(c->remote->Client);
  {
    std::lock_guard lk(s.mu);
    // The key request carries the bearer token and the agent's version and platform headers.
    const auto& r = s.seen.back();
    EXPECT_EQ(r.header.get("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header.get("X-Merivane-Version"), "1.0.17");
    EXPECT_EQ(r.header.get("X-Merivane-Platform"), service::platform());
  }
  // A non-200 key answer is reported by its status.
  s.keyStatus = 503;
  c = BackupClient(base::Context::background(), d);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "backup key: HTTP 503");
}

TEST(BackupJob, PlainHTTPRefusedBeforeAnyRequest) {
  // Nothing listens there: the refusal comes before any connection.
  Device d{"http://10.0.0.5:9", "tok", "dev1", "host", "", false};
  auto c = BackupClient(base::Context::background(), d);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), kInsecureMessage);
  // restoreTask checks the URL before it calls get, which is null here.
  proto::DeviceTask t{"t1", "restore", "snap", "", "", {}};
  auto r = restoreTask(base::Context::background(), d, t, nullptr, base::Logf::discard(), "/home/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kInsecureMessage);
}

TEST(BackupJob, Outcome) {
  base::Time now = base::Time::fromUnix(1'800'000'000);
  proto::BackupPolicy p;
  Outcome o;
  o.lastSnapshot = "old";
  // With the default policy the expected now - 23 h equals now + 1 h - 24 h, so the default
  // interval is 24 h.
  recordOutcome(o, base::fail("upload: HTTP 500: disk full"), now, p);
  EXPECT_EQ(o.lastBackup, now.add(-std::chrono::hours(23)));
  EXPECT_EQ(o.lastBackupError, "upload: HTTP 500: disk full");
  // A failure leaves the previous snapshot ID in place.
  EXPECT_EQ(o.lastSnapshot, "old");
  p.interval_hours = 6;
  recordOutcome(o, base::fail("x"), now, p);
  // With a 6 h interval: now + 1 h - 6 h = now - 5 h.
  EXPECT_EQ(o.lastBackup, now.add(-std::chrono::hours(5)));

  backup::Result r;
  r.SnapshotID = "new";
  r.CloudOnly = 3;
  // Of 25 errors only the first kKeptProblems (20) are kept, so the last one kept is /f19.
  for (int i = 0; i < 25; i++) r.Errors.push_back({"/f" + std::to_string(i), "denied"});
  recordOutcome(o, r, now, p);
  EXPECT_EQ(o.lastBackup, now);
  EXPECT_EQ(o.lastBackupError, "");
  EXPECT_EQ(o.lastSnapshot, "new");
  ASSERT_EQ(o.problems.size(), 20u);
  EXPECT_EQ(o.problems.back().path, "/f19");
  EXPECT_EQ(o.cloudOnly, 3);
  // Problems survive the round trip through the raw form, and an empty list is stored as JSON
  // null.
  EXPECT_EQ(problemsOf(problemsRaw(o.problems)), o.problems);
  EXPECT_TRUE(problemsRaw({}).value.is_null());

  // Each problem is written with the short keys p and e, and the raw policy object is embedded as
  // given.
  auto s = base::rec::toJSON(statusPart(o, base::rec::Raw{boost::json::object{{"enabled", true}}}));
  EXPECT_NE(s.find(R"("last_snapshot":"new")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("backup_problems":[{"p":"/f0","e":"denied"})"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("backup_cloud_only":3,"backup_policy":{"enabled":true})"), std::string::npos) << s;
}

TEST(BackupJob, Busy) {
  // A running backup takes precedence over updates being installed.
  EXPECT_EQ(busyError(true, false)->message(), "a backup is already running");
  EXPECT_EQ(busyError(true, true)->message(), "a backup is already running");
  EXPECT_EQ(busyError(false, true)->message(), "updates are being installed; the backup starts after that");
  EXPECT_FALSE(busyError(false, false));
}

TEST(BackupJob, OptionsFromPolicy) {
  proto::BackupPolicy p;
  p.paths = {"/data"};
  p.exclude = {"*.iso"};
  p.max_file_mb = 5;
  Device d{"https://c", "t", "dev1", "host", "/var/lib/merivane", false};
  auto o = runOptions(p, d, {}, base::Logf::discard(), nullptr);
  EXPECT_EQ(o.Paths, std::vector<std::string>{"/data"});
  // The state directory's pattern follows the policy's excludes.
  EXPECT_EQ(o.Exclude, (std::vector<std::string>{"*.iso", "/var/lib/merivane/*"}));
  // max_file_mb counts MiB, so 5 becomes 5 << 20 bytes, and 0 stays 0.
  EXPECT_EQ(o.MaxFileSize, 5 << 20);
  EXPECT_EQ(o.CachePath, "/var/lib/merivane/backup-cache.json");
  EXPECT_EQ(o.DeviceID, "dev1");
  EXPECT_EQ(o.Hostname, "host");
  p.paths.clear();
  p.max_file_mb = 0;
  o = runOptions(p, d, {}, base::Logf::discard(), nullptr);
  // Empty policy paths fall back to the default paths.
  EXPECT_EQ(o.Paths, backup::DefaultPaths());
  EXPECT_EQ(o.MaxFileSize, 0);
}

TEST(BackupJob, Targets) {
  // Only "original" in exact lowercase means in place; any other case goes to the restore folder.
  EXPECT_EQ(taskTarget("original", "s1", "/home/ann", "/st"), "");
  EXPECT_EQ(taskTarget("Original", "s1", "/home/ann", "/st"), "/home/ann/Merivane Restore/s1");
  // An empty home falls back to the state directory.
  EXPECT_EQ(taskTarget("", "s1", "", "/st"), "/st/Merivane Restore/s1");

  backup::Manifest m;
  m.device_id = "dev1";
  m.roots = {"/data", "/home/ann/Documents"};
  // For this device's own snapshot, a folder inside a root is refused, and so is the root itself.
  EXPECT_FALSE(checkTarget("/data/restore", m, "dev1").has_value());
  EXPECT_EQ(checkTarget("/data", m, "dev1").error().message(),
            "the restore folder /data is inside /data, which this device backs up; choose a folder outside it");
  // /data2 begins with the text /data but is not inside it, so the check compares whole path
  // components.
  EXPECT_TRUE(checkTarget("/data2/restore", m, "dev1").has_value());
  EXPECT_TRUE(checkTarget("/data/restore", m, "dev2").has_value());  // another device's folders
  EXPECT_TRUE(checkTarget("", m, "dev1").has_value());               // in place
}

TEST(BackupJob, BackupThenRestoreTasks) {
  FakeCoord s;
  s.keys["tok1"] = b64('a');
  s.keys["tok2"] = b64('b');
  TempDir src, state, home;
  writeFile(fs::path(src.path()) / "docs" / "a b.txt", "hello");
  writeFile(fs::path(src.path()) / "ünï.bin", std::string(100000, 'x'));
  // The state directory is also a root, but runOptions excludes its contents, so only the two
  // files under src are counted.
  writeFile(fs::path(state.path()) / "state.json", "{}");  // never backed up when inside a root

  proto::BackupPolicy p;
  p.enabled = true;
  p.paths = {src.path(), state.path()};
  Device laptop{s.url(), "tok1", "dev1", "laptop", state.path(), false};
  // No snapshotter is given, so the system's snapshotter for the state directory is used.
  auto r = doBackup(base::Context::background(), p, laptop, base::Logf::discard());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Files, 2);
  EXPECT_EQ(r->SnapshotID, "snap-1");

  auto list = Snapshots(base::Context::background(), laptop);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  auto info = snapshotInfo(list->front());
  EXPECT_EQ(info.id, "snap-1");
  EXPECT_EQ(info.files, 2);
  EXPECT_EQ(info.created, *base::parseRFC3339("2026-12-15T10:00:00Z"));

  // Onto another device: its own store has the chunks (shared here); the key
  // and the manifest come through the task.
  Device desk{s.url(), "tok2", "dev2", "desk", state.path(), false};
  proto::DeviceTask t{"t1", "restore", "snap-1", "DOCS", "", {}};
  // desk has its own token, but taskGet hands over the key of the snapshot's owner; the restore
  // target is under desk's home.
  auto out = restoreTask(base::Context::background(), desk, t, s.taskGet("snap-1"), base::Logf::discard(), home.path());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::string target = home.path() + "/Merivane Restore/snap-1";
  EXPECT_EQ(*out, "restored 1 file(s), 5 B to " + target);
  // Each file keeps its absolute source path below the target.
  EXPECT_EQ(readFile(target + src.path() + "/docs/a b.txt"), "hello");
  // Only the 5-byte file is restored; the 100000-byte one is absent.
  EXPECT_FALSE(fs::exists(target + src.path() + "/ünï.bin"));

  // This device's own snapshot into a folder it backs up: refused.
  proto::DeviceTask inside{"t2", "restore", "snap-1", "", "", {}};
  // With home inside src, the default target falls inside a folder that laptop backs up, so its
  // own snapshot is refused.
  out = restoreTask(base::Context::background(), laptop, inside, s.taskGet("snap-1"), base::Logf::discard(),
                    src.path());
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("which this device backs up"), std::string::npos) << out.error().message();

  // A 403 from the task endpoint fails at the key step, with the server's error text appended.
  out = restoreTask(base::Context::background(), desk, t, s.taskGet("snap-1", 403), base::Logf::discard(), home.path());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "restore key: HTTP 403: not yours");
  // An unknown snapshot ID fails at the key step with a 404 and no text.
  out = restoreTask(base::Context::background(), desk, t, s.taskGet("gone"), base::Logf::discard(), home.path());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "restore key: HTTP 404: ");
}

}  // namespace
}  // namespace merivane::backupjob
