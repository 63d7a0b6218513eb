// The POSIX implementation of base/file.h.
#include "base/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace merivane::base {

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  // Read straight into the result: a regular file's size tells how much
  // room to make (one byte more, so that its end is seen at once); other
  // files, and files that grow meanwhile, double the room as they go.
  struct stat st {};
  size_t hint = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string out;
  for (;;) {
    size_t have = out.size();
    // For a 100-byte regular file the first pass asks for 101 bytes and gets 100; on the second
    // pass have equals hint, so it asks for 65536 and read returns 0, which ends the loop. With no
    // hint the room starts at 65536 and then equals the current size, so the string doubles.
    size_t room = have < hint ? hint - have + 1 : std::max<size_t>(have, 65536);
    ssize_t got = 0;
    int err = 0;
    // The callback's return value becomes the string's size, so the string is cut back to the
    // bytes actually read; on an error got is set to 0 and the string keeps only what it had.
    out.resize_and_overwrite(have + room, [&](char* p, size_t) {
      do {
        got = ::read(fd, p + have, room);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        err = errno;
        got = 0;
      }
      return have + static_cast<size_t>(got);
    });
    if (err != 0) {
      ::close(fd);
      return fail(sysError("read " + path, err));
    }
    // A read of zero bytes is the end of the file.
    if (got == 0) break;
  }
  ::close(fd);
  return out;
}

namespace {

std::string join(const std::string& dir, std::string_view name) {
  // An empty folder path gives the bare name, and a trailing slash is not doubled: "a/" and "x"
  // give "a/x".
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// A plain name: not empty, no separator, not "." or "..".
bool plainName(std::string_view n) { return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos; }

// Continues after partial writes and EINTR; any other error is reported with the path.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Six bytes from getrandom, continued after short reads, each turned into one of the 62 letters
// and digits by its value modulo 62.
std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t b[6];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: nothing can work
    }
    got += static_cast<size_t>(n);
  }
  std::string s;
  for (uint8_t c : b) s.push_back(kChars[c % (sizeof kChars - 1)]);
  return s;
}

}  // namespace

// ---- Dir ----

Dir::~Dir() {
  // A moved-from Dir has fd_ at -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

Dir::Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    // The descriptor this object held is closed before it takes over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Result<Dir> Dir::open(const std::string& path) {
  // An empty path opens the current folder.
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  return Dir(fd, path);
}

Result<Dir> Dir::openOrCreate(const std::string& path, uint32_t mode) {
  auto d = open(path);
  // Errors other than ENOENT (a file in the way, no permission) are returned as they are.
  if (d || d.error().sysErrno() != ENOENT) return d;
  // Trailing slashes are skipped before the parent is found: for "a/b/c/" the last non-slash is
  // 'c', the slash before it is at 3, and the parent is "a/b". A slash at 0 means the parent is
  // the root, which is not created.
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = openOrCreate(path.substr(0, slash), mode); !parent) return parent;
  }
  // EEXIST counts as success, so a folder made between the failed open and mkdir is still opened
  // below.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail(sysError("mkdir " + path, errno));
  }
  return open(path);
}

std::string Dir::pathOf(std::string_view name) const { return join(path_, name); }

// Opens a direct sub-folder relative to this folder's descriptor, never through a link. With
// create set, a missing folder is made and the loop opens it on its second pass; a second ENOENT
// is returned as an error.
Result<Dir> Dir::child(std::string_view name, bool create, uint32_t mode) const {
  std::string n(name), p = pathOf(name);
  if (!plainName(name)) return failf("{} is not a plain name", p);
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Dir(fd, p);
    int e = errno;
    // O_NOFOLLOW on a link gives ELOOP; O_DIRECTORY on anything else that is
    // not a folder gives ENOTDIR.
    if (e == ELOOP || e == ENOTDIR) return fail(Error(p + " is not a folder (links are not followed)").withErrno(e));
    if (e != ENOENT || !create || attempt > 0) return fail(sysError("open " + p, e));
    if (::mkdirat(fd_, n.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return fail(sysError("mkdir " + p, errno));
    }
  }
  return fail(sysError("open " + p, ENOENT));
}

Result<Dir> Dir::clone() const {
  // A new descriptor for the same folder, so each Dir closes its own.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(sysError("open " + path_, errno));
  return Dir(fd, path_);
}

Result<std::pair<uint64_t, uint64_t>> Dir::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(sysError("stat " + path_, errno));
  // The device and inode numbers, which are equal for two Dirs open on the same folder.
  return std::pair<uint64_t, uint64_t>(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

Status Dir::sync() const {
  if (::fsync(fd_) != 0) return fail(sysError("sync " + path_, errno));
  return {};
}

Status syncDir(const std::string& path) {
  auto d = Dir::open(path);
  if (!d) return std::unexpected(d.error());
  return d->sync();
}

// ---- AtomicFile ----

AtomicFile::~AtomicFile() { abandon(); }

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(o.fd_), dirfd_(o.dirfd_), ownDir_(o.ownDir_), dirPath_(std::move(o.dirPath_)), name_(std::move(o.name_)),
      temp_(std::move(o.temp_)) {
  // With dirfd_ at -1 the source's abandon neither closes nor removes anything.
  o.fd_ = o.dirfd_ = -1;
  o.ownDir_ = false;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    // Drops this object's own temporary file and descriptors before taking over the other's.
    abandon();
    fd_ = o.fd_;
    dirfd_ = o.dirfd_;
    ownDir_ = o.ownDir_;
    dirPath_ = std::move(o.dirPath_);
    name_ = std::move(o.name_);
    temp_ = std::move(o.temp_);
    o.fd_ = o.dirfd_ = -1;
    o.ownDir_ = false;
  }
  return *this;
}

std::string AtomicFile::tempPath() const { return join(dirPath_, temp_); }

Result<AtomicFile> AtomicFile::create(const Dir& dir, std::string name, std::string tempName) {
  if (!plainName(name)) return failf("{} is not a plain name", dir.pathOf(name));
  if (!tempName.empty() && (!plainName(tempName) || tempName == name)) {
    return failf("{} is not a plain name", dir.pathOf(tempName));
  }
  AtomicFile f;
  // The folder's descriptor is borrowed, not duplicated (ownDir_ stays false), so the Dir must
  // stay open until the file is committed, placed or abandoned.
  f.dirfd_ = dir.native();
  f.dirPath_ = dir.path();
  f.name_ = std::move(name);
  const bool fixed = !tempName.empty();
  for (int attempt = 0; attempt < 16; attempt++) {
    // Without a fixed name the temporary is hidden next to the target: for "state" it is ".state."
    // followed by six random characters.
    f.temp_ = fixed ? tempName : "." + f.name_ + "." + randomSuffix();
    // New (O_EXCL also refuses a link in its place), owner-only until commit.
    f.fd_ = ::openat(f.dirfd_, f.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd_ >= 0) return f;
    int e = errno;
    std::string p = f.tempPath();
    // Cleared so that abandon, run when f is destroyed on a failed return, never removes a file
    // this call did not create.
    f.temp_.clear();
    // A fixed name that already exists is removed and tried again, up to 15 times; a random name
    // that exists gets a new suffix; any other error, or a failure on the sixteenth try, ends the
    // call.
    if (fixed && e == EEXIST && attempt < 15) {
      // A leftover of a run that stopped half way. unlinkat removes a link
      // itself, never what it points to.
      if (::unlinkat(f.dirfd_, tempName.c_str(), 0) != 0 && errno != ENOENT) {
        int ue = errno;
        return fail(sysError("remove " + dir.pathOf(tempName), ue));
      }
      continue;
    }
    if (e != EEXIST || attempt == 15) return fail(sysError("create " + p, e));
  }
  return fail("create: no free temporary name");  // not reached
}

Result<AtomicFile> AtomicFile::create(const std::string& path, std::string tempName) {
  size_t slash = path.rfind('/');
  // "x" splits into "." and "x", "/x" into "/" and "x", and "a/b/x" into "a/b" and "x".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto d = Dir::open(dir);
  if (!d) return std::unexpected(d.error());
  auto f = create(*d, std::move(name), std::move(tempName));
  if (!f) return f;
  // The file keeps the folder open itself.
  f->dirfd_ = ::fcntl(d->native(), F_DUPFD_CLOEXEC, 0);
  if (f->dirfd_ < 0) {
    int e = errno;
    // ownDir_ is still false, so abandon removes the temporary through this descriptor without
    // closing it; d closes it on return.
    f->dirfd_ = d->native();  // still valid for the clean-up below
    f->abandon();
    return fail(sysError("open " + dir, e));
  }
  f->ownDir_ = true;
  // An empty folder path makes join give the bare name, so messages for "x" say "x", not "./x".
  f->dirPath_ = slash == std::string::npos ? "" : dir;
  return f;
}

Status AtomicFile::write(std::string_view data) { return writeAll(fd_, data, tempPath()); }

Status AtomicFile::setTimes(const Time& t) {
  struct timespec ts[2];
  // Access and modification times are both set to t.
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t.unix);
  ts[0].tv_nsec = ts[1].tv_nsec = t.nsec;
  if (::futimens(fd_, ts) != 0) return fail(sysError("set times of " + tempPath(), errno));
  return {};
}

// Sets the mode, flushes, closes and renames the temporary over the target, in that order; any
// failure after the first check abandons, which removes the temporary. fd_ is set to -1 before
// close so that abandon does not close it a second time, and temp_ is cleared after the rename so
// abandon does not remove the file now under the final name.
Status AtomicFile::rename(uint32_t mode) {
  std::string tmp = tempPath(), final = join(dirPath_, name_);
  auto failed = [&](Error e) -> Status {
    abandon();
    return fail(std::move(e));
  };
  // Reached after a finished commit, place or abandon.
  if (fd_ < 0) return fail("commit " + final + ": nothing to commit");
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return failed(sysError("chmod " + tmp, errno));
  if (::fsync(fd_) != 0) return failed(sysError("sync " + tmp, errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return failed(sysError("close " + tmp, errno));
  if (::renameat(dirfd_, temp_.c_str(), dirfd_, name_.c_str()) != 0) {
    return failed(sysError("rename " + tmp + " " + final, errno));
  }
  temp_.clear();
  return {};
}

Status AtomicFile::commit(uint32_t mode) {
  if (auto st = rename(mode); !st) return st;
  // Make the rename itself durable.
  int e = ::fsync(dirfd_) == 0 ? 0 : errno;
  abandon();  // closes an owned folder
  // dirPath_ is still set after abandon, which does not clear it.
  if (e != 0) return fail(sysError("sync " + (dirPath_.empty() ? std::string(".") : dirPath_), e));
  return {};
}

// Like commit, but the folder is not flushed after the rename.
Status AtomicFile::place(uint32_t mode) {
  auto st = rename(mode);
  abandon();  // closes an owned folder
  return st;
}

void AtomicFile::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // temp_ is non-empty only while it names an uncommitted file this object created.
  if (!temp_.empty() && dirfd_ >= 0) ::unlinkat(dirfd_, temp_.c_str(), 0);
  temp_.clear();
  if (ownDir_ && dirfd_ >= 0) ::close(dirfd_);
  dirfd_ = -1;
  ownDir_ = false;
}

Status writeFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  auto f = AtomicFile::create(path);
  if (!f) return std::unexpected(f.error());
  // On a failed write, f's destructor removes the temporary and the target is left as it was.
  if (auto st = f->write(data); !st) return st;
  return f->commit(mode);
}

}  // namespace merivane::base
