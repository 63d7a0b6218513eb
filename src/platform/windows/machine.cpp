/*
 * Reads machine state on Windows: a file's owner and access-list security descriptor, string
 * values from the machine hive or a loaded user hive, the names of loaded user hives, and the
 * fixed drive roots. registryText maps a textual root onto HKEY_LOCAL_MACHINE or HKEY_USERS and
 * hands off to readText, which does the sized read. loadedUserHives supplies the names that
 * callers put after "HKU\".
 */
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
      // Trims the buffer to the descriptor's actual length.
      buf.resize(GetSecurityDescriptorLength(buf.data()));
      return buf;
    }
    DWORD err = GetLastError();
    // Only a larger reported need earns another round. Any other error, or a need no larger than
    // the buffer, ends with that error.
    if (err != ERROR_INSUFFICIENT_BUFFER || need <= buf.size()) return base::fail(base::winError(path, err));
    buf.resize(need);
  }
  return base::failf("{}: its security descriptor keeps growing", path);
}

namespace {

// Returns nullopt when the key cannot be opened, or the value is missing or not a string type.
// RRF_NOEXPAND returns REG_EXPAND_SZ text with its %variables% left unexpanded.
std::optional<std::string> readText(HKEY root, std::string_view key, std::string_view value, REGSAM view) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, base::widen(key).c_str(), 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring v = base::widen(value);
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  std::optional<std::string> result;
  // The value may change between asking for its size and reading it.
  for (int attempt = 0; attempt < 4 && !result; attempt++) {
    DWORD size = 0;
    if (RegGetValueW(k, nullptr, v.c_str(), flags, nullptr, nullptr, &size) != ERROR_SUCCESS) break;
    // size is in bytes; one extra wide character leaves room for a terminator the stored data may
    // lack.
    std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(out.size() * sizeof(wchar_t));
    LSTATUS rc = RegGetValueW(k, nullptr, v.c_str(), flags, nullptr, out.data(), &size);
    // ERROR_MORE_DATA means the value grew after the size query, so the loop asks again, up to
    // four attempts in all.
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) break;
    // Trailing nulls are then stripped so only the stored text remains.
    out.resize(size / sizeof(wchar_t));
    while (!out.empty() && out.back() == L'\0') out.pop_back();
    result = base::narrow(out);
  }
  RegCloseKey(k);
  return result;
}

}  // namespace

std::optional<std::string> machineRegistryText(std::string_view key, std::string_view value) {
  // Delegates with the "HKLM" root and registryText's default view.
  return registryText("HKLM", key, value);
}

// Accepts only "HKLM", or "HKU\" followed by one hive name; any other root gives nullopt. Root
// "HKU\abc" with key "Software\X" reads "abc\Software\X" under HKEY_USERS. view32 picks the 32-bit
// registry view, otherwise the 64-bit one.
std::optional<std::string> registryText(std::string_view root, std::string_view key, std::string_view value,
                                        bool view32) {
  const REGSAM view = view32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  if (root == "HKLM") return readText(HKEY_LOCAL_MACHINE, key, value, view);
  constexpr std::string_view users = "HKU\\";
  if (root.starts_with(users) && root.size() > users.size()) {
    std::string_view sid = root.substr(users.size());
    // One hive name, never a path into another key.
    if (sid.find('\\') != std::string_view::npos) return std::nullopt;
    std::string full(sid);
    full += '\\';
    full += key;
    return readText(HKEY_USERS, full, value, view);
  }
  return std::nullopt;
}

std::vector<std::string> loadedUserHives() {
  std::vector<std::string> out;
  // Enumerates HKEY_USERS by index until ERROR_NO_MORE_ITEMS. Names that overflow the buffer are
  // skipped, and any other error stops with the names gathered so far.
  for (DWORD i = 0;; i++) {
    wchar_t name[256];
    DWORD len = sizeof(name) / sizeof(name[0]);
    LSTATUS rc = RegEnumKeyExW(HKEY_USERS, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) continue;  // longer than any SID
    if (rc != ERROR_SUCCESS) break;
    out.push_back(base::narrow(std::wstring_view(name, len)));
  }
  return out;
}

std::vector<std::string> fixedDrives() {
  std::vector<std::string> out;
  DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; i++) {
    // Bit i of the mask stands for drive letter 'A'+i, so mask 0x4 yields only "C:\".
    if (!(mask & (1u << i))) continue;
    std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
    if (GetDriveTypeW(base::widen(root).c_str()) == DRIVE_FIXED) out.push_back(root);
  }
  return out;
}

}  // namespace merivane::platform
