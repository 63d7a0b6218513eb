/*
 * Exercises Run, Restore and ListFiles end to end against a temporary folder tree and an in-memory
 * Remote, so every chunk, commit and manifest the engine produces can be counted or tampered with.
 * The Engine fixture gives each test its own tree, a fixed key and a chunk cache path. Its run and
 * manifestOf helpers expect success but fall back to empty values, so a test keeps going after a
 * failure. Restoring adds a target folder, a way to commit hand-made manifests and a scan for
 * leftover temporary names. Restore tests usually back up real files first, then compare the
 * restored copies with the originals.
 */
#include "backup/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/paths.h"
#include "base/text.h"

namespace merivane::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The storage side in memory, with counters and switchable faults.
class MemRemote : public Remote {
 public:
  // Every call is counted, including those that find the chunk, so tests can tell how many
  // distinct chunks a run asked about.
  base::Result<bool> HasChunk(const base::Context&, const std::string& id) override {
    std::lock_guard lk(mu);
    hasCalls++;
    return chunks.contains(id);
  }
  base::Status PutChunk(const base::Context&, const std::string& id, std::string sealed) override {
    std::lock_guard lk(mu);
    // Failed puts are not counted, so with failPutsAfter at 2 exactly the first two puts store
    // their chunk and every later one fails; -1 turns the fault off.
    if (failPutsAfter >= 0 && puts >= failPutsAfter) return base::fail("HTTP 503: store unavailable");
    puts++;
    chunks[id] = std::move(sealed);
    return {};
  }
  base::Result<std::string> GetChunk(const base::Context&, const std::string& id) override {
    std::lock_guard lk(mu);
    // onGet runs while mu is held, so it must not call back into this remote.
    if (onGet) onGet();
    auto it = chunks.find(id);
    if (it == chunks.end()) return base::fail("HTTP 404: no such chunk");
    return it->second;
  }
  std::expected<std::string, CommitError> Commit(const base::Context&, const SnapshotUpload& up) override {
    std::lock_guard lk(mu);
    commits++;
    ErrMissingChunks m;
    // Only up.chunks is checked against the store, so a manifest committed with an empty chunk
    // list, as commitManifest does, is accepted whatever chunks it names.
    for (const auto& c : up.chunks) {
      if (!chunks.contains(c)) m.IDs.push_back(c);
    }
    if (!m.IDs.empty()) return std::unexpected(CommitError(m));
    // IDs run snap-1, snap-2 and so on in commit order; lastUpload is replaced only by a commit
    // that succeeds.
    std::string id = "snap-" + std::to_string(snaps.size() + 1);
    snaps[id] = std::string(up.manifest.data.begin(), up.manifest.data.end());
    lastUpload = up;
    return id;
  }
  base::Result<std::string> GetManifest(const base::Context&, const std::string& id) override {
    std::lock_guard lk(mu);
    auto it = snaps.find(id);
    if (it == snaps.end()) return base::fail("HTTP 404: no such snapshot");
    return it->second;
  }

  // Public so tests can preload or corrupt chunks, clear the store or read the counters once a
  // call has returned; the methods take mu because the engine's workers may call them at the same
  // time.
  std::mutex mu;
  std::map<std::string, std::string> chunks;
  std::map<std::string, std::string> snaps;
  SnapshotUpload lastUpload;
  int hasCalls = 0, puts = 0, commits = 0;
  int failPutsAfter = -1;
  std::function<void()> onGet;  // called on each chunk fetch
};

struct LogLines {
  // Held through shared pointers so the Logf handed to the engine and every copy of this struct
  // append to one list.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  base::Logf logf() {
    return base::Logf([l = lines, m = mu](std::string_view s) {
      std::lock_guard lk(*m);
      l->emplace_back(s);
    });
  }
  // Matches a whole line exactly, not a substring.
  bool has(const std::string& s) const {
    std::lock_guard lk(*mu);
    return std::find(lines->begin(), lines->end(), s) != lines->end();
  }
};

// mt19937 is deterministic, so the same n and seed always give the same bytes; tests pass distinct
// seeds to get files with distinct content.
std::string pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep each test's tree apart, and anything left from an earlier
    // run is removed first.
    root = fs::temp_directory_path() / ("engine-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "data");
    fs::create_directories(root / "state");
    // Every test uses the same key, so chunk IDs computed with opts.Keys match those the engine
    // produces.
    secure::Key k;
    k.bytes.fill(7);
    opts.Keys = DeriveKeys(k);
    opts.Paths = {(root / "data").string()};
    opts.CachePath = (root / "state" / "backup-cache.json").string();
    opts.DeviceID = "dev-1";
    opts.Hostname = "host";
    opts.Logf = log.logf();
  }
  void TearDown() override { fs::remove_all(root); }

  std::string data(const std::string& rel) const {
    return rel.empty() ? (root / "data").string() : (root / "data" / rel).string();
  }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(data(rel)).parent_path());
    std::ofstream(data(rel), std::ios::binary | std::ios::trunc) << content;
  }
  // EXPECT rather than ASSERT, since ASSERT needs a void function; on failure the test is marked
  // failed and continues with an empty Result.
  Result run() {
    auto r = backup::Run(base::Context::background(), remote, opts);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : Result{};
  }
  Manifest manifestOf(const std::string& id) {
    auto m = ListFiles(base::Context::background(), remote, id, opts.Keys);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m ? *m : Manifest{};
  }

  fs::path root;
  RunOptions opts;
  MemRemote remote;
  LogLines log;
};

// Chunking at exactly one chunk and one byte past it, two identical files, and an empty file.
TEST_F(Engine, ChunkBoundariesAndDuplicateContent) {
  // Exactly one chunk of random bytes; b and c add one byte, so each needs a second chunk holding
  // just z.
  std::string four = pattern(kChunkSize, 1);
  write("a-exact", four);
  write("b-plus-one", four + "z");
  write("c-copy", four + "z");
  write("d-empty", "");
  Result r = run();
  EXPECT_EQ(r.Files, 4);
  // 4 MiB + (4 MiB + 1) + (4 MiB + 1) + 0 bytes: duplicate files count in full.
  EXPECT_EQ(r.Bytes, static_cast<int64_t>(3 * kChunkSize + 2));
  Manifest m = manifestOf(r.SnapshotID);
  ASSERT_EQ(m.files.size(), 4u);
  EXPECT_EQ(m.files[0].chunks.size(), 1u);
  ASSERT_EQ(m.files[1].chunks.size(), 2u);
  // b's first chunk has the same bytes as a's and so gets the same ID.
  EXPECT_EQ(m.files[1].chunks[0], m.files[0].chunks[0]);
  EXPECT_EQ(m.files[1].chunks[1], opts.Keys.ChunkID(secure::bytesOf("z")));
  EXPECT_EQ(m.files[2].chunks, m.files[1].chunks);
  EXPECT_TRUE(m.files[3].chunks.empty());
  EXPECT_EQ(m.files[3].size, 0);
  // Two distinct chunks: each asked for and uploaded once.
  EXPECT_EQ(remote.hasCalls, 2);
  EXPECT_EQ(r.NewChunks, 2);
  EXPECT_EQ(remote.lastUpload.chunks.size(), 2u);
  // The commit lists each distinct chunk once, sorted, together with the file count.
  EXPECT_TRUE(std::is_sorted(remote.lastUpload.chunks.begin(), remote.lastUpload.chunks.end()));
  EXPECT_EQ(remote.lastUpload.files, 4);
  EXPECT_EQ(m.roots, std::vector<std::string>{data("")});
  EXPECT_EQ(m.os, "windows");
  EXPECT_EQ(m.device_id, "dev-1");
}

TEST_F(Engine, WalkRulesRootsAndExclusions) {
  write("keep.txt", "k");
  write("x.tmp", "t");
  write("node_modules/pkg/index.js", "n");
  write("sub/.merivane-snapshots/s", "s");
  write("sub/notes.md", "n");
  write("sub/skip-me.log", "l");
  write("cache/a", "a");
  write("single/only.txt", "o");
  // Links to a folder outside, to a file, and back to the data root; none is listed, and the loop
  // does not make the walk repeat.
  fs::create_symlink("/etc", data("link-to-etc"));
  fs::create_symlink(data("keep.txt"), data("link-to-file"));
  fs::create_symlink(data(""), data("sub/loop"));
  // A named pipe is not a regular file and is left out without an error.
  ASSERT_EQ(::mkfifo(data("pipe").c_str(), 0600), 0);
  opts.Exclude = {"*.log", data("cache")};
  // A missing root adds no error, a single file may be a root, and the repeated data root is
  // walked only once.
  opts.Paths = {(root / "data").string(), (root / "missing").string(), data("single/only.txt"),
                (root / "data").string()};
  Result r = run();
  EXPECT_THAT(r.Errors, IsEmpty());
  Manifest m = manifestOf(r.SnapshotID);
  std::vector<std::string> paths;
  for (const auto& f : m.files) paths.push_back(f.path);
  // x.tmp, node_modules and .merivane-snapshots are dropped although no configured pattern names
  // them; *.log removes skip-me.log and the cache path its whole folder. The file root is listed
  // again after the sorted walk of data.
  EXPECT_THAT(paths, ElementsAre(data("keep.txt"), data("single/only.txt"), data("sub/notes.md"),
                                 data("single/only.txt")));
  EXPECT_THAT(m.roots, ElementsAre(data(""), data("single/only.txt")));
}

TEST_F(Engine, SizeLimit) {
  write("ten", std::string(10, 'x'));
  write("eleven", std::string(11, 'x'));
  {  // a sparse file above the default limit; it is never read
    int fd = ::open(data("huge").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 2^30 + 1 bytes is one past the default 1 GiB limit, at almost no disk cost since no block is
    // written.
    ASSERT_EQ(::ftruncate(fd, (off_t{1} << 30) + 1), 0);
    ::close(fd);
  }
  Result r = run();
  ASSERT_EQ(r.Errors.size(), 1u);
  // Limits print in whole MB: 1 GiB is 1024 MB.
  EXPECT_EQ(r.Errors[0], (FileError{data("huge"), "skipped: larger than 1024 MB limit"}));
  fs::remove(data("huge"));
  // The limit is inclusive: ten bytes pass and eleven are skipped, and 10 bytes round down to 0 MB
  // in the message.
  opts.MaxFileSize = 10;
  r = run();
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0], (FileError{data("eleven"), "skipped: larger than 0 MB limit"}));
  EXPECT_EQ(r.Files, 1);
  // Skipped files are recorded in the manifest as well.
  EXPECT_EQ(manifestOf(r.SnapshotID).errors, r.Errors);
}

TEST_F(Engine, CacheListsUnchangedFilesWithoutReading) {
  // Five files of 1000 to 1004 bytes, each well under one chunk, so each gives exactly one chunk.
  for (int i = 0; i < 5; i++) write("f" + std::to_string(i), pattern(1000 + i, i));
  // Progress counts read and unchanged files alike, and only grows.
  std::vector<Progress> seen;
  opts.OnProgress = [&](const Progress& p) { seen.push_back(p); };
  auto checkProgress = [&](const Result& r) {
    ASSERT_FALSE(seen.empty());
    for (size_t i = 1; i < seen.size(); i++) {
      EXPECT_GE(seen[i].Files, seen[i - 1].Files);
      EXPECT_GE(seen[i].Bytes, seen[i - 1].Bytes);
    }
    EXPECT_EQ(seen.back().Files, r.Files);
    EXPECT_EQ(seen.back().Bytes, r.Bytes);
    seen.clear();
  };
  Result first = run();
  checkProgress(first);
  EXPECT_EQ(first.Reused, 0);
  EXPECT_EQ(first.NewChunks, 5);
  EXPECT_TRUE(fs::exists(opts.CachePath));
  // The cache is written readable and writable by its owner only (0600).
  EXPECT_EQ(fs::status(opts.CachePath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  int hasBefore = remote.hasCalls;
  Result second = run();
  checkProgress(second);
  EXPECT_EQ(second.Reused, 5);
  EXPECT_EQ(second.NewChunks, 0);
  EXPECT_EQ(remote.hasCalls, hasBefore) << "unchanged files are not checked";
  EXPECT_EQ(manifestOf(second.SnapshotID).files, manifestOf(first.SnapshotID).files);
  // f2 shrinks from 1002 bytes to 7, so only it is read again.
  write("f2", "changed");
  Result third = run();
  EXPECT_EQ(third.Reused, 4);
  EXPECT_EQ(third.NewChunks, 1);
  // A malformed cache reads as empty.
  std::ofstream(opts.CachePath) << "{not json";
  // With the cache empty every file is read again, yet all chunks are already stored, so nothing
  // new is uploaded.
  Result fourth = run();
  EXPECT_EQ(fourth.Reused, 0);
  EXPECT_EQ(fourth.NewChunks, 0);
}

TEST_F(Engine, MissingChunksOnCommitReReadEverything) {
  write("a", "alpha");
  write("b", "beta");
  write("c", "gamma");
  Result first = run();
  // The cache still lists all three files, so the run reuses them without asking the store and
  // only learns of the loss when Commit reports the missing IDs.
  remote.chunks.clear();  // the store lost what it had
  Result second = run();
  // After that refusal the engine drops the reuse, reads every file again and uploads the three
  // chunks.
  EXPECT_TRUE(log.has("backup: 3 chunk(s) missing on server; re-reading all files"));
  EXPECT_EQ(second.Reused, 0);
  EXPECT_EQ(second.NewChunks, 3);
  EXPECT_EQ(remote.chunks.size(), 3u);
}

TEST_F(Engine, UploadFailureEndsTheRunAndTheNextResumes) {
  for (int i = 0; i < 6; i++) write("f" + std::to_string(i), pattern(5000, 100 + i));
  // Exactly two puts succeed and every later one fails; with one worker the uploads go one at a
  // time.
  remote.failPutsAfter = 2;
  opts.Workers = 1;
  auto r = backup::Run(base::Context::background(), remote, opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "upload: HTTP 503: store unavailable");
  EXPECT_FALSE(fs::exists(opts.CachePath)) << "a failed run writes no cache";
  EXPECT_EQ(remote.commits, 0);
  remote.failPutsAfter = -1;
  Result again = run();
  // On the retry HasChunk finds the two stored chunks, so only four of the six distinct chunks are
  // uploaded.
  EXPECT_EQ(again.NewChunks, 4) << "the two chunks that arrived are not sent again";
  EXPECT_EQ(remote.chunks.size(), 6u);
}

TEST_F(Engine, CancelledContextEndsTheRun) {
  write("a", pattern(100, 1));
  auto ctx = base::Context::background().withCancel();
  // Cancelled before Run starts, so nothing may be committed.
  ctx.cancel();
  auto r = backup::Run(ctx, remote, opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(remote.commits, 0);
}

// A snapshotter that redirects the walk, to show walk errors and shadow
// paths.
class RedirectSnapshotter : public Snapshotter {
 public:
  std::map<std::string, std::string> paths;
  int closes = 0;
  // The requested roots are ignored; Path maps an original root to the folder to read instead, and
  // an unmapped root gives nullopt.
  base::Result<std::unique_ptr<Snapshot>> Open(const std::vector<std::string>&) override {
    struct S : Snapshot {
      RedirectSnapshotter* p;
      std::optional<std::string> Path(const std::string& o) override {
        auto it = p->paths.find(o);
        if (it == p->paths.end()) return std::nullopt;
        return it->second;
      }
      // Counts every close and always fails, showing that a failed close only ends up in the log.
      base::Status Close() override {
        p->closes++;
        return base::fail("busy");
      }
    };
    auto s = std::make_unique<S>();
    s->p = this;
    return s;
  }
};

TEST_F(Engine, SnapshotPathsKeepOriginalNamesAndCloseAlways) {
  fs::create_directories(root / "shadow");
  std::ofstream((root / "shadow" / "f").string()) << "from the shadow";
  write("f", "live");
  auto snap = std::make_shared<RedirectSnapshotter>();
  snap->paths[data("")] = (root / "shadow").string();
  opts.Snapshotter = snap;
  Result r = run();
  Manifest m = manifestOf(r.SnapshotID);
  // The manifest notes a snapshot was used and names the file by its original path, while its
  // chunk holds the shadow copy's bytes.
  EXPECT_TRUE(m.shadow_copy);
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].path, data("f"));
  EXPECT_EQ(m.files[0].chunks[0], opts.Keys.ChunkID(secure::bytesOf("from the shadow")));
  EXPECT_EQ(snap->closes, 1);
  // Close ran once, and its error did not fail the run.
  EXPECT_TRUE(log.has("backup: removing the shadow copy: busy"));
  // A walk path that cannot be read becomes an error of the root.
  snap->paths[data("")] = (root / "gone").string();
  // With the data root redirected to a folder that does not exist, the walk error is reported
  // against the original root and the snapshot is still closed.
  r = run();
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].path, data(""));
  EXPECT_EQ(snap->closes, 2);
}

class Restoring : public Engine {
 protected:
  std::string target() const { return (root / "out").string(); }
  // Maps a manifest path to its place under target(); dereferenced unchecked because every path
  // used here maps.
  std::string restored(const std::string& manifestPath) const { return *RestorePath(target(), manifestPath); }
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::expected<RestoreResult, RestoreError> restore(const std::string& id, const std::string& filter = "") {
    return Restore(base::Context::background(), remote, id, target(), log.logf(), opts.Keys, filter);
  }
  // Restored files that are still under their temporary names.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    if (!fs::exists(target())) return out;
    for (const auto& e : fs::recursive_directory_iterator(target())) {
      if (e.path().string().ends_with(".merivane-restore")) out.push_back(e.path().string());
    }
    return out;
  }
  // Commits a hand-made manifest.
  std::string commitManifest(const Manifest& m) {
    // Only the sealed manifest is sent; with no chunk list MemRemote's Commit accepts it even
    // though its chunks were placed by hand.
    SnapshotUpload up;
    up.manifest.data = *opts.Keys.SealManifest(m);
    return *remote.Commit(base::Context::background(), up);
  }
};

TEST_F(Restoring, FilterAndTimes) {
  write("Docs/a.txt", "A");
  write("pics/b.jpg", "B");
  Result r = run();
  // DOC selects Docs/a.txt but not pics/b.jpg, so the filter match ignores case.
  auto res = restore(r.SnapshotID, "DOC");
  ASSERT_TRUE(res.has_value()) << res.error().error.message();
  EXPECT_EQ(res->Files, 1);
  EXPECT_EQ(res->Bytes, 1);
  EXPECT_EQ(read(restored(data("Docs/a.txt"))), "A");
  EXPECT_FALSE(fs::exists(restored(data("pics/b.jpg"))));
  struct stat a, b;
  ASSERT_EQ(::stat(data("Docs/a.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat(restored(data("Docs/a.txt")).c_str(), &b), 0);
  // The modification time comes back to the nanosecond.
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
  EXPECT_TRUE(log.has("restore: 1 file(s), 1 B written to " + target()));
}

TEST_F(Restoring, BadChunkLeavesTheExistingFileAndNoTemporary) {
  // 3 KiB of random bytes: a single chunk.
  write("doc", pattern(3 * 1024, 5));
  Result r = run();
  std::string dest = restored(data("doc"));
  fs::create_directories(fs::path(dest).parent_path());
  std::ofstream(dest) << "the good copy";
  std::string id = manifestOf(r.SnapshotID).files[0].chunks[0];
  // Flips one bit of the sealed chunk, so opening it on restore fails.
  remote.chunks[id][40] ^= 1;
  auto res = restore(r.SnapshotID);
  ASSERT_FALSE(res.has_value());
  // The error names the file and the first 12 characters of the chunk ID.
  EXPECT_EQ(res.error().error.message(),
            data("doc") + ": chunk " + id.substr(0, 12) + ": decryption failed (wrong key or corrupted data)");
  EXPECT_EQ(read(dest), "the good copy");
  EXPECT_FALSE(fs::exists(dest + ".merivane-restore"));
  // Another device's keys open nothing.
  secure::Key other;
  other.bytes.fill(9);
  // A key filled with 9 instead of 7 derives other keys, so not even the manifest opens.
  auto wrong = Restore(base::Context::background(), remote, r.SnapshotID, target(), log.logf(), DeriveKeys(other), "");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().error.message(), "manifest: decryption failed (wrong key or corrupted data)");
}

TEST_F(Restoring, UnsafeManifestPathsWriteNothingOutsideTheTarget) {
  remote.chunks[opts.Keys.ChunkID(secure::bytesOf("evil"))] =
      [&] { auto v = opts.Keys.SealChunk(opts.Keys.ChunkID(secure::bytesOf("evil")), secure::bytesOf("evil")); return std::string(v.begin(), v.end()); }();
  Manifest m;
  // Windows-style paths under a drive root, which RestorePath maps into the target.
  m.roots = {"C:\\"};
  m.files.push_back(FileEntry{"C:\\ok.txt", 4, 0644, base::Time::fromUnix(1), {opts.Keys.ChunkID(secure::bytesOf("evil"))}});
  m.files.push_back(FileEntry{"C:\\..\\..\\escape.txt", 4, 0644, base::Time::fromUnix(1),
                              {opts.Keys.ChunkID(secure::bytesOf("evil"))}});
  auto res = restore(commitManifest(m));
  ASSERT_FALSE(res.has_value());
  // The second entry climbs out with .. and is refused by name; the first, already written, stays
  // and is counted.
  EXPECT_EQ(res.error().error.message(), "refusing unsafe path \"C:\\\\..\\\\..\\\\escape.txt\"");
  EXPECT_EQ(res.error().partial.Files, 1) << "what was restored before the error is counted";
  EXPECT_FALSE(fs::exists(root / "escape.txt"));
  EXPECT_FALSE(fs::exists(fs::path(target()).parent_path().parent_path() / "escape.txt"));
  // A link planted under the temporary name is not followed: it is removed
  // like any leftover of an earlier restore.
  std::string victim = (root / "victim").string();
  std::ofstream(victim) << "keep";
  std::string dest = restored("C:\\ok.txt");
  // The temporary name for ok.txt is made a link to a file outside the target before the restore.
  fs::create_symlink(victim, dest + ".merivane-restore");
  Manifest one;
  one.roots = m.roots;
  one.files.push_back(m.files[0]);
  auto res2 = restore(commitManifest(one));
  ASSERT_TRUE(res2.has_value()) << res2.error().error.message();
  // The victim keeps its content and the link is gone, so the temporary was created anew rather
  // than opened through the link.
  EXPECT_EQ(read(victim), "keep");
  EXPECT_EQ(read(dest), "evil");
  EXPECT_FALSE(fs::exists(dest + ".merivane-restore"));
}

// A snapshot of data/ restored to the files' original places, and to a
// folder, after the user replaced a folder on the way by a link to a folder
// that the restore must not touch (for a restore running as root, a system
// folder).
TEST_F(Restoring, NeverWritesThroughALinkOnTheWay) {
  write("Docs/sub/a.txt", "A");
  write("top.txt", "T");
  Result r = run();
  fs::create_directories(root / "system");
  std::ofstream(root / "system" / "top.txt") << "system file";

  struct Case {
    std::string name;
    std::string target;  // empty: original places
    fs::path replaced;   // the folder replaced by a link to system/
  };
  // Replacing data/Docs covers a folder below a root, replacing data covers a root itself, and the
  // third covers a folder that an earlier restore made under the target.
  const Case cases[] = {
      {"original places", "", root / "data" / "Docs"},
      {"original places, the root itself", "", root / "data"},
      {"folder", target(), restored(data("Docs"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "out");
    // Restoring only top.txt first creates the restored data folder, so the link for Docs can be
    // placed inside it.
    if (!c.target.empty()) {
      // The folder on the way exists from an earlier restore.
      ASSERT_TRUE(Restore(base::Context::background(), remote, r.SnapshotID, c.target, log.logf(), opts.Keys, "top")
                      .has_value());
    }
    fs::remove_all(c.replaced);
    fs::create_directory_symlink(root / "system", c.replaced);
    auto res = Restore(base::Context::background(), remote, r.SnapshotID, c.target, log.logf(), opts.Keys, "");
    ASSERT_FALSE(res.has_value());
    // The restore stops at the link with an error naming it, and system/ still holds only its own
    // file.
    EXPECT_THAT(res.error().error.message(), HasSubstr(c.replaced.string() + " is not a folder"));
    EXPECT_EQ(read((root / "system" / "top.txt").string()), "system file");
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root / "system")) names.push_back(e.path().string());
    EXPECT_EQ(names, std::vector<std::string>{(root / "system" / "top.txt").string()});
    fs::remove(c.replaced);
  }
}

// A manifest from a server that holds the backup key names files outside
// the snapshot's roots, or modes that were never the user's.
TEST_F(Restoring, ManifestPathsStayInsideTheRootsAndModesStayTheOwners) {
  // One sealed chunk serves every hand-made entry below.
  std::string id = opts.Keys.ChunkID(secure::bytesOf("evil"));
  auto sealed = opts.Keys.SealChunk(id, secure::bytesOf("evil"));
  remote.chunks[id] = std::string(sealed.begin(), sealed.end());
  fs::create_directories(root / "data");
  auto entry = [&](std::string p, uint32_t mode = 0644) {
    return FileEntry{std::move(p), 4, mode, base::Time::fromUnix(1), {id}};
  };
  struct Case {
    std::string name;
    std::string target;
    std::string path;
    std::string err;
  };
  const std::string outside = (root / "etc" / "x").string();
  // With or without a target a path must lie within a root: data2 shares the root's text prefix
  // but is not inside it, and a path that starts with the root but climbs out with .. is refused
  // as unsafe.
  const Case cases[] = {
      {"outside the roots, original places", "", outside,
       "refusing " + base::quote(outside) + ": outside the snapshot's folders"},
      {"outside the roots, into a folder", target(), outside,
       "refusing " + base::quote(outside) + ": outside the snapshot's folders"},
      {"a root's sibling that shares its prefix", "", data("") + "2/x",
       "refusing " + base::quote(data("") + "2/x") + ": outside the snapshot's folders"},
      {"escaping a root", "", data("../etc/x"), "refusing unsafe path " + base::quote(data("../etc/x"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.roots = {data("")};
    m.files = {entry(c.path)};
    auto res = Restore(base::Context::background(), remote, commitManifest(m), c.target, log.logf(), opts.Keys, "");
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().error.message(), c.err);
    // No case creates anything, not even the target folder.
    EXPECT_FALSE(fs::exists(root / "etc"));
    EXPECT_FALSE(fs::exists(root / "out"));
  }

  // Inside the roots: set-ID, group and other bits are never applied, and
  // the owner may always read and write what was restored.
  Manifest m;
  m.roots = {data("")};
  // Restored to their original places, since the target is empty.
  m.files = {entry(data("suid"), 06777), entry(data("script"), 0755), entry(data("ro"), 0444)};
  auto res = Restore(base::Context::background(), remote, commitManifest(m), "", log.logf(), opts.Keys, "");
  ASSERT_TRUE(res.has_value()) << res.error().error.message();
  // Only the owner's bits survive, with read and write added: 06777 and 0755 become 0700, 0444
  // becomes 0600.
  for (auto [name, want] : {std::pair{"suid", 0700u}, {"script", 0700u}, {"ro", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(data(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, want) << name;
    EXPECT_EQ(read(data(name)), "evil");
  }
}

// Files are committed on several threads at once: a commit that fails among
// many is reported for its own file, every file before it is in place, and
// each file that was restored is whole and counted.
TEST_F(Restoring, AFailedCommitAmongManyNamesItsFile) {
  const int n = 40;
  for (int i = 0; i < n; i++) write(fmt::format("f{:02}", i), pattern(100 + i, i));
  Result r = run();
  Manifest m = manifestOf(r.SnapshotID);
  ASSERT_EQ(m.files.size(), size_t(n));
  // The final name of one file is taken by a folder, so its rename fails.
  const size_t bad = 20;
  // A non-empty folder at file 20's destination makes its rename fail.
  fs::create_directories(fs::path(restored(m.files[bad].path)) / "inside");
  auto res = restore(r.SnapshotID);
  ASSERT_FALSE(res.has_value());
  // The error names the failing file and its rename step.
  EXPECT_THAT(res.error().error.message(), StartsWith(m.files[bad].path + ": rename "));
  int whole = 0;
  for (size_t i = 0; i < m.files.size(); i++) {
    if (i == bad) continue;
    std::string p = restored(m.files[i].path);
    // Files before the failed one must be in place; later ones may or may not be, but any that
    // exists is whole and counted.
    if (i < bad) {
      EXPECT_TRUE(fs::exists(p)) << p;
    }
    if (!fs::exists(p)) continue;
    EXPECT_EQ(read(p), read(m.files[i].path)) << p;
    whole++;
  }
  EXPECT_EQ(res.error().partial.Files, whole);
  // The folder that blocked the rename is left alone.
  EXPECT_TRUE(fs::is_directory(fs::path(restored(m.files[bad].path)) / "inside"));
  EXPECT_THAT(leftovers(), IsEmpty());
}

// Cancelled part way, the restore stops with the cancellation, leaves no
// temporary file, and what it put in place is whole.
TEST_F(Restoring, CancelledPartWayLeavesOnlyWholeFiles) {
  const int n = 40;
  for (int i = 0; i < n; i++) write(fmt::format("f{:02}", i), pattern(100 + i, i));
  Result r = run();
  auto ctx = base::Context::background().withCancel();
  int gets = 0;
  // Cancels the context from inside the twelfth chunk fetch, part way through the 40 files.
  remote.onGet = [&] {
    if (++gets == 12) ctx.cancel();
  };
  auto res = Restore(ctx, remote, r.SnapshotID, target(), log.logf(), opts.Keys, "");
  // Cleared so no later fetch runs the lambda, which refers to this test's locals.
  remote.onGet = nullptr;
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().error.message(), EndsWith("context canceled"));
  int whole = 0;
  for (const auto& e : manifestOf(r.SnapshotID).files) {
    std::string p = restored(e.path);
    if (!fs::exists(p)) continue;
    EXPECT_EQ(read(p), read(e.path)) << p;
    whole++;
  }
  // At least one file was not restored, and every one that was matches its source.
  EXPECT_LT(whole, n);
  EXPECT_EQ(res.error().partial.Files, whole);
  EXPECT_THAT(leftovers(), IsEmpty());
}

// Entries that share a name (a hand-made manifest) are written one after the
// other in the manifest's order although commits overlap: the last one wins.
TEST_F(Restoring, EntriesOfOneNameEndWithTheLast) {
  Manifest m;
  m.roots = {data("")};
  for (int i = 0; i < 30; i++) {
    std::string body = fmt::format("version {}", i);
    std::string id = opts.Keys.ChunkID(secure::bytesOf(body));
    auto sealed = opts.Keys.SealChunk(id, secure::bytesOf(body));
    remote.chunks[id] = std::string(sealed.begin(), sealed.end());
    // i = 0, 3, …, 27 name data/same; the other twenty entries get names of their own.
    std::string path = i % 3 == 0 ? data("same") : data(fmt::format("other{}", i));
    m.files.push_back(FileEntry{path, int64_t(body.size()), 0644, base::Time::fromUnix(1), {id}});
  }
  auto res = restore(commitManifest(m));
  ASSERT_TRUE(res.has_value()) << res.error().error.message();
  EXPECT_EQ(res->Files, 30);
  // Ten entries share the name and the last, i = 27, ends up in place, while all thirty count as
  // restored.
  EXPECT_EQ(read(restored(data("same"))), "version 27");
  EXPECT_THAT(leftovers(), IsEmpty());
}

}  // namespace
}  // namespace merivane::backup
