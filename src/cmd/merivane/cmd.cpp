/*
 * Turns the process arguments into one command run. Main installs the TLS pin hook, initialises
 * the service layer and the log prefix, then passes the words after the program name to dispatch.
 * dispatch compares the first word exactly, case included, with each command name and alias, hands
 * the remaining words to that command's function and returns its exit code. The version words
 * print the version line, words listed as unavailable print their usage with a note, and any other
 * word prints the general usage and exits 2.
 */
#include "cmd/merivane/cmd.h"

#include <array>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "cmd/merivane/access.h"
#include "cmd/merivane/admin.h"
#include "cmd/merivane/backup.h"
#include "cmd/merivane/enroll.h"
#include "cmd/merivane/files.h"
#include "cmd/merivane/msi_setup.h"
#include "cmd/merivane/patch.h"
#include "cmd/merivane/release.h"
#include "cmd/merivane/scan.h"
#include "cmd/merivane/status.h"
#include "cmd/merivane/up.h"
#include "service/service.h"
#include "service/version.h"
#include "tlspin/tlspin.h"

namespace merivane::cmd {
namespace {

// Printed as is by usage(); cmd_test checks its first and last lines, so any change to them must
// be matched there.
constexpr std::string_view kUsage = R"usage(Merivane: connect machines across networks without opening ports.

Usage:
  merivane up       --coord URL (--org NAME | --authkey KEY) [flags]   join and run
  merivane enroll   --coord URL (--org NAME | --authkey KEY) [--state]  sign in once (installers)
  merivane status                                                      peers, paths, backup, security
  merivane login                                                       sign this device in again (when its key expires)
  merivane scan     [--fix ID] [--json]                                find vulnerabilities and fix them
  merivane backup   now | list | files | restore                       encrypted backups of this device
  merivane patch    now | status                                       install security updates now, or show the last run
  merivane files    login | shares | ls | get | put | mkdir | rm | mv  shared files in the storage cluster
  merivane drive    list | mount SHARE [Z:] | unmount Z:                 shared folders as network drives
  merivane exit-node [list | use NAME | off | kill-switch on|off]      send internet traffic through another device
  merivane access   request DEVICE | requests                          ask an admin for temporary access to a device
  merivane admin    <command>                                          manage organizations (run "merivane admin")
  merivane release  keygen | sign | verify                             sign hotfixes with your offline key
  merivane version

Run "merivane <command> -h" for flags.
)usage";

struct Unavailable {
  std::string_view word;
  std::string_view usage;
};

// Commands that come with their features; until then each says so and
// fails instead of pretending to work.
// (Every command has come: the list is empty.)
constexpr std::array<Unavailable, 0> kUnavailable{};

// Writes by size because a string_view carries no terminator for fputs; 2 is the exit code for a
// usage error.
int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  std::fflush(stderr);
  return 2;
}

}  // namespace

std::string_view usageText() { return kUsage; }

std::string versionLine() {
  return fmt::format("merivane {} ({})\n", service::kVersion, service::platform());
}

// A linear search over kUnavailable; with the array empty it returns nullopt for every word.
std::optional<std::string_view> unavailableUsage(std::string_view word) {
  for (const auto& u : kUnavailable) {
    if (u.word == word) return u.usage;
  }
  return std::nullopt;
}

int dispatch(std::span<const std::string> args) {
  // With no words at all, the usage is printed and the exit code is 2.
  if (args.empty()) return usage();
  const std::string& word = args[0];
  // subspan(1) is valid here because args is known to be non-empty.
  auto rest = args.subspan(1);
  if (word == "up") cmdUp(rest);  // does not return
  if (word == "enroll") return cmdEnroll(rest);
  if (word == "release") return cmdRelease(rest);
  if (word == "status") return cmdStatus(rest);
  if (word == "login") return cmdLogin(rest);
  if (word == "exit-node" || word == "exit") return cmdExitNode(rest);
  if (word == "access") return cmdAccess(rest);
  if (word == "admin") return cmdAdmin(rest);
  if (word == "patch" || word == "patches") return cmdPatch(rest);
  if (word == "backup" || word == "backups") return cmdBackup(rest);
  if (word == "scan") return cmdScan(rest);
  if (word == "msi-setup") return cmdMsiSetup(rest);
  if (word == "files") return cmdFiles(rest);
  if (word == "drive" || word == "drives") return cmdDrive(rest);
  // Only these two spellings match; "VERSION" falls through to the usage.
  if (word == "version" || word == "--version") {
    std::string line = versionLine();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // Checked after every command, so a word naming a real command is never reported as unavailable.
  if (auto u = unavailableUsage(word)) {
    std::string text = fmt::format("{}\n(not available in this build yet)\n", *u);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 2;
  }
  return usage();  // "-h", "help", "--help" and any other word
}

int Main(int argc, char** argv) {
  service::setPinInstaller([](std::string_view pins) { return tlspin::Install(pins); });
  service::init();
  base::setLogPrefix(base::timeOfDayPrefix);
  // Skips argv[0], the program name; when argc is 0 the range is empty instead of starting past
  // its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return dispatch(args);
}

}  // namespace merivane::cmd
