// Posture evaluation of a large collector output: 600 listening sockets, 400
// outdated apps in winget's table, 200 pending updates. Prints the time to
// parse the output and to evaluate it (per scan and per check), each against
// a reference measured in the same run: copying the facts that evaluation
// reads. The goal is well under a millisecond per check.
//
//   build/bench/posture_bench [--iterations N]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "posture/posture.h"

using namespace merivane;
using Clock = std::chrono::steady_clock;

namespace {

// Builds one fixed collector output, identical on every run.
std::string largeOutput() {
  boost::json::object o;
  o["hostname"] = "BENCH-PC";
  o["os_name"] = "Microsoft Windows 11 Enterprise";
  o["build"] = 22631;
  o["display_version"] = "23H2";
  o["edition"] = "Enterprise";
  o["elevated"] = true;
  boost::json::array fw;
  for (const char* p : {"Domain", "Private", "Public"}) fw.push_back({{"name", p}, {"enabled", true}});
  o["firewall"] = fw;
  o["av_products"] = boost::json::object{{"name", "Windows Defender"}, {"state", 397568}};
  o["defender"] = {{"av_enabled", true}, {"realtime", true}, {"sig_age", 1}, {"mode", "Normal"}};
  boost::json::array ports;
  int risky[] = {21, 23, 3306, 5432, 6379, 9200, 27017, 445, 5900};
  for (int i = 0; i < 600; i++) {
    // Every tenth socket takes the next of the nine risky ports, giving 60 in all. For example, i
    // = 0 gives 21, i = 10 gives 23 and i = 90 gives 21 again. The rest use 20000 + i.
    int port = i % 10 == 0 ? risky[(i / 10) % 9] : 20000 + i;
    // Addresses rotate through any IPv4, any IPv6 and loopback, so each kind gets 200 sockets.
    const char* addr = i % 3 == 0 ? "0.0.0.0" : i % 3 == 1 ? "::" : "127.0.0.1";
    ports.push_back({{"port", port}, {"addr", addr}, {"process", fmt::format("svc{}", i % 40)}});
  }
  o["listening"] = ports;
  boost::json::array upd;
  for (int i = 0; i < 200; i++) {
    // Every fourth update is both critical and security, giving 50 of the 200.
    upd.push_back({{"title", fmt::format("2024-05 Update for component {} (KB50{:05})", i, i)},
                   {"severity", i % 4 == 0 ? "Critical" : ""},
                   {"security", i % 4 == 0}});
  }
  o["pending_updates"] = upd;
  std::string winget =
      "Name                                     Id                                  Version          Available        Source\r\n"
      "---------------------------------------------------------------------------------------------------------------------\r\n";
  for (int i = 0; i < 400; i++) {
    // Every 25th app is named Google Chrome, giving 16 of the 400.
    std::string name = i % 25 == 0 ? fmt::format("Google Chrome {}", i) : fmt::format("Some Application {}", i);
    winget += fmt::format("{:<41}{:<36}{:<17}{:<17}winget\r\n", name, fmt::format("Vendor.App{}", i),
                          fmt::format("1.{}.0", i), fmt::format("1.{}.1", i));
  }
  winget += "400 upgrades available.\r\n";
  o["winget"] = winget;
  o["uac_enable_lua"] = 1;
  o["uac_consent_admin"] = 5;
  o["smb1_server"] = false;
  o["rdp_deny"] = 0;
  o["rdp_nla"] = 1;
  o["guest_enabled"] = false;
  o["autologon_pwd"] = false;
  o["reboot_required"] = true;
  o["wuauserv_start"] = "Manual";
  o["last_hotfix_days"] = 20;
  return boost::json::serialize(o);
}

template <class F>
double nsPer(int n, F&& f) {
  auto start = Clock::now();
  for (int i = 0; i < n; i++) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 2000;
  // Only "--iterations N" is read. A trailing flag without a value is ignored, and a non-numeric
  // value gives 0.
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "--iterations") n = std::atoi(argv[i + 1]);
  }
  std::string out = largeOutput();
  // Parsed once up front. The evaluation and copy loops reuse these facts.
  auto facts = posture::ParseWindows(out);
  if (!facts) {
    fmt::print(stderr, "parse: {}\n", facts.error().message());
    return 1;
  }
  // One fixed time for every evaluation, so each call sees identical input.
  base::Time now = base::Time::now();
  size_t sink = 0;
  // Parsing is slower, so it runs n/10 + 1 times: 201 for the default 2000. The + 1 keeps at least
  // one run.
  double parse = nsPer(n / 10 + 1, [&] { sink += posture::ParseWindows(out)->Listening->size(); });
  // The results feed sink so the calls cannot be dropped. main returns 1 if sink stays 0.
  double eval = nsPer(n, [&] { sink += posture::Evaluate(*facts, now).Findings.size(); });
  double copy = nsPer(n, [&] {
    posture::Facts c = *facts;
    sink += c.Listening->size();
  });
  // One more evaluation, outside the timing, for the findings count and score.
  posture::Report r = posture::Evaluate(*facts, now);
  size_t checks = r.Findings.size();
  // Divides the scan time by the number of findings. For example, 50 us over 25 findings is 2 us
  // per check.
  double perCheck = eval / static_cast<double>(checks);
  fmt::print("collector output: {} bytes, {} listening sockets, {} outdated apps, {} pending updates\n", out.size(),
             facts->Listening->size(), facts->Outdated->size(), *facts->PendingUpdates);
  fmt::print("parse (JSON and winget table): {:.1f} us\n", parse / 1000);
  fmt::print("evaluate: {:.1f} us per scan, {} findings, {:.2f} us per check (score {})\n", eval / 1000, checks,
             perCheck / 1000, r.Score);
  fmt::print("reference, copying the facts: {:.1f} us; evaluate / copy = {:.2f}\n", copy / 1000, eval / copy);
  // The fraction of one millisecond. For example, 2000 ns prints 0.0020.
  fmt::print("per check against the 1 ms goal: {:.4f} of it\n", perCheck / 1e6);
  return sink == 0 ? 1 : 0;
}
