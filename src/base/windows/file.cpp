// The Windows implementation of base/file.h: wide-character paths, folders
// held open by handle (so they cannot be removed while in use), and the
// atomic replacement by MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH.
#include "base/file.h"

#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>

#include "base/win.h"

namespace merivane::base {
namespace {

// Errors of file operations: the common cases as their errno (callers test
// ENOENT and EEXIST), the rest with the system's text.
Error fileError(std::string_view prefix, DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return sysError(prefix, ENOENT);
    case ERROR_ACCESS_DENIED:
      return sysError(prefix, EACCES);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return sysError(prefix, EEXIST);
    default:
      return winError(prefix, code);
  }
}

// An empty path stands for the current folder, so CreateFileW never gets an empty name.
std::wstring wpath(const std::string& p) { return widen(p.empty() ? "." : p); }

// Adds a backslash only when dir lacks a trailing separator; an empty dir leaves the bare name,
// relative to the current folder.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/' || dir.back() == '\\') return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

// Refuses ".", "..", and any name with '/', '\' or ':', so the name can only denote an entry
// directly inside the folder.
bool plainName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\:") == n.npos;
}

// A folder handle as a C runtime descriptor (closed with _close).
int openFolder(const std::string& path, DWORD* err, bool noFollow) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; with noFollow,
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so the attribute
  // check below can see it.
  HANDLE h = ::CreateFileW(wpath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = ::GetLastError();
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // A plain file or, with noFollow, a reparse point is closed again and reported as
  // ERROR_DIRECTORY, which callers turn into a "not a folder" error.
  if (!::GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (noFollow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
    ::CloseHandle(h);
    *err = ERROR_DIRECTORY;
    return -1;
  }
  // On success the descriptor owns the handle and only _close releases it; on failure the handle
  // is still ours and is closed here.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
  if (fd < 0) {
    ::CloseHandle(h);
    *err = ERROR_TOO_MANY_OPEN_FILES;
  }
  return fd;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // _write takes an unsigned count and returns int, so data goes in chunks of at most 1 GiB, and
    // a short write loops with the remainder.
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    int n = ::_write(fd, data.data(), chunk);
    if (n < 0) return fail(sysError("write " + path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t b[6];
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    std::abort();  // no random source: nothing can work
  }
  std::string s;
  // Six characters from 62, giving 62^6 possible names per attempt.
  for (uint8_t c : b) s.push_back(kChars[c % (sizeof kChars - 1)]);
  return s;
}

}  // namespace

// Reads 64 KiB blocks until ReadFile returns zero bytes; the error code is saved before
// CloseHandle, which may change GetLastError.
Result<std::string> readFile(const std::string& path) {
  HANDLE h = ::CreateFileW(wpath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("open " + path, ::GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = ::GetLastError();
      ::CloseHandle(h);
      return fail(fileError("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  ::CloseHandle(h);
  return out;
}

// ---- Dir ----

Dir::~Dir() {
  if (fd_ >= 0) ::_close(fd_);
}

// The moved-from Dir gets fd_ -1, so its destructor closes nothing.
Dir::Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Result<Dir> Dir::open(const std::string& path) {
  DWORD err = 0;
  int fd = openFolder(path, &err, false);
  if (fd < 0) return fail(fileError("open " + path, err));
  return Dir(fd, path);
}

// Only ENOENT leads to creation; any other error from open is returned unchanged.
Result<Dir> Dir::openOrCreate(const std::string& path, uint32_t mode) {
  auto d = open(path);
  if (d || d.error().sysErrno() != ENOENT) return d;
  // Trailing separators are skipped first, so "a\b\" finds the separator before "b"; the parent is
  // created before the child, recursively.
  size_t slash = path.find_last_not_of("/\\");
  slash = slash == std::string::npos ? std::string::npos : path.find_last_of("/\\", slash);
  // Recursion stops at a root: a separator at index 0 ("\x") or the one after a drive letter
  // ("C:\x").
  if (slash != std::string::npos && slash > 0 && !(slash == 2 && path[1] == ':')) {
    if (auto parent = openOrCreate(path.substr(0, slash), mode); !parent) return parent;
  }
  // ERROR_ALREADY_EXISTS counts as success, so a folder that appears between the failed open and
  // the create is simply opened.
  if (!::CreateDirectoryW(wpath(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(fileError("mkdir " + path, ::GetLastError()));
  }
  return open(path);
}

std::string Dir::pathOf(std::string_view name) const { return join(path_, name); }

// Never follows links; at most two opens: a missing folder is created when create is set and
// opened once more. The mode argument is not used here.
Result<Dir> Dir::child(std::string_view name, bool create, uint32_t) const {
  std::string p = pathOf(name);
  if (!plainName(name)) return failf("{} is not a plain name", p);
  for (int attempt = 0; attempt < 2; attempt++) {
    DWORD err = 0;
    int fd = openFolder(p, &err, true);
    if (fd >= 0) return Dir(fd, p);
    if (err == ERROR_DIRECTORY) return fail(Error(p + " is not a folder (links are not followed)").withErrno(ENOTDIR));
    if ((err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) || !create || attempt > 0) {
      return fail(fileError("open " + p, err));
    }
    if (!::CreateDirectoryW(widen(p).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail(fileError("mkdir " + p, ::GetLastError()));
    }
  }
  return fail(sysError("open " + p, ENOENT));
}

// Opens the stored path again for a separate descriptor, and unlike child it follows links.
Result<Dir> Dir::clone() const { return open(path_); }

// The volume serial and the 64-bit file index, joined from two 32-bit halves, are the same for any
// two handles on one folder.
Result<std::pair<uint64_t, uint64_t>> Dir::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  if (!::GetFileInformationByHandle(h, &info)) return fail(fileError("stat " + path_, ::GetLastError()));
  return std::pair<uint64_t, uint64_t>(info.dwVolumeSerialNumber,
                                       uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow);
}

// Folder entries are durable once MoveFileEx with MOVEFILE_WRITE_THROUGH
// returned; there is nothing to flush on a folder handle.
Status Dir::sync() const { return {}; }

Status syncDir(const std::string& path) {
  auto d = Dir::open(path);
  if (!d) return std::unexpected(d.error());
  return d->sync();
}

// ---- AtomicFile ----

AtomicFile::~AtomicFile() { abandon(); }

// The source ends with fd_ and dirfd_ at -1, so its destructor closes no descriptor.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(o.fd_), dirfd_(o.dirfd_), ownDir_(o.ownDir_), dirPath_(std::move(o.dirPath_)), name_(std::move(o.name_)),
      temp_(std::move(o.temp_)) {
  o.fd_ = o.dirfd_ = -1;
  o.ownDir_ = false;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    // This object's own temporary file is closed and deleted before the other's state is taken
    // over.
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
  f.dirfd_ = -1;  // the folder stays open in dir; names are resolved by path
  f.dirPath_ = dir.path();
  f.name_ = std::move(name);
  const bool fixed = !tempName.empty();
  // With a fixed temporary name, a leftover file of that name is deleted before creating;
  // otherwise each attempt draws a fresh random name, up to 16 of them.
  for (int attempt = 0; attempt < 16; attempt++) {
    f.temp_ = fixed ? tempName : "." + f.name_ + "." + randomSuffix();
    std::wstring tmp = widen(f.tempPath());
    if (fixed && !::DeleteFileW(tmp.c_str())) {
      DWORD e = ::GetLastError();
      if (e != ERROR_FILE_NOT_FOUND) {
        std::string p = f.tempPath();
        // temp_ is cleared before returning so abandon, run by the destructor, never deletes a
        // file this object did not create.
        f.temp_.clear();
        return fail(fileError("remove " + p, e));
      }
    }
    // CREATE_NEW fails on an existing name, so no existing file is overwritten; share mode 0 keeps
    // others from opening it while it is written.
    HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // _O_BINARY stops the C runtime from translating line ends in written data.
      f.fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
      if (f.fd_ >= 0) return f;
      ::CloseHandle(h);
      f.abandon();
      return fail("create: too many open files");
    }
    DWORD e = ::GetLastError();
    std::string p = f.tempPath();
    f.temp_.clear();
    // Only a name clash retries; the sixteenth clash in a row returns that error.
    if (e != ERROR_FILE_EXISTS || attempt == 15) return fail(fileError("create " + p, e));
  }
  return fail("create: no free temporary name");  // not reached
}

Result<AtomicFile> AtomicFile::create(const std::string& path, std::string tempName) {
  size_t slash = path.find_last_of("/\\");
  // Splits at the last separator: "f" uses ".", "\f" uses "\", and "C:\f" gives "C:", which
  // becomes "C:\" below because a bare drive letter names that drive's current folder.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  if (dir.size() == 2 && dir[1] == ':') dir += '\\';
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto d = Dir::open(dir);
  if (!d) return std::unexpected(d.error());
  auto f = create(*d, std::move(name), std::move(tempName));
  if (!f) return f;
  // Without a separator dirPath_ is empty, so join yields bare names relative to the current
  // folder.
  f->dirPath_ = slash == std::string::npos ? "" : dir;
  return f;
}

Status AtomicFile::write(std::string_view data) { return writeAll(fd_, data, tempPath()); }

Status AtomicFile::setTimes(const Time& t) {
  // 100-nanosecond intervals since 1601-01-01.
  uint64_t ticks = static_cast<uint64_t>(t.unix + 11644473600LL) * 10000000ULL + static_cast<uint64_t>(t.nsec) / 100;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  if (!::SetFileTime(h, nullptr, &ft, &ft)) return fail(fileError("set times of " + tempPath(), ::GetLastError()));
  return {};
}

// Order matters: flush the data, close the descriptor, optionally mark read-only, then rename over
// the final name with write-through. Any failure after the first check closes and deletes the
// temporary file.
Status AtomicFile::commit(uint32_t mode) {
  std::string tmp = tempPath(), final = join(dirPath_, name_);
  auto failed = [&](Error e) -> Status {
    abandon();
    return fail(std::move(e));
  };
  // After commit or abandon fd_ is -1, so a second commit fails here without touching any file.
  if (fd_ < 0) return fail("commit " + final + ": nothing to commit");
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  if (!::FlushFileBuffers(h)) return failed(fileError("sync " + tmp, ::GetLastError()));
  int fd = fd_;
  // fd_ is reset before _close so the failure path's abandon does not close the descriptor a
  // second time.
  fd_ = -1;
  if (::_close(fd) != 0) return failed(sysError("close " + tmp, errno));
  // Without write permission for anyone (mode 0444 and the like) the file
  // is read-only.
  if ((mode & 0222) == 0) ::SetFileAttributesW(widen(tmp).c_str(), FILE_ATTRIBUTE_READONLY);
  if (!::MoveFileExW(widen(tmp).c_str(), widen(final).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failed(fileError("rename " + tmp + " " + final, ::GetLastError()));
  }
  // Clearing temp_ after the rename stops abandon from trying to delete the moved file by its old
  // name.
  temp_.clear();
  abandon();
  return {};
}

// The rename is written through (see commit): nothing is left for a folder
// sync to do.
Status AtomicFile::place(uint32_t mode) { return commit(mode); }

// Can run any number of times: each step checks or resets its field, leaving nothing open and no
// temporary file behind.
void AtomicFile::abandon() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::DeleteFileW(widen(tempPath()).c_str());
  temp_.clear();
  dirfd_ = -1;
  ownDir_ = false;
}

Status writeFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  auto f = AtomicFile::create(path);
  if (!f) return std::unexpected(f.error());
  // On a write failure f goes out of scope and its destructor removes the temporary file.
  if (auto st = f->write(data); !st) return st;
  return f->commit(mode);
}

}  // namespace merivane::base
