// Fuzzes the readers of what the system's own tools print: the posture
// collector's sources (nft, iptables-save, lsblk, sshd -T, apt, apt-config,
// os-release, the Windows collector and winget) and the patch engine's
// (apt, the Windows update script, winget, WSL). The first byte picks the
// reader; the rest is the tool's output. Nothing may crash them, and what
// they return stays within what the output holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "patch/apt.h"
#include "patch/patch.h"
#include "patch/windows.h"
#include "posture/linux.h"
#include "posture/posture.h"

using namespace merivane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 16) {
    case 0:
      (void)posture::parseNftRuleset(text);
      break;
    case 1:
      (void)posture::parseIptablesSave(text);
      break;
    case 2:
      (void)posture::parseLsblk(text);
      break;
    case 3:
      (void)posture::parseSshdT(text);
      break;
    case 4: {
      auto u = posture::parseAptUpgradable(text);
      check(u.security <= u.total && u.total >= 0);
      break;
    }
    case 5:
      (void)posture::parseUnattended(text);
      break;
    case 6:
      for (const auto& [k, v] : posture::parseOSRelease(text)) check(k.size() + v.size() <= text.size());
      break;
    case 7:
      (void)posture::ParseWindows(text);
      break;
    case 8:
      (void)posture::ParseWinget(text);
      break;
    case 9:
      for (const auto& u : patch::ParseAptUpgradable(text)) (void)patch::parse(u.Title);
      break;
    case 10:
      (void)patch::ParseWindowsList(text);
      break;
    case 11:
      (void)patch::ParseWindowsResult(text);
      break;
    case 12:
      (void)patch::ParseWingetShowVersion(text);
      (void)patch::ClassifyWingetFailure("Vendor.App", text);
      (void)patch::userScoped(text);
      break;
    case 13:
      (void)patch::ParseWSLVersion(text);
      break;
    case 14: {
      (void)patch::parse(text);
      (void)patch::versionParts(text);
      (void)patch::VersionNewer(text, "1.2.3");
      break;
    }
    case 15:
      (void)patch::MatchPackage(text, text, text, "app", data[0] & 0x80);
      (void)patch::aptPackageName(text);
      break;
  }
  return 0;
}
