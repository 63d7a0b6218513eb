#include "platform/machine.h"

#include <windows.h>

#include "base/win.h"

namespace merivane::platform {

base::Result<std::vector<uint8_t>> securityDescriptor(const std::string& path) {
  std::wstring w = base::widen(path);
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  std::vector<uint8_t> buf(512);
  for (int tries = 0; tries < 4; tries++) {
    DWORD need = 0;
    if (GetFileSecurityW(w.c_str(), what, buf.data(), static_cast<DWORD>(buf.size()), &need)) {
      buf.resize(GetSecurityDescriptorLength(buf.data()));
      return buf;
    }
    DWORD err = GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER || need <= buf.size()) return base::fail(base::winError(path, err));
    buf.resize(need);
  }
  return base::failf("{}: its security descriptor keeps growing", path);
}

std::optional<std::string> machineRegistryText(std::string_view key, std::string_view value) {
  std::wstring k = base::widen(key), v = base::widen(value);
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, k.c_str(), v.c_str(), flags, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(out.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, k.c_str(), v.c_str(), flags, nullptr, out.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  out.resize(size / sizeof(wchar_t));
  while (!out.empty() && out.back() == L'\0') out.pop_back();
  return base::narrow(out);
}

std::vector<std::string> fixedDrives() {
  std::vector<std::string> out;
  DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; i++) {
    if (!(mask & (1u << i))) continue;
    std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
    if (GetDriveTypeW(base::widen(root).c_str()) == DRIVE_FIXED) out.push_back(root);
  }
  return out;
}

}  // namespace merivane::platform
