/*
 * Reads the /proc/self/exe link, which the kernel resolves to the path of the running executable.
 */
#include "platform/executable.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace merivane::platform {

base::Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::fail(base::sysError("readlink /proc/self/exe", errno));
  // readlink truncates without a terminator, so a result as long as the buffer may be cut short.
  if (static_cast<size_t>(n) >= buf.size()) return base::fail("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace merivane::platform
