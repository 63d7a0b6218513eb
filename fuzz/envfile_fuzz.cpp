// Fuzzes the reader of the environment file (MERIVANE_ENV_FILE) with
// arbitrary file contents. Nothing may crash it, it never changes a
// variable that is already set, and every variable it adds has a name
// without "=". What it added is removed after each input, so the
// environment does not grow from one input to the next.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "service/service.h"

extern char** environ;

using namespace merivane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> m;
  for (char** e = environ; *e; e++) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    m.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file lives in memory: one descriptor, rewritten for each input.
  static int fd = [] {
    ::setenv("MERIVANE_FUZZ_KEPT", "before", 1);
    int f = ::memfd_create("envfile", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  static const std::map<std::string, std::string> before = snapshot();

  check(::ftruncate(fd, 0) == 0);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    check(n > 0);
    done += static_cast<size_t>(n);
  }

  service::LoadEnvFile(path);

  auto after = snapshot();
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    check(it != after.end() && it->second == value);
  }
  for (const auto& [name, value] : after) {
    if (before.contains(name)) continue;
    check(!name.empty() && name.find('=') == std::string::npos);
    ::unsetenv(name.c_str());
  }
  return 0;
}
