// The program's version and the platform string it reports: in the version
// line and in every request to the coordination server.
#pragma once

#include <string_view>

namespace merivane::service {

inline constexpr std::string_view kVersion = "1.0.17";

// "os/arch" of this build.
constexpr std::string_view platform() {
#if defined(_WIN32)
  return "windows/amd64";
#else
  return "linux/amd64";
#endif
}

}  // namespace merivane::service
