#include "platform/private_file.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

namespace merivane::platform {

// The file lives below the user's profile, whose folders only the user (and
// administrators) may read; the replacement is atomic through MoveFileEx.
base::Status writePrivateFile(const std::string& path, std::string_view data) {
  std::filesystem::path p = std::filesystem::u8path(path);
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return base::failf("mkdir {}: {}", p.parent_path().u8string(), ec.message());
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::failf("create {}: error {}", path, ::GetLastError());
  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 20));
    if (!::WriteFile(h, data.data() + off, want, &n, nullptr)) {
      DWORD e = ::GetLastError();
      ::CloseHandle(h);
      ::DeleteFileW(tmp.c_str());
      return base::failf("write {}: error {}", path, e);
    }
    off += n;
  }
  ::FlushFileBuffers(h);
  ::CloseHandle(h);
  if (!::MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return base::failf("write {}: error {}", path, e);
  }
  return {};
}

}  // namespace merivane::platform
