/*
 * Writes a file only its owner can read and replaces the target in one step. Missing parent
 * folders are created with mode 0700, and the data goes to a 0600 temporary file in the same
 * folder. That file is flushed to disk, then renamed over the path; on any failure the temporary
 * file is removed.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace merivane::platform {
namespace {

// Creates dir and its missing parents, parents first. An existing folder is accepted without
// changing its mode, and EEXIST from a concurrent creation is not an error.
base::Status mkdirPrivate(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::failf("mkdir {}: not a directory", dir);
  }
  // The check slash > 0 stops at a leading slash, so "/a" does not recurse on an empty string.
  if (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto s = mkdirPrivate(dir.substr(0, slash)); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::sysError("mkdir " + dir, errno));
  return {};
}

}  // namespace

base::Status writePrivateFile(const std::string& path, std::string_view data) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (auto st = mkdirPrivate(dir); !st) return st;
  // For "keys/k.bin" the temporary file is "keys/.tmp-XXXXXX", with the Xs filled in by mkostemp.
  // Keeping it in the same folder lets rename replace the target in one step.
  std::string tmp = (dir.empty() ? std::string() : dir + "/") + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return base::fail(base::sysError("create " + path, errno));
  auto abandon = [&](base::Error e) -> base::Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return abandon(base::sysError("chmod " + tmp, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(base::sysError("write " + path, errno));
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(base::sysError("write " + path, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::sysError("write " + path, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::sysError("write " + path, e));
  }
  return {};
}

}  // namespace merivane::platform
