// A backup of a real folder tree through the development coordination server
// (its own process, on loopback), restored into a folder and compared byte
// for byte, with the owner's permission bits and modification times; then a
// second backup that uploads nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/engine.h"
#include "backup/paths.h"
#include "base/child_process_test.h"
#include "base/record.h"
#include "base/text.h"
#include "http/client.h"
#include "proto/messages.h"

namespace merivane::backup {
namespace {

namespace fs = std::filesystem;

// The development server, and the URL it prints first.
struct Server : base::testing::ChildProcess {
  // The base URL taken from the server's first output line.
  std::string url;

  bool start(std::vector<std::string> args) {
    if (!ChildProcess::start(std::move(args))) return false;
    std::smatch m;
    std::string first = line();
    if (!std::regex_search(first, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+))"))) return false;
    url = m[1];
    return true;
  }
};

// The body of the backup key answer: a single "key" field, decoded as bytes.
struct KeyAnswer {
  base::rec::Bytes key;
  static constexpr auto fields() { return std::make_tuple(base::rec::field("key", &KeyAnswer::key)); }
};

// One entry of the snapshot list. Counts that are missing from the JSON stay at 0.
struct SnapInfo {
  std::string id;
  base::Time created;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t errors = 0;
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("id", &SnapInfo::id), field("created", &SnapInfo::created),
                           field("files", &SnapInfo::files), field("bytes", &SnapInfo::bytes),
                           field("errors", &SnapInfo::errors));
  }
};

// The same seed always gives the same bytes, and any byte value, NUL included, can appear.
std::string randomText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Reads the whole file as binary. A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps concurrent test processes apart. remove_all first clears anything left
    // by an earlier run that had the same ID.
    dir = fs::temp_directory_path() / ("backup-roundtrip-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "src");
    // The server keeps its backup store inside the test directory, so TearDown removes it too.
    ASSERT_TRUE(srv.start({COORD_BINARY, "--http", "127.0.0.1:0", "--authkey", "mvk-backup-test",
                           "--backup-dir", (dir / "store").string()}));
    proto::Key nodeKey;
    // This device's key is all 3s; the second device later uses all 4s, so the two register as
    // different devices.
    nodeKey.bytes.fill(3);
    http::Request req;
    req.method = "POST";
    req.url = srv.url + "/api/v1/register";
    req.header.set("Content-Type", "application/json");
    req.body = base::rec::toJSON(proto::RegisterRequest{"mvk-backup-test", "laptop", "windows", nodeKey, ""});
    auto r = client.send(req, base::Context::background());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->status, 200) << r->body;
    auto reg = base::rec::fromJSON<proto::RegisterResponse>(r->body);
    ASSERT_TRUE(reg.has_value());
    token = reg->machine_token;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Sends the bearer header only for a non-empty token. A failed send records a failure and
  // returns a default Response.
  http::Response get(const std::string& path, const std::string& tok) {
    http::Request req;
    req.url = srv.url + path;
    if (!tok.empty()) req.header.set("Authorization", "Bearer " + tok);
    auto r = client.send(req, base::Context::background());
    EXPECT_TRUE(r.has_value());
    return r ? *r : http::Response{};
  }

  // Writes the file, sets its mode, and sets both access and modification time to the same seconds
  // and nanoseconds. It records the content in files for the comparison after restore.
  void put(const std::string& rel, const std::string& content, mode_t mode, int64_t sec, long nsec) {
    fs::path p = dir / "src" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    files[rel] = content;
  }

  fs::path dir;
  Server srv;
  http::Client client;
  std::string token;
  std::map<std::string, std::string> files;
};

TEST_F(RoundTrip, BackUpRestoreAndBackUpAgain) {
  // The key: only for the device's own token.
  EXPECT_EQ(get("/api/v1/backup/key", "").status, 401);
  EXPECT_EQ(get("/api/v1/backup/key", "not-a-token").status, 401);
  auto kr = get("/api/v1/backup/key", token);
  ASSERT_EQ(kr.status, 200) << kr.body;
  auto ka = base::rec::fromJSON<KeyAnswer>(kr.body);
  ASSERT_TRUE(ka.has_value());
  ASSERT_EQ(ka->key.data.size(), 32u);
  secure::Key bk;
  // Copies the 32 bytes checked above into the backup key.
  std::copy(ka->key.data.begin(), ka->key.data.end(), bk.bytes.begin());
  EXPECT_EQ(get("/api/v1/backup/key", token).body, kr.body) << "the same key every time";

  // Size is 9 × 1048576 + 12345 = 9,449,529 bytes; the extra bytes make the last chunk a partial
  // one.
  std::string big = randomText((9u << 20) + 12345, 1);
  put("big.bin", big, 0640, 1600000000, 123456789);
  // Same content as big.bin, so its chunks are shared and add nothing new.
  put("copy/big-again.bin", big, 0600, 1600000001, 0);
  put("a/b/c/deep.txt", "deep inside\n", 0644, 1500000000, 5);
  // Empty files, read-only (0444), and one whose nanoseconds are at the top of the range
  // (999999999).
  put("a/empty", "", 0444, 1400000000, 0);
  put("a/b/empty-too", "", 0600, 1400000001, 999999999);
  put("ünïcödé/名前.txt", "unicode names\n", 0755, 1700000000, 42);
  // dup1 and dup2 have the same content, so they count as one new chunk.
  put("a/dup1.txt", "same content", 0644, 1600000002, 0);
  put("a/b/dup2.txt", "same content", 0644, 1600000003, 0);

  HTTPRemote remote(srv.url, "/api/v1/backup", token);
  RunOptions o;
  o.Keys = DeriveKeys(bk);
  o.Paths = {(dir / "src").string()};
  // Keeping the cache lets the second run list unchanged files from it.
  o.CachePath = (dir / "state" / "backup-cache.json").string();
  o.DeviceID = "dev";
  o.Hostname = "laptop";
  auto r1 = backup::Run(base::Context::background(), remote, o);
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  EXPECT_EQ(r1->Files, 8);
  EXPECT_THAT(r1->Errors, ::testing::IsEmpty());
  // big.bin: 3 chunks, shared by its copy; deep, unicode and one dup chunk.
  EXPECT_EQ(r1->NewChunks, 6);

  auto lr = get("/api/v1/backup/snapshots", token);
  ASSERT_EQ(lr.status, 200);
  auto list = base::rec::fromJSON<std::vector<SnapInfo>>(lr.body);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, r1->SnapshotID);
  EXPECT_EQ((*list)[0].files, 8);
  EXPECT_EQ((*list)[0].bytes, r1->Bytes);

  std::string target = (dir / "restored").string();
  // Restores snapshot r1 into target, using the same keys that made it.
  auto rr = Restore(base::Context::background(), remote, r1->SnapshotID, target, base::Logf::discard(), o.Keys, "");
  ASSERT_TRUE(rr.has_value()) << rr.error().error.message();
  EXPECT_EQ(rr->Files, 8);
  for (const auto& [rel, content] : files) {
    std::string orig = (dir / "src" / rel).string();
    // RestorePath maps each original source path to where it lands under target.
    std::string back = *RestorePath(target, orig);
    EXPECT_EQ(readFile(back), content) << rel;
    struct stat a, b;
    ASSERT_EQ(::stat(orig.c_str(), &a), 0);
    ASSERT_EQ(::stat(back.c_str(), &b), 0) << back;
    // Permissions are not restored beyond the owner's: read and write, and
    // execute where the file had it.
    EXPECT_EQ(b.st_mode & 07777, 0600 | (a.st_mode & 0100)) << rel;
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << rel;
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << rel;
  }
  // Counts files still carrying the ".merivane-restore" suffix. None may remain after a successful
  // restore.
  size_t leftovers = 0;
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    if (e.path().string().ends_with(".merivane-restore")) leftovers++;
  }
  EXPECT_EQ(leftovers, 0u);

  // Unchanged: listed from the cache, nothing read or uploaded.
  auto r2 = backup::Run(base::Context::background(), remote, o);
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_EQ(r2->NewChunks, 0);
  EXPECT_EQ(r2->UploadedBytes, 0);
  // Reused counts the files taken from the cache; all 8 are.
  EXPECT_EQ(r2->Reused, 8);
  // Without the cache every file is read again, and still nothing is sent.
  o.CachePath.clear();
  auto r3 = backup::Run(base::Context::background(), remote, o);
  ASSERT_TRUE(r3.has_value()) << r3.error().message();
  EXPECT_EQ(r3->NewChunks, 0);
  EXPECT_EQ(r3->Reused, 0);
  auto m2 = ListFiles(base::Context::background(), remote, r2->SnapshotID, o.Keys);
  auto m3 = ListFiles(base::Context::background(), remote, r3->SnapshotID, o.Keys);
  ASSERT_TRUE(m2.has_value() && m3.has_value());
  // The cached run and the uncached run must record identical file lists.
  EXPECT_EQ(m2->files, m3->files);

  // Names that are not snapshot IDs reach no file.
  EXPECT_EQ(get("/api/v1/backup/snapshots/" + r1->SnapshotID + "/manifest", token).status, 200);
  // An encoded path traversal in a snapshot name gets 404, and one in a chunk name gets 400.
  EXPECT_EQ(get("/api/v1/backup/snapshots/..%2F..%2Fkey/manifest", token).status, 404);
  EXPECT_EQ(get("/api/v1/backup/chunks/..%2Fkey", token).status, 400);

  // Another device sees none of it.
  proto::Key otherNode;
  otherNode.bytes.fill(4);
  http::Request req;
  req.method = "POST";
  req.url = srv.url + "/api/v1/register";
  req.header.set("Content-Type", "application/json");
  req.body = base::rec::toJSON(proto::RegisterRequest{"mvk-backup-test", "desktop", "windows", otherNode, ""});
  auto other = client.send(req, base::Context::background());
  ASSERT_TRUE(other.has_value());
  auto otherReg = base::rec::fromJSON<proto::RegisterResponse>(other->body);
  ASSERT_TRUE(otherReg.has_value());
  std::string otherToken = otherReg->machine_token;
  // Each device gets its own backup key.
  EXPECT_NE(get("/api/v1/backup/key", otherToken).body, kr.body);
  EXPECT_EQ(get("/api/v1/backup/snapshots", otherToken).body, "[]");
  EXPECT_EQ(get("/api/v1/backup/snapshots/" + r1->SnapshotID + "/manifest", otherToken).status, 404);
  // The first chunk of the first file is readable with its owner's token and not found with the
  // other device's token.
  std::string chunk = m2->files[0].chunks[0];
  EXPECT_EQ(get("/api/v1/backup/chunks/" + chunk, token).status, 200);
  EXPECT_EQ(get("/api/v1/backup/chunks/" + chunk, otherToken).status, 404);
}

}  // namespace
}  // namespace merivane::backup
