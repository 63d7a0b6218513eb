// The registry reads of the patch code against the registry of the system
// the tests run on: a value under the current user's key found through the
// loaded user hives (as the service finds per-user installs), the 32-bit
// view, and roots that are refused.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/win.h"
#include "platform/machine.h"

namespace merivane::platform {
namespace {

const wchar_t* kTestKey = L"Software\\MerivaneRegistryTest";

struct RemoveTestKeys {
  ~RemoveTestKeys() {
    RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &k) == ERROR_SUCCESS) {
      RegDeleteTreeW(k, L"MerivaneRegistryTest");
      RegCloseKey(k);
    }
  }
};

bool setText(HKEY root, const std::wstring& key, const std::wstring& value, const std::wstring& text,
             REGSAM view = 0) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  LSTATUS rc = RegSetValueExW(k, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

TEST(Registry, CurrentUsersValueThroughTheLoadedHives) {
  RemoveTestKeys cleanup;
  const std::wstring key = std::wstring(kTestKey) + L"\\3.11\\InstallPath";
  // A folder name outside any ANSI code page.
  const std::wstring dir = L"C:\\Users\\\x0442\x0435\x0441\x0442\\Python311\\";
  ASSERT_TRUE(setText(HKEY_CURRENT_USER, key, L"", dir));

  std::vector<std::string> found;
  std::string sid;
  for (const auto& hive : loadedUserHives()) {
    auto v = registryText("HKU\\" + hive, base::narrow(key), "");
    if (!v) continue;
    found.push_back(*v);
    sid = hive;
  }
  ASSERT_EQ(found.size(), 1u) << "the current user's hive should be loaded once";
  EXPECT_EQ(found[0], base::narrow(dir));
  EXPECT_TRUE(sid.starts_with("S-1-")) << sid;

  // A root is one hive: a path into another key, a missing SID and other
  // roots find nothing.
  EXPECT_FALSE(registryText("HKU\\" + sid + "\\Software", "MerivaneRegistryTest\\3.11\\InstallPath", ""));
  EXPECT_FALSE(registryText("HKU\\", base::narrow(key), ""));
  EXPECT_FALSE(registryText("HKCU", base::narrow(key), ""));
  EXPECT_FALSE(registryText("HKU\\" + sid, base::narrow(key), "missing value"));
}

TEST(Registry, ThirtyTwoBitView) {
  RemoveTestKeys cleanup;
  if (!setText(HKEY_LOCAL_MACHINE, L"Software\\MerivaneRegistryTest", L"Path", L"C:\\Py32", KEY_WOW64_32KEY)) {
    GTEST_SKIP() << "the machine's keys are not writable here";
  }
  EXPECT_EQ(registryText("HKLM", "Software\\MerivaneRegistryTest", "Path", true), "C:\\Py32");
  EXPECT_FALSE(registryText("HKLM", "Software\\MerivaneRegistryTest", "Path", false));
  EXPECT_FALSE(machineRegistryText("Software\\MerivaneRegistryTest", "Path"));
}

}  // namespace
}  // namespace merivane::platform
