/*
 * Writes a file that only the current user can open. The data goes first into path plus ".tmp",
 * created with an owner-only descriptor, and is then moved over the target. Missing parent folders
 * are created parents-first by makeFolders, using the folder descriptor built before any write.
 */
#include "platform/private_file.h"

#include <windows.h>

#include <filesystem>
#include <vector>

#include "base/win.h"
#include "platform/windows/acl.h"

namespace merivane::platform {
namespace {

// Creates the folder and its missing parents for the user alone.
base::Status makeFolders(const std::filesystem::path& dir, SECURITY_ATTRIBUTES* sa) {
  // Recursion stops at an existing folder or at a root such as "C:\", whose parent_path equals
  // itself.
  if (dir.empty() || std::filesystem::is_directory(dir)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = makeFolders(dir.parent_path(), sa); !st) return st;
  }
  // ERROR_ALREADY_EXISTS is accepted so a folder created in the meantime does not fail the write.
  if (!::CreateDirectoryW(dir.c_str(), sa) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    auto u8 = dir.u8string();
    return base::fail(base::winError("mkdir " + std::string(u8.begin(), u8.end()), ::GetLastError()));
  }
  return {};
}

}  // namespace

// The file and the folders it creates carry an access list that lets only
// the current user in; the replacement is atomic through MoveFileEx.
base::Status writePrivateFile(const std::string& path, std::string_view data) {
  std::filesystem::path p = std::filesystem::u8path(path);
  auto folderSec = win::OwnerOnly::create(true);
  if (!folderSec) return base::fail(folderSec.error());
  auto fileSec = win::OwnerOnly::create(false);
  if (!fileSec) return base::fail(fileSec.error());
  if (p.has_parent_path()) {
    if (auto st = makeFolders(p.parent_path(), (*folderSec)->attributes()); !st) return st;
  }
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  // Share mode 0 keeps other openers out while writing; CREATE_ALWAYS replaces a leftover temp
  // file.
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, (*fileSec)->attributes(), CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::fail(base::winError("create " + path, ::GetLastError()));
  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    // Writes at most 1 MiB per call because WriteFile takes a DWORD count; off advances by what
    // was actually written.
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 20));
    if (!::WriteFile(h, data.data() + off, want, &n, nullptr)) {
      DWORD e = ::GetLastError();
      ::CloseHandle(h);
      ::DeleteFileW(tmp.c_str());
      return base::fail(base::winError("write " + path, e));
    }
    off += n;
  }
  ::FlushFileBuffers(h);
  ::CloseHandle(h);
  // Contents are flushed before the move so the renamed file is complete on disk. On failure the
  // temp file is removed and the target is left as it was.
  if (!::MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return base::fail(base::winError("write " + path, e));
  }
  return {};
}

}  // namespace merivane::platform
