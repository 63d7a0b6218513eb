#if defined(_WIN32)
// 64-bit sizes in the C runtime's stat.
#define _FILE_OFFSET_BITS 64
#endif
#include "backup/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
// A first form of the walk on the C runtime's POSIX layer: Windows has no
// links to refuse here and no read-ahead advice to give.
#define O_NOFOLLOW 0
#define O_NONBLOCK 0
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#define lstat stat
#define POSIX_FADV_SEQUENTIAL 0
inline int posix_fadvise(int, long long, long long, int) { return 0; }
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "backup/paths.h"
#include "base/file.h"
#include "base/text.h"

namespace merivane::backup {

const std::vector<std::string> kDefaultExcludes = {
    "*.tmp",        "~$*",          "*.lnk",         "Thumbs.db",
    "desktop.ini",  ".DS_Store",    "$RECYCLE.BIN",  "System Volume Information",
    "node_modules", ".cache",       "*.ost",         "NTUSER.DAT*",
    "ntuser.dat*",
};

bool cloudOnly(uint32_t attributes) {
  constexpr uint32_t kOffline = 0x1000, kRecallOnOpen = 0x40000, kRecallOnDataAccess = 0x400000;
  return (attributes & (kOffline | kRecallOnOpen | kRecallOnDataAccess)) != 0;
}

namespace {

using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
base::Time mtimeOf(const struct stat& st) { return base::Time::fromUnix(st.st_mtime, 0); }
#else
base::Time mtimeOf(const struct stat& st) { return base::Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)); }
#endif

base::Error contextError(const base::Context& ctx) {
  std::string e = ctx.err();
  return base::Error(e.empty() ? "context canceled" : e).withKind("canceled");
}

// ---- the upload pipeline ----

// A chunk read by the walk, waiting for a worker.
struct Job {
  uint8_t* buf = nullptr;  // kChunkSize bytes
  size_t len = 0;
  size_t file = 0;   // index into the run's file entries
  size_t chunk = 0;  // index into that entry's chunk list
};

// Workers that name, seal and upload chunks. The walk takes a free buffer,
// fills it and submits it; a worker names the chunk, hands the buffer back
// as soon as the chunk is compressed, and uploads it if the storage side
// lacks it. Each chunk ID is looked up at most once per run.
class Pipeline {
 public:
  using OnID = std::function<void(size_t file, size_t chunk, const std::string& id)>;

  Pipeline(const base::Context& ctx, Remote& remote, const Keys& keys, int workers, OnID onID)
      : ctx_(ctx), remote_(remote), keys_(keys), onID_(std::move(onID)) {
    // One worker more than there are cores, so that the cores stay busy
    // while a worker waits on the storage side.
    if (workers < 1) workers = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency()) + 1));
    maxBufs_ = static_cast<size_t>(workers) + 2;
    for (int i = 0; i < workers; i++) threads_.emplace_back([this] { work(); });
    cancelHook_ = ctx_.onDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }

  ~Pipeline() {
    finish();
    ctx_.removeOnDone(cancelHook_);
  }

  // A free buffer, or null once the pipeline has failed or the context
  // ended. Buffers are made as they are needed, and not cleared: a run of
  // small files touches only the first pages of one or two.
  uint8_t* acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !free_.empty() || bufs_.size() < maxBufs_ || err_ || ctx_.done(); });
    if (err_ || ctx_.done()) return nullptr;
    if (free_.empty()) {
      bufs_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[kChunkSize]));
      return bufs_.back().get();
    }
    auto* b = free_.back();
    free_.pop_back();
    return b;
  }

  void release(uint8_t* b) {
    std::lock_guard lk(mu_);
    free_.push_back(b);
    cv_.notify_all();
  }

  void submit(Job j) {
    std::lock_guard lk(mu_);
    queue_.push_back(j);
    cv_.notify_all();
  }

  // Waits for every submitted chunk; the first upload error.
  std::optional<base::Error> finish() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lk(mu_);
    return err_;
  }

  std::optional<base::Error> error() {
    std::lock_guard lk(mu_);
    return err_;
  }

  int newChunks() const { return newChunks_.load(); }
  int64_t uploadedBytes() const { return uploaded_.load(); }

 private:
  void fail(base::Error e) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(e);
    cv_.notify_all();
  }

  void work() {
    std::string sealed;
    for (;;) {
      Job j;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        j = queue_.front();
        queue_.pop_front();
        if (err_) {  // drain without work once the run has failed
          free_.push_back(j.buf);
          cv_.notify_all();
          continue;
        }
      }
      std::span<const uint8_t> data(j.buf, j.len);
      std::string id = keys_.ChunkID(data);
      onID_(j.file, j.chunk, id);
      bool mine;
      {
        std::lock_guard lk(mu_);
        mine = checked_.insert(id).second;
      }
      if (!mine) {
        release(j.buf);
        continue;
      }
      auto has = remote_.HasChunk(ctx_, id);
      if (!has) {
        release(j.buf);
        fail(base::Error::wrap("upload", has.error()));
        continue;
      }
      if (*has) {
        release(j.buf);
        continue;
      }
      keys_.SealChunkTo(id, data, sealed);
      release(j.buf);
      int64_t n = static_cast<int64_t>(sealed.size());
      auto put = remote_.PutChunk(ctx_, id, std::move(sealed));
      sealed = std::string();
      if (!put) {
        fail(base::Error::wrap("upload", put.error()));
        continue;
      }
      newChunks_++;
      uploaded_ += n;
    }
  }

  base::Context ctx_;
  Remote& remote_;
  const Keys& keys_;
  OnID onID_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<uint8_t[]>> bufs_;
  size_t maxBufs_ = 0;
  std::vector<uint8_t*> free_;
  std::deque<Job> queue_;
  std::set<std::string> checked_;
  std::optional<base::Error> err_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
  std::atomic<int> newChunks_{0};
  std::atomic<int64_t> uploaded_{0};
  uint64_t cancelHook_ = 0;
};

// ---- one run ----

// A file whose chunks the walk read in this run.
struct ReadFile {
  size_t index;  // into files
  int64_t statSize;
  base::Time statTime;
};

class Runner {
 public:
  Runner(const base::Context& ctx, Remote& remote, const RunOptions& o, bool useCache)
      : ctx_(ctx), remote_(remote), o_(o), useCache_(useCache) {}

  std::expected<Result, CommitError> run();

 private:
  // Why the walk ended early.
  struct Stop {
    base::Error err;
  };

  bool excluded(const std::string& path, const std::string& name, bool isDir) const;
  std::optional<Stop> walkDir(const std::string& path, const std::string& readPath);
  std::optional<Stop> visit(const std::string& path, const std::string& readPath, const struct stat& st, bool root);
  std::optional<Stop> fileDone(const std::string& path, base::Status st);
  base::Status backupFile(const std::string& path, const std::string& readPath, const struct stat& st);
  void addError(std::string path, std::string msg) { errors_.push_back(FileError{std::move(path), std::move(msg)}); }
  void progress();
  void notify();

  const base::Context& ctx_;
  Remote& remote_;
  const RunOptions& o_;
  bool useCache_;

  ChunkCache cache_, newCache_;
  std::vector<std::string> nameExcludes_, pathExcludes_;
  int64_t maxSize_ = kDefaultMaxFileSize;
  std::unique_ptr<Pipeline> pipe_;

  std::mutex filesMu_;  // files_ chunk lists, written by the workers
  std::vector<FileEntry> files_;
  std::vector<bool> dropped_;
  std::vector<ReadFile> read_;
  std::vector<FileError> errors_;
  int reused_ = 0;
  int cloudOnly_ = 0;
  int64_t bytesRead_ = 0;
  int64_t bytesSeen_ = 0;  // read ones and unchanged ones
  Clock::time_point nextProgress_;
};

bool Runner::excluded(const std::string& path, const std::string& name, bool isDir) const {
  if (isDir && name == ".merivane-snapshots") return true;
  for (const auto& p : nameExcludes_) {
    if (matchPattern(p, name).value_or(false)) return true;
  }
  for (const auto& p : pathExcludes_) {
    if (matchPattern(p, path).value_or(false)) return true;
  }
  return false;
}

void Runner::progress() {
  if (o_.ProgressEvery <= std::chrono::nanoseconds::zero()) return;
  auto now = Clock::now();
  if (now < nextProgress_) return;
  nextProgress_ = now + o_.ProgressEvery;
  o_.Logf("backup: {} file(s) so far, {} read, {} new chunk(s) uploaded ({})", files_.size(), HumanBytes(bytesRead_),
          pipe_->newChunks(), HumanBytes(pipe_->uploadedBytes()));
}

void Runner::notify() {
  if (!o_.OnProgress) return;
  o_.OnProgress(Progress{static_cast<int64_t>(files_.size()), bytesSeen_, pipe_->uploadedBytes()});
}

std::optional<Runner::Stop> Runner::fileDone(const std::string& path, base::Status st) {
  if (st) return std::nullopt;
  if (ctx_.done()) return Stop{contextError(ctx_)};
  if (base::startsWith(st.error().message(), "upload:")) return Stop{st.error()};
  addError(path, st.error().message());
  return std::nullopt;
}

std::optional<Runner::Stop> Runner::visit(const std::string& path, const std::string& readPath,
                                          const struct stat& st, bool root) {
  if (ctx_.done()) return Stop{contextError(ctx_)};
  if (S_ISDIR(st.st_mode)) return walkDir(path, readPath);
  if (!S_ISREG(st.st_mode)) return std::nullopt;  // links, devices, pipes, sockets
  (void)root;
  // The attributes of a cloud placeholder exist only on Windows.
  if (cloudOnly(0)) {
    cloudOnly_++;
    return std::nullopt;
  }
  if (st.st_size > maxSize_) {
    addError(path, fmt::format("skipped: larger than {} MB limit", maxSize_ / 1048576));
    return std::nullopt;
  }
  return fileDone(path, backupFile(path, readPath, st));
}

std::optional<Runner::Stop> Runner::walkDir(const std::string& path, const std::string& readPath) {
  DIR* d = opendir(readPath.c_str());
  if (!d) {
    addError(path, base::sysError("open " + readPath, errno).message());
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int rerr = errno;
  closedir(d);
  if (rerr != 0) {
    addError(path, base::sysError("readdirent " + readPath, rerr).message());
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = path == "/" ? "/" + n : path + "/" + n;
    std::string rp = readPath == "/" ? "/" + n : readPath + "/" + n;
    struct stat st;
    if (::lstat(rp.c_str(), &st) != 0) {
      // Gone or unreadable since the directory was read.
      addError(p, base::sysError("lstat " + rp, errno).message());
      continue;
    }
    if (excluded(p, n, S_ISDIR(st.st_mode))) continue;
    if (auto stop = visit(p, rp, st, false)) return stop;
  }
  return std::nullopt;
}

base::Status Runner::backupFile(const std::string& path, const std::string& readPath, const struct stat& lst) {
  base::Time mt = mtimeOf(lst);
  if (auto it = cache_.find(path); it != cache_.end() && it->second.size == lst.st_size && it->second.mtime == mt) {
    std::lock_guard lk(filesMu_);
    files_.push_back(FileEntry{path, it->second.size, static_cast<uint32_t>(lst.st_mode & 0777), it->second.mtime,
                               it->second.chunks});
    dropped_.push_back(false);
    newCache_[path] = it->second;
    reused_++;
    bytesSeen_ += it->second.size;
    notify();
    return {};
  }
  // Never follow a link that replaced the file since it was looked at, and
  // never block on a pipe.
  int fd = ::open(readPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("open " + readPath, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::fail(base::sysError("stat " + readPath, errno));
  if (!S_ISREG(st.st_mode)) return base::failf("open {}: not a regular file", readPath);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  size_t idx;
  {
    std::lock_guard lk(filesMu_);
    idx = files_.size();
    files_.push_back(FileEntry{path, 0, static_cast<uint32_t>(st.st_mode & 0777), mtimeOf(st).utc(), {}});
    dropped_.push_back(false);
  }
  auto drop = [&] {
    std::lock_guard lk(filesMu_);
    dropped_[idx] = true;
  };
  int64_t size = 0;
  for (;;) {
    if (ctx_.done()) {
      drop();
      return base::fail(contextError(ctx_));
    }
    uint8_t* buf = pipe_->acquire();
    if (!buf) {
      drop();
      if (auto e = pipe_->error()) return base::fail(*e);
      return base::fail(contextError(ctx_));
    }
    size_t n = 0;
    int rerr = 0;
    while (n < kChunkSize) {
      ssize_t r = ::read(fd, buf + n, kChunkSize - n);
      if (r < 0) {
        if (errno == EINTR) continue;
        rerr = errno;
        break;
      }
      if (r == 0) break;
      n += static_cast<size_t>(r);
    }
    if (rerr != 0) {
      pipe_->release(buf);
      drop();
      return base::fail(base::sysError("read " + readPath, rerr));
    }
    if (n == 0) {
      pipe_->release(buf);
      break;
    }
    size_t ci;
    {
      std::lock_guard lk(filesMu_);
      ci = files_[idx].chunks.size();
      files_[idx].chunks.emplace_back();
    }
    pipe_->submit(Job{buf, n, idx, ci});
    size += static_cast<int64_t>(n);
    bytesRead_ += static_cast<int64_t>(n);
    bytesSeen_ += static_cast<int64_t>(n);
    progress();
    notify();
    if (n < kChunkSize) break;
  }
  {
    std::lock_guard lk(filesMu_);
    files_[idx].size = size;
  }
  read_.push_back(ReadFile{idx, st.st_size, mtimeOf(st)});
  notify();
  return {};
}

std::expected<Result, CommitError> Runner::run() {
  auto start = Clock::now();
  base::Time created = base::Time::nowUTC();
  if (useCache_ && !o_.CachePath.empty()) cache_ = loadCache(o_.CachePath);
  std::vector<std::string> patterns = kDefaultExcludes;
  patterns.insert(patterns.end(), o_.Exclude.begin(), o_.Exclude.end());
  for (const auto& p : patterns) {
    if (p.find('/') != std::string::npos || p.find('\\') != std::string::npos) {
      pathExcludes_.push_back(ExpandPath(p));
    } else {
      nameExcludes_.push_back(p);
    }
  }
  if (o_.MaxFileSize >= 1) maxSize_ = o_.MaxFileSize;

  Manifest m;
  m.device_id = o_.DeviceID;
  m.hostname = o_.Hostname;
  m.created = created;

  // Roots: expanded, repeats dropped, missing ones left out in silence.
  std::vector<std::string> roots;
  std::set<std::string> seen;
  std::vector<struct stat> rootStats;
  for (const auto& p : o_.Paths) {
    for (auto& r : ExpandPaths(p)) {
      if (!seen.insert(r).second) continue;
      struct stat st;
      // A root is taken where it leads, even through a link.
      if (::stat(r.c_str(), &st) != 0) {
        int e = errno;
        if (e != ENOENT) addError(r, base::sysError("stat " + r, e).message());
        continue;
      }
      roots.push_back(r);
      rootStats.push_back(st);
    }
  }

  std::unique_ptr<Snapshot> snap;
  if (o_.Snapshotter && !roots.empty()) {
    auto s = o_.Snapshotter->Open(roots);
    if (!s) {
      o_.Logf("backup: no shadow copy ({}); files that are in use will be skipped", s.error().message());
    } else {
      snap = std::move(*s);
      m.shadow_copy = true;
    }
  }
  struct SnapCloser {
    std::unique_ptr<Snapshot>& s;
    const base::Logf& logf;
    ~SnapCloser() {
      if (!s) return;
      if (auto st = s->Close(); !st) logf("backup: removing the shadow copy: {}", st.error().message());
    }
  } snapCloser{snap, o_.Logf};

  nextProgress_ = Clock::now() + o_.ProgressEvery;
  pipe_ = std::make_unique<Pipeline>(ctx_, remote_, o_.Keys, o_.Workers,
                                     [this](size_t file, size_t chunk, const std::string& id) {
                                       std::lock_guard lk(filesMu_);
                                       files_[file].chunks[chunk] = id;
                                     });
  std::optional<Stop> stop;
  for (size_t i = 0; i < roots.size() && !stop; i++) {
    const std::string& root = roots[i];
    m.roots.push_back(root);
    std::string walk = root;
    struct stat st = rootStats[i];
    if (snap) {
      if (auto p = snap->Path(root)) {
        walk = *p;
        if (::stat(walk.c_str(), &st) != 0) {
          addError(root, base::sysError("stat " + walk, errno).message());
          continue;
        }
      }
    }
    stop = visit(root, walk, st, true);
  }
  auto upErr = pipe_->finish();
  // The chunk buffers are not needed for the manifest and the commit.
  int newChunks = pipe_->newChunks();
  int64_t uploadedBytes = pipe_->uploadedBytes();
  pipe_.reset();
  if (stop) return std::unexpected(CommitError(stop->err));
  if (upErr) return std::unexpected(CommitError(*upErr));
  if (ctx_.done()) return std::unexpected(CommitError(contextError(ctx_)));

  Result res;
  std::vector<std::string> referenced;  // sorted and made unique below
  m.files.reserve(files_.size());
  for (size_t i = 0; i < files_.size(); i++) {
    if (dropped_[i]) continue;
    res.Bytes += files_[i].size;
    referenced.insert(referenced.end(), files_[i].chunks.begin(), files_[i].chunks.end());
    m.files.push_back(std::move(files_[i]));
  }
  std::sort(referenced.begin(), referenced.end());
  referenced.erase(std::unique(referenced.begin(), referenced.end()), referenced.end());
  // Cache entries of the files read in this run (dropped ones have none).
  {
    size_t out = 0;
    std::vector<size_t> position(files_.size(), SIZE_MAX);
    for (size_t i = 0; i < files_.size(); i++) {
      if (!dropped_[i]) position[i] = out++;
    }
    for (const auto& rf : read_) {
      if (position[rf.index] == SIZE_MAX) continue;
      const FileEntry& e = m.files[position[rf.index]];
      newCache_[e.path] = cacheEntry{rf.statSize, rf.statTime.utc(), e.chunks};
    }
  }
  m.errors = errors_;
  res.Files = static_cast<int>(m.files.size());

  auto sealed = o_.Keys.SealManifest(m);
  if (!sealed) return std::unexpected(CommitError(sealed.error()));
  SnapshotUpload up;
  up.manifest.data = std::move(*sealed);
  up.chunks = std::move(referenced);
  up.files = res.Files;
  up.bytes = res.Bytes;
  up.errors = static_cast<int>(m.errors.size());
  auto id = remote_.Commit(ctx_, up);
  if (!id) return std::unexpected(id.error());

  if (!o_.CachePath.empty()) {
    // Replaced whole and durably: after a crash the cache describes the last
    // committed snapshot or the one before, never a mix. Errors are ignored
    // (the next run reads more).
    size_t slash = o_.CachePath.rfind('/');
    if (slash != std::string::npos && slash > 0) (void)base::Dir::openOrCreate(o_.CachePath.substr(0, slash), 0700);
    (void)base::writeFileAtomic(o_.CachePath, base::rec::toJSON(newCache_), 0600);
  }

  res.SnapshotID = *id;
  res.NewChunks = newChunks;
  res.UploadedBytes = uploadedBytes;
  res.Reused = reused_;
  res.Errors = m.errors;
  res.CloudOnly = cloudOnly_;
  res.Duration = Clock::now() - start;
  for (size_t i = 0; i < res.Errors.size() && i < 10; i++) {
    o_.Logf("backup: not backed up: {}: {}", res.Errors[i].path, res.Errors[i].message);
  }
  if (res.Errors.size() > 10) o_.Logf("backup: ... and {} more file(s) not backed up", res.Errors.size() - 10);
  o_.Logf("backup: snapshot {}: {} files, {}, {} new chunk(s) uploaded ({}), {} unchanged, {} error(s){}", res.SnapshotID,
          res.Files, HumanBytes(res.Bytes), res.NewChunks, HumanBytes(res.UploadedBytes), res.Reused,
          res.Errors.size(),
          res.CloudOnly > 0 ? fmt::format(", {} only in the cloud (not downloaded)", res.CloudOnly) : std::string());
  return res;
}

}  // namespace

ChunkCache loadCache(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto c = base::rec::fromJSON<ChunkCache>(body);
  return c ? std::move(*c) : ChunkCache{};
}

base::Result<Result> Run(const base::Context& ctx, Remote& remote, const RunOptions& opts) {
  auto r = Runner(ctx, remote, opts, true).run();
  if (r) return std::move(*r);
  const auto* missing = std::get_if<ErrMissingChunks>(&r.error());
  if (!missing) return base::fail(toError(r.error()));
  opts.Logf("backup: {}; re-reading all files", missing->message());
  auto again = Runner(ctx, remote, opts, false).run();
  if (!again) return base::fail(toError(again.error()));
  return std::move(*again);
}

// ---- restore ----

base::Result<Manifest> ListFiles(const base::Context& ctx, Remote& remote, const std::string& snapshotID,
                                 const Keys& keys) {
  auto sealed = remote.GetManifest(ctx, snapshotID);
  if (!sealed) return std::unexpected(sealed.error());
  return keys.OpenManifest(secure::bytesOf(*sealed));
}

namespace {

// Chunk fetches of a restore under way at once, and chunks fetched ahead.
constexpr size_t kRestoreWorkers = 4;
constexpr size_t kRestoreWindow = 8;
// Restored files committed at once (each commit waits for two syncs), and
// finished files waiting for a committer.
constexpr size_t kRestoreCommitters = 8;
constexpr size_t kRestoreCommitQueue = 16;

// Fetches and opens the chunks of a restore in order, a few workers ahead
// of the writer, so that round trips to the store overlap with each other
// and with the writing. At most `window` chunks wait beside the one being
// written, so memory stays bounded. A sealed chunk is opened where the
// answer left it and inflated straight into a buffer of the fetcher's own,
// which the writer reads and hands back: no chunk is copied on its way.
class ChunkFetcher {
 public:
  ChunkFetcher(const base::Context& ctx, Remote& remote, const Keys& keys, std::vector<std::string> ids,
               size_t workers, size_t window)
      : ctx_(ctx), remote_(remote), keys_(keys), ids_(std::move(ids)), window_(window), ready_(ids_.size()) {
    workers = std::min(workers, ids_.size());
    for (size_t i = 0; i < workers; i++) threads_.emplace_back([this] { work(); });
  }
  ~ChunkFetcher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    workCv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  ChunkFetcher(const ChunkFetcher&) = delete;
  ChunkFetcher& operator=(const ChunkFetcher&) = delete;

  // The next chunk's plaintext (or why it could not be had). It stays valid
  // until the next call.
  base::Result<std::span<const uint8_t>> next() {
    std::unique_lock lk(mu_);
    if (current_) {
      free_.push_back(current_);
      current_ = nullptr;
    }
    if (taken_ >= ids_.size()) return base::fail("restore: more chunks asked for than listed");
    readyCv_.wait(lk, [&] { return ready_[taken_].has_value(); });
    Ready r = std::move(*ready_[taken_]);
    ready_[taken_].reset();
    taken_++;
    lk.unlock();
    workCv_.notify_one();  // room for one more chunk ahead
    if (!r.plain) {
      if (r.buf) release(r.buf);
      return std::unexpected(std::move(r.plain.error()));
    }
    current_ = r.buf;
    return *r.plain;
  }

 private:
  struct Ready {
    uint8_t* buf = nullptr;  // holds the plaintext; null after a failure before inflating
    base::Result<std::span<const uint8_t>> plain;
  };

  void release(uint8_t* buf) {
    std::lock_guard lk(mu_);
    free_.push_back(buf);
  }

  // A free buffer of kOpenChunkRoom bytes. The window bounds the buffers
  // in use (chunks ready or under way, and the one being written), so one
  // is made only while fewer than that exist; it is not cleared: a run of
  // small chunks touches only its first pages.
  uint8_t* acquire() {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      uint8_t* b = free_.back();
      free_.pop_back();
      return b;
    }
    bufs_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[kOpenChunkRoom]));
    return bufs_.back().get();
  }

  void work() {
    // The sealed form of each chunk lands in one string per worker, which
    // keeps its memory from chunk to chunk.
    std::string sealed;
    for (;;) {
      size_t i;
      {
        std::unique_lock lk(mu_);
        workCv_.wait(lk, [&] { return stop_ || next_ >= ids_.size() || next_ <= taken_ + window_; });
        if (stop_ || next_ >= ids_.size()) return;
        i = next_++;
      }
      Ready r = fetch(ids_[i], sealed);
      bool wake;
      {
        std::lock_guard lk(mu_);
        ready_[i] = std::move(r);
        wake = i == taken_;
      }
      if (wake) readyCv_.notify_one();
    }
  }

  Ready fetch(const std::string& id, std::string& sealed) {
    if (ctx_.done()) return Ready{nullptr, base::fail(contextError(ctx_))};
    if (auto st = remote_.GetChunkInto(ctx_, id, sealed); !st) return Ready{nullptr, std::unexpected(st.error())};
    uint8_t* buf = acquire();
    std::span<uint8_t> blob(reinterpret_cast<uint8_t*>(sealed.data()), sealed.size());
    return Ready{buf, keys_.OpenChunkInPlace(id, blob, std::span<uint8_t>(buf, kOpenChunkRoom))};
  }

  const base::Context& ctx_;
  Remote& remote_;
  const Keys& keys_;
  const std::vector<std::string> ids_;
  const size_t window_;
  std::mutex mu_;
  std::condition_variable workCv_;   // workers: room ahead, or stop
  std::condition_variable readyCv_;  // the writer: the next chunk is ready
  std::vector<std::optional<Ready>> ready_;
  std::vector<std::unique_ptr<uint8_t[]>> bufs_;
  std::vector<uint8_t*> free_;
  uint8_t* current_ = nullptr;  // the chunk the writer has
  size_t next_ = 0;   // the next chunk a worker fetches
  size_t taken_ = 0;  // chunks handed to the writer
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// A restored file whose content is written, waiting for its commit.
struct Finished {
  size_t index = 0;  // the entry's place among the files restored
  const FileEntry* entry = nullptr;
  std::string key;     // its final name, to keep commits of one name in order
  std::shared_ptr<const base::Dir> dir;  // the folder the commit renames in; outlives file
  base::AtomicFile file;
  uint32_t mode = 0;
};

// Makes renames durable with as few folder syncs as it can: a rename is
// durable once a sync of its folder that began after it has ended, so the
// committers that put files in place in one folder at about the same time
// share one sync (the first to ask runs it; the others wait for it, or for
// the next one if it began before their rename). A failed sync fails every
// file of that folder that waits on it or comes after it.
class FolderSyncs {
 public:
  // After a rename in dir: waits for a sync of dir that covers it.
  base::Status afterRename(const base::Dir& dir) {
    auto id = dir.identity();
    if (!id) return std::unexpected(id.error());
    std::unique_lock lk(mu_);
    Folder& f = folders_[*id];
    const uint64_t mine = ++f.renamed;
    for (;;) {
      if (f.synced >= mine) {
        if (f.failed) return base::fail(*f.failed);
        return {};
      }
      if (f.running) {
        f.cv.wait(lk);
        continue;
      }
      f.running = true;
      const uint64_t upTo = f.renamed;
      lk.unlock();
      auto st = dir.sync();
      lk.lock();
      f.running = false;
      f.synced = upTo;
      if (!st && !f.failed) f.failed = st.error();
      f.cv.notify_all();
    }
  }

 private:
  struct Folder {
    uint64_t renamed = 0;  // renames so far
    uint64_t synced = 0;   // renames that a finished sync covers
    bool running = false;
    std::optional<base::Error> failed;
    std::condition_variable cv;
  };
  std::mutex mu_;
  std::map<std::pair<uint64_t, uint64_t>, Folder> folders_;
};

// Commits restored files on a few threads, so that the syncs of one file
// overlap with those of others and with the writing of the next ones. At
// most `queued` files wait for a thread, so memory and open descriptors stay
// bounded; the writer waits when the queue is full. Every file handed over
// is committed, or removed if the restore was cancelled first; join waits
// for all of them.
class Committer {
 public:
  Committer(const base::Context& ctx, size_t threads, size_t queued)
      : ctx_(ctx), threads_(threads), queued_(queued) {}
  ~Committer() { join(); }
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Waits until no commit of the name key is queued or under way: two
  // entries of one name share the temporary name, and the later one wins.
  void waitIdle(const std::string& key) {
    std::unique_lock lk(mu_);
    if (!busy_.contains(key)) return;
    waitingFor_ = &key;
    idleCv_.wait(lk, [&] { return !busy_.contains(key); });
    waitingFor_ = nullptr;
  }

  // Hands a finished file over, waiting while the queue is full.
  void submit(Finished f) {
    std::unique_lock lk(mu_);
    spaceCv_.wait(lk, [&] { return queue_.size() < queued_; });
    busy_.insert(f.key);
    queue_.push_back(std::move(f));
    // A thread more while files queue up beyond the idle ones.
    if (queue_.size() > idle_ && workers_.size() < threads_) workers_.emplace_back([this] { work(); });
    lk.unlock();
    workCv_.notify_one();
  }

  // Whether a commit has failed so far.
  bool failed() {
    std::lock_guard lk(mu_);
    return firstError_.has_value();
  }

  // Waits for every file handed over.
  void join() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    workCv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  // After join: the files committed, and the first file (in the order
  // handed over) whose commit failed, with why.
  const RestoreResult& done() const { return done_; }
  const std::optional<std::pair<size_t, base::Error>>& firstError() const { return firstError_; }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_++;
      workCv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      idle_--;
      if (queue_.empty()) return;
      const bool wasFull = queue_.size() >= queued_;
      Finished f = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      if (wasFull) spaceCv_.notify_one();  // the writer is the only one to wait there
      base::Status st;
      if (ctx_.done()) {
        // Cancelled: the finished file is not put in place.
        f.file.abandon();
        st = base::fail(contextError(ctx_));
      } else {
        st = f.file.place(f.mode);
        if (st) st = folders_.afterRename(*f.dir);
      }
      lk.lock();
      if (st) {
        done_.Files++;
        done_.Bytes += f.entry->size;
      } else if (!firstError_ || f.index < firstError_->first) {
        firstError_.emplace(f.index, base::Error::wrap(f.entry->path, st.error()));
      }
      busy_.erase(busy_.find(f.key));
      if (waitingFor_ && *waitingFor_ == f.key) idleCv_.notify_one();
    }
  }

  const base::Context& ctx_;
  const size_t threads_, queued_;
  FolderSyncs folders_;
  std::mutex mu_;
  std::condition_variable workCv_;   // committers: a file queued, or closed
  std::condition_variable spaceCv_;  // the writer: room in the queue
  std::condition_variable idleCv_;   // the writer: a name's commits are done
  const std::string* waitingFor_ = nullptr;  // the name the writer waits on
  std::deque<Finished> queue_;
  std::multiset<std::string> busy_;  // names queued or being committed
  size_t idle_ = 0;
  bool closed_ = false;
  std::vector<std::thread> workers_;
  RestoreResult done_;
  std::optional<std::pair<size_t, base::Error>> firstError_;
};

// Where restored entries go: a fixed folder opened once, and below it the
// folders of each entry, opened one name at a time without ever following a
// link. A link on the way, planted before or during the restore, is refused
// rather than written through: a restore running with more rights than the
// user who owns the destination must not land in a folder of that user's
// choosing.
// The folders of the last entry stay open: the next entry, most often in
// the same folder or one beside it, opens only the names that differ. An
// open folder keeps being the folder it was opened as, so a link planted in
// its place meanwhile is not followed either.
class RestoreTarget {
 public:
  // dest: the destination's root (empty: the target's own) and the names
  // below it, the last one the file's.
  // next gives the plaintexts of the entry's chunks in order. The file is
  // written under its temporary name and handed to the committer.
  base::Status restore(const base::Context& ctx, ChunkFetcher& next, Committer& committer, size_t index,
                       const FileEntry& e, const RestoreDest& dest) {
    std::string key = base::toLower(dest.root);
    for (const auto& n : dest.elems) key += "/" + base::toLower(n);
    committer.waitIdle(key);
    auto dir = walk(dest);
    if (!dir) return std::unexpected(dir.error());
    const std::string& name = dest.elems.back();
    auto f = base::AtomicFile::create(**dir, name, name + std::string(kRestoreSuffix));
    if (!f) return std::unexpected(f.error());
    for (size_t i = 0; i < e.chunks.size(); i++) {
      if (ctx.done()) return base::fail(contextError(ctx));
      auto plain = next.next();
      if (!plain) return std::unexpected(plain.error());
      if (auto st = f->write(*plain); !st) return st;
    }
    (void)f->setTimes(e.mtime);  // a failure is ignored
    // Permissions are not restored: the owner may read and write what was
    // restored, and keeps the execute bit; nothing else is taken from the
    // manifest (no set-ID bits, no rights for others).
    committer.submit(Finished{index, &e, std::move(key), std::move(*dir), std::move(*f), 0600 | (e.mode & 0700)});
    return {};
  }

 private:
  // The folder of the entry's file, made where missing (0755).
  base::Result<std::shared_ptr<const base::Dir>> walk(const RestoreDest& dest) {
    auto& root = roots_[dest.root];
    if (!root) {
      // The fixed start: the target folder as the caller named it (made if
      // need be), or the file system's root.
      auto r = dest.rootIsTarget ? base::Dir::openOrCreate(dest.root, 0755) : base::Dir::open(dest.root);
      if (!r) return std::unexpected(r.error());
      root = std::make_shared<const base::Dir>(std::move(*r));
    }
    if (chainRoot_ != dest.root) {
      chain_.clear();
      chainRoot_ = dest.root;
    }
    const size_t depth = dest.elems.size() - 1;  // folders below the root
    size_t same = 0;
    while (same < chain_.size() && same < depth && chain_[same].first == dest.elems[same]) same++;
    chain_.resize(same);
    for (size_t i = same; i < depth; i++) {
      const base::Dir& from = i == 0 ? *root : *chain_[i - 1].second;
      auto next = from.child(dest.elems[i], true, 0755);
      if (!next) return std::unexpected(next.error());
      chain_.emplace_back(dest.elems[i], std::make_shared<const base::Dir>(std::move(*next)));
    }
    return depth == 0 ? root : chain_[depth - 1].second;
  }

  std::map<std::string, std::shared_ptr<const base::Dir>> roots_;
  // The folders below chainRoot_ that the last entry went through, in order.
  std::string chainRoot_;
  std::vector<std::pair<std::string, std::shared_ptr<const base::Dir>>> chain_;
};

}  // namespace

std::expected<RestoreResult, RestoreError> Restore(const base::Context& ctx, Remote& remote,
                                                   const std::string& snapshotID, const std::string& target,
                                                   const base::Logf& logf, const Keys& keys,
                                                   const std::string& filter) {
  RestoreResult res;
  auto m = ListFiles(ctx, remote, snapshotID, keys);
  if (!m) return std::unexpected(RestoreError{m.error(), res});
  std::string lowFilter = base::toLower(filter);
  auto wanted = [&](const FileEntry& e) {
    return lowFilter.empty() || base::toLower(e.path).find(lowFilter) != std::string::npos;
  };
  std::vector<std::string> ids;
  for (const auto& e : m->files) {
    if (wanted(e)) ids.insert(ids.end(), e.chunks.begin(), e.chunks.end());
  }
  ChunkFetcher fetcher(ctx, remote, keys, std::move(ids), kRestoreWorkers, kRestoreWindow);
  Committer committer(ctx, kRestoreCommitters, kRestoreCommitQueue);
  RestoreTarget to;
  // The writer stops at its first error, or at the first failed commit;
  // either way every file handed over is committed (or, cancelled, removed)
  // before the result is known.
  std::optional<base::Error> stopped;
  size_t index = 0;
  for (const auto& e : m->files) {
    if (!wanted(e)) continue;
    if (committer.failed()) break;
    auto dest = restoreDest(target, e.path);
    if (!dest) {
      stopped = dest.error();
      break;
    }
    // Every file of a snapshot lies below one of its roots; a manifest that
    // says otherwise is not one this engine wrote.
    if (!withinRoots(e.path, m->roots)) {
      stopped = base::Error::format("refusing {}: outside the snapshot's folders", base::quote(e.path));
      break;
    }
    if (auto st = to.restore(ctx, fetcher, committer, index++, e, *dest); !st) {
      stopped = base::Error::wrap(e.path, st.error());
      break;
    }
  }
  committer.join();
  res = committer.done();
  // A failed commit comes before the file the writer stopped at.
  if (const auto& failed = committer.firstError()) return std::unexpected(RestoreError{failed->second, res});
  if (stopped) return std::unexpected(RestoreError{std::move(*stopped), res});
  logf("restore: {} file(s), {} written to {}", res.Files, HumanBytes(res.Bytes),
       target.empty() ? "original locations" : target);
  return res;
}

}  // namespace merivane::backup
