// Patching's listing work on a machine with 500 pending updates: 300 from
// the Windows Update script's JSON and 200 apps in winget's upgrade table.
// Prints the time to parse both and to select from the list, for a policy
// (security only, apps with 20 exclusions) and for a run aimed at 10
// vulnerable package names (every update matched against every name); the
// reference measured in the same run is a plain JSON parse of the script's
// output.
//
//   build/bench/patch_bench [--iterations N]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "patch/patch.h"
#include "patch/windows.h"
#include "posture/posture.h"

using namespace merivane;
using Clock = std::chrono::steady_clock;

namespace {

std::string scriptOutput() {
  boost::json::array pending;
  for (int i = 0; i < 300; i++) {
    std::string title = i % 3 == 0 ? fmt::format("2024-{:02} Cumulative Update for Windows 11 Version 23H2 for x64 (KB50{:05})", i % 12 + 1, i)
                                   : fmt::format("Driver update {} for device family {} (KB49{:05})", i, i % 17, i);
    pending.push_back({{"title", title}, {"id", fmt::format("KB50{:05}", i)}, {"security", i % 3 == 0}});
  }
  boost::json::object o{{"pending", pending}};
  // The script writes a line of progress before its result.
  return "Searching for updates...\r\n" + boost::json::serialize(o) + "\r\n";
}

std::string wingetTable() {
  std::string t =
      "Name                                     Id                                  Version          Available        Source\r\n"
      "---------------------------------------------------------------------------------------------------------------------\r\n";
  for (int i = 0; i < 200; i++) {
    std::string name = i % 25 == 0 ? fmt::format("Mozilla Firefox (x64 en-US) {}", i) : fmt::format("Some Application {}", i);
    t += fmt::format("{:<41}{:<36}{:<17}{:<17}winget\r\n", name, fmt::format("Vendor.App{}", i),
                     fmt::format("1.{}.0", i), fmt::format("1.{}.1", i));
  }
  return t + "200 upgrades available.\r\n";
}

template <class F>
double nsPer(int n, F&& f) {
  auto start = Clock::now();
  for (int i = 0; i < n; i++) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

std::vector<patch::Update> listAll(const std::string& script, const std::string& table) {
  auto list = patch::ParseWindowsList(script);
  if (!list) return {};
  if (auto apps = posture::ParseWinget(table)) {
    for (const auto& a : *apps) {
      list->push_back(patch::Update{fmt::format("{} {} -> {}", a.Name, a.Version, a.Available), a.ID,
                                    std::string(patch::kKindApp), false});
    }
  }
  return *list;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 200;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "--iterations") n = std::atoi(argv[i + 1]);
  }
  const std::string script = scriptOutput(), table = wingetTable();
  const auto list = listAll(script, table);
  if (list.size() != 500) {
    fmt::print(stderr, "expected 500 updates, parsed {}\n", list.size());
    return 1;
  }
  patch::PatchPolicy policy;
  policy.enabled = true;
  policy.scope = "security";
  policy.apps = true;
  for (int i = 0; i < 20; i++) policy.exclude_apps.push_back(fmt::format("Vendor.App{}", i * 7));
  patch::RunOptions aimed;
  aimed.Trigger = "vulnfix";
  for (const char* p : {"Mozilla Firefox", "Vendor Tool", "Windows 11 Pro", "OpenSSL", "Python 3.12.1 (64-bit)",
                        "7-Zip 23.01 (x64)", "Git", "Notepad++", "Google Chrome", "Zoom"}) {
    aimed.Packages.push_back(p);
  }

  size_t sink = 0;
  double parse = nsPer(n, [&] { sink += listAll(script, table).size(); });
  double selectPolicy = nsPer(n, [&] { sink += patch::selectUpdates(list, policy, {}).size(); });
  double selectAimed = nsPer(n, [&] { sink += patch::selectUpdates(list, policy, aimed).size(); });
  double ref = nsPer(n, [&] { sink += boost::json::parse(script.substr(script.find('{'))).as_object().size(); });

  fmt::print("500 pending updates ({} from the script's {} bytes, {} from winget's {} bytes)\n", 300, script.size(), 200,
             table.size());
  fmt::print("parse both: {:.1f} us\n", parse / 1000);
  fmt::print("select by policy: {:.1f} us ({} selected)\n", selectPolicy / 1000,
             patch::selectUpdates(list, policy, {}).size());
  fmt::print("select for 10 package names: {:.1f} us ({} selected)\n", selectAimed / 1000,
             patch::selectUpdates(list, policy, aimed).size());
  fmt::print("reference, a plain JSON parse of the script's output: {:.1f} us; parse / reference = {:.2f}, "
             "(parse + aimed selection) / reference = {:.2f}\n",
             ref / 1000, parse / ref, (parse + selectAimed) / ref);
  return sink == 0 ? 1 : 0;
}
