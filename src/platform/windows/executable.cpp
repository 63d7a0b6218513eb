/*
 * Returns the running executable's full path as UTF-8, read through GetModuleFileNameW into a wide
 * buffer of 32768 characters.
 */
#include "platform/executable.h"

#include <windows.h>

#include <filesystem>

namespace merivane::platform {

base::Result<std::string> executablePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A count equal to the buffer size means the path was truncated, so it is treated as a failure.
  if (n == 0 || n >= buf.size()) return base::failf("GetModuleFileName: error {}", ::GetLastError());
  buf.resize(n);
  auto u8 = std::filesystem::path(buf).u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace merivane::platform
