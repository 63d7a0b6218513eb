/*
 * Persistence and secret helpers for the coordination state. loadState reads and decodes the JSON
 * state file, and writeFileAtomic writes a replacement through a temporary file that is renamed
 * over the old one. randomHex supplies both token material and the temporary file's suffix.
 * sha256Hex and constantTimeEqual support storing secrets as digests and comparing them.
 */
#include "coord/store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/text.h"

namespace merivane::coord {

base::Result<StateRec> loadState(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    // A missing file and a file holding only whitespace both load as an empty state. Any other
    // open failure is an error.
    if (errno == ENOENT) return StateRec{};
    return base::fail(base::sysError("read state " + path, errno));
  }
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (base::trimSpace(text).empty()) return StateRec{};
  auto st = base::rec::fromJSON<StateRec>(text);
  if (!st) return base::wrapErr("state " + path, st.error());
  return st;
}

base::Status writeFileAtomic(const std::string& path, std::string_view text) {
  // The 4 random bytes give an 8-hex suffix. O_EXCL makes an existing file of that name an error
  // instead of being overwritten.
  std::string tmp = path + ".tmp-" + randomHex(4);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::sysError("write " + tmp, errno));
  size_t off = 0;
  // Short writes are continued from off, and a write cut off by a signal (EINTR) is retried.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::fail(base::sysError("write " + tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the name never points at contents that were not yet
  // written out.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::sysError("write " + tmp, e));
  }
  // rename replaces path in one step, so a reader sees the whole old file or the whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::sysError("rename " + tmp, e));
  }
  return {};
}

std::string randomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  // RAND_bytes returns 1 only on success. On any other result the process aborts rather than
  // returning bytes that are not random.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::fputs("coord: the random source failed\n", stderr);
    std::abort();
  }
  return base::hexEncode(b);
}

std::string sha256Hex(std::string_view text) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), d);
  // The 32-byte digest becomes 64 hex characters.
  return base::hexEncode(std::span<const uint8_t>(d, sizeof d));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so only equal-length inputs are compared in constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace merivane::coord
