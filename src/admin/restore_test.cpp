// admin restore against a recording server that holds one sealed snapshot:
// the files land in the target only when the whole snapshot is there.
#include "admin/restore.h"

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/testing_test.h"
#include "backup/chunk.h"
#include "base/text.h"

namespace merivane::admin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Answer;
using testing::Recorder;
using testing::Runner;

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string rather
// than an error.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Each test gets a sealed three-file snapshot: chunk and manifest routes on the recorder, plus a
// restore-key reply carrying the backup key in base64.
class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    secure::Key bk;
    bk.bytes.fill(7);
    // Keys are derived before any add call because add needs them to compute chunk IDs and seal
    // the chunks.
    keys = backup::DeriveKeys(bk);
    rec.answer("POST /api/v1/networks/acme/backup/restore-key",
               Answer{200, R"({"key":")" + base::base64Encode(std::span<const uint8_t>(bk.bytes)) + R"("})"});
    // The 5 MiB file takes more than one chunk, so its chunk order matters. The empty file has no
    // chunks at all, because the loop in add never runs.
    add("C:\\Users\\ann\\Documents\\a.txt", std::string(5u << 20, 'a'));  // two chunks
    add("C:\\Users\\ann\\Documents\\b.txt", "bee");
    add("C:\\Users\\ann\\Pictures\\c.jpg", "");
    backup::Manifest m;
    m.device_id = "d-1";
    m.roots = {"C:\\Users\\ann"};
    m.files = entries;
    // Sealed only after every add, since the manifest copies entries. A failed seal stops the test
    // inside SetUp.
    auto sealed = keys.SealManifest(m);
    ASSERT_TRUE(sealed.has_value());
    rec.answer("GET /api/v1/networks/acme/backup/snapshots/s-1/manifest",
               Answer{200, std::string(sealed->begin(), sealed->end()), "application/octet-stream"});
  }

  // Cuts content into kChunkSize pieces, the last possibly shorter, and serves each sealed piece
  // at its chunk route. The entry keeps the chunk IDs in file order.
  void add(const std::string& path, const std::string& content) {
    backup::FileEntry e;
    e.path = path;
    e.size = static_cast<int64_t>(content.size());
    e.mtime = base::Time::fromUnix(1700000000);
    for (size_t off = 0; off < content.size(); off += backup::kChunkSize) {
      std::string_view part = std::string_view(content).substr(off, backup::kChunkSize);
      std::string id = keys.ChunkID(secure::bytesOf(part));
      auto sealed = keys.SealChunk(id, secure::bytesOf(part));
      rec.answer("GET /api/v1/networks/acme/backup/chunks/" + id,
                 Answer{200, std::string(sealed.begin(), sealed.end()), "application/octet-stream"});
      e.chunks.push_back(id);
    }
    entries.push_back(e);
  }

  // Common arguments point the command at the recorder with token "tok" and snapshot s-1; extra
  // appends per-test flags such as --target or --filter.
  testing::Outcome run(Runner& r, std::vector<std::string> extra) {
    std::vector<std::string> args = {"restore", "--coord", rec.url(), "--token", "tok", "--network", "acme",
                                     "--snapshot", "s-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return r.run(args);
  }

  Recorder rec;
  backup::Keys keys;
  std::vector<backup::FileEntry> entries;
};

TEST_F(Restore, WholeSnapshotIntoAFolderWithProgress) {
  Runner r;
  // A terminal on stderr turns on the carriage-return progress line checked below.
  r.errTerminal = true;
  fs::path target = r.path("out");
  auto o = run(r, {"--target", target.string()});
  ASSERT_TRUE(o.ok) << o.error;
  // The total is 5,242,880 + 3 + 0 = 5,242,883 bytes, shown as "5.0 MB".
  EXPECT_EQ(o.out, "Restored 3 file(s) (5.0 MB) into " + target.string() + "\n");
  EXPECT_EQ(readAll(target / "C/Users/ann/Documents/a.txt"), std::string(5u << 20, 'a'));
  EXPECT_EQ(readAll(target / "C/Users/ann/Documents/b.txt"), "bee");
  EXPECT_TRUE(fs::exists(target / "C/Users/ann/Pictures/c.jpg"));
  // The first progress report is 0 of the total, before any chunk arrives.
  EXPECT_THAT(o.err, HasSubstr("\rrestoring: 0 B of 5.0 MB (0%)"));
  EXPECT_THAT(o.err, HasSubstr("restore: 3 file(s), 5.0 MB written to " + target.string() + "\n"))
      << "the engine's line names the target, not the folder used meanwhile";
  // The key request must come first, carry the snapshot ID as its body, and every request must use
  // the bearer token.
  auto seen = rec.take();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /api/v1/networks/acme/backup/restore-key");
  EXPECT_EQ(seen[0].body, R"({"snapshot":"s-1"})");
  for (const auto& s : seen) EXPECT_EQ(s.authorization, "Bearer tok");
  // Only what was downloaded is left next to the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(r.path("")), fs::directory_iterator()), 1);
}

// The lowercase-insensitive filter "PICTURES" selects only the Pictures entry. With no --target,
// the default folder is created under the current directory. The working directory is restored
// before any assertion so a failure cannot leave it changed.
TEST_F(Restore, FilterAndRelativeTargetQuietWithoutTerminal) {
  Runner r;
  fs::path old = fs::current_path();
  fs::current_path(r.path(""));
  auto o = run(r, {"--filter", "PICTURES"});
  fs::current_path(old);
  ASSERT_TRUE(o.ok) << o.error;
  fs::path target = r.path("") / "merivane-restore";
  // Compared in normalised form, the way the command prints the path.
  EXPECT_EQ(o.out, "Restored 1 file(s) (0 B) into " + target.lexically_normal().string() + "\n");
  EXPECT_TRUE(fs::exists(target / "C/Users/ann/Pictures/c.jpg"));
  EXPECT_FALSE(fs::exists(target / "C/Users/ann/Documents"));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("\r")));
}

// The chunk of the second file (b.txt) answers 500. The error must keep the server's status and
// text, and neither the target nor any temporary folder may remain.
TEST_F(Restore, FailureLeavesNothingBehind) {
  Runner r;
  fs::path target = r.path("out");
  rec.answer("GET /api/v1/networks/acme/backup/chunks/" + entries[1].chunks[0], Answer{500, "disk error"});
  auto o = run(r, {"--target", target.string()});
  EXPECT_FALSE(o.ok);
  EXPECT_THAT(o.error, HasSubstr("HTTP 500: disk error"));
  EXPECT_THAT(o.error, HasSubstr("nothing was left in " + target.string()));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(std::distance(fs::directory_iterator(r.path("")), fs::directory_iterator()), 0);

  // An empty folder stays as it was.
  fs::create_directories(target);
  // A folder that already existed and was empty is kept as it was, not removed.
  EXPECT_FALSE(run(r, {"--target", target.string()}).ok);
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(Restore, InterruptedRestoreLeavesNothingBehind) {
  Runner r;
  r.ctx = base::Context::background().withCancel();
  // Ctrl+C while the second file's chunk is on its way.
  std::string second = "GET /api/v1/networks/acme/backup/chunks/" + entries[1].chunks[0];
  // The hook runs before the reply is sent, so cancellation happens while that chunk is in flight.
  rec.onRequest([&](const std::string& route) {
    if (route == second) r.ctx.cancel();
  });
  fs::path target = r.path("out");
  auto o = run(r, {"--target", target.string()});
  // Cleared right after the run, because the hook captures the local runner by reference and must
  // not be called once that runner is gone.
  rec.onRequest(nullptr);
  EXPECT_FALSE(o.ok);
  EXPECT_THAT(o.error, HasSubstr("context canceled"));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(std::distance(fs::directory_iterator(r.path("")), fs::directory_iterator()), 0);
}

// A non-empty folder and a plain file are both refused before any request reaches the server, and
// existing content is left untouched. A trailing slash on an empty folder is accepted.
TEST_F(Restore, TargetMustBeNewOrEmpty) {
  Runner r;
  fs::path full = r.path("full");
  fs::create_directories(full);
  std::ofstream(full / "keep.txt") << "mine";
  auto o = run(r, {"--target", full.string()});
  EXPECT_EQ(o.error, full.string() + " is not empty: restore into a new or empty folder (--target)");
  std::ofstream(r.path("file")) << "x";
  o = run(r, {"--target", r.path("file").string()});
  EXPECT_EQ(o.error, r.path("file").string() + " exists and is not a folder: restore into a new or empty folder (--target)");
  EXPECT_TRUE(rec.take().empty()) << "nothing asked of the server";
  EXPECT_EQ(readAll(full / "keep.txt"), "mine");

  fs::create_directories(r.path("empty"));
  o = run(r, {"--target", r.path("empty").string() + "/"});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(readAll(r.path("empty") / "C/Users/ann/Documents/b.txt"), "bee");
}

TEST_F(Restore, KeyFromTheServerIsChecked) {
  // Two key values that are refused, a reply without a key, and non-JSON text must all give the
  // same message and leave no target behind.
  for (std::string answer : {R"({"key":"c2hvcnQ="})", R"({"key":"not base64!"})", R"({})", "<html>"}) {
    Runner r;
    rec.answer("POST /api/v1/networks/acme/backup/restore-key", Answer{200, answer});
    auto o = run(r, {"--target", r.path("out").string()});
    EXPECT_EQ(o.error, "server returned an invalid key") << answer;
    EXPECT_FALSE(fs::exists(r.path("out")));
  }
}

}  // namespace
}  // namespace merivane::admin
