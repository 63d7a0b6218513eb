/*
 * Checks the system name settings against a recording runner, which keeps every command it is
 * given and can be told to fail. The tests cover the reverse zones derived from a fixed names
 * table, the exact PowerShell text on Windows and the resolvectl lines on Linux. They also check
 * that unchanged settings are skipped, that a failure is retried and what close runs.
 */
#include "dns/osdns.h"

#include <gtest/gtest.h>

#include "platform/recording_runner.h"

namespace merivane::dns {
namespace {

using proto::IPAddr;
using platform::RecordingRunner;
using V = std::vector<std::string>;

const IPAddr kResolver = IPAddr::v4(100, 100, 100, 100);
const proto::IPPrefix kMesh = *proto::parseIPPrefix("100.64.0.0/10");

NameTable names() {
  return {{"laptop.corp.mesh", IPAddr::v4(100, 64, 0, 5)},
          {"web.corp.mesh", IPAddr::v4(100, 65, 3, 7)},
          {"web2.corp.mesh", IPAddr::v4(100, 65, 9, 9)},
          {"db.corp.mesh", IPAddr::v4(10, 1, 2, 3)}};  // a record outside the mesh
}

// Must match the text powershellCommand puts before each script.
const std::string kPrelude = "$ErrorActionPreference='Stop'; $ProgressPreference='SilentlyContinue'\n";
const std::string kRemove =
    "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Merivane' } | ForEach-Object { Remove-DnsClientNrptRule "
    "-Name $_.Name -Force }";

TEST(ReverseZones, TwoOctetsOrThreeFromA17) {
  EXPECT_EQ(reverseZones(kMesh, names()), (V{"64.100.in-addr.arpa", "65.100.in-addr.arpa"}));
  EXPECT_EQ(reverseZones(*proto::parseIPPrefix("100.65.0.0/16"), names()), (V{"65.100.in-addr.arpa"}));
  EXPECT_EQ(reverseZones(*proto::parseIPPrefix("100.65.0.0/17"), names()), (V{"3.65.100.in-addr.arpa", "9.65.100.in-addr.arpa"}));
  EXPECT_TRUE(reverseZones(kMesh, {}).empty());
}

TEST(WinDNS, RulesForDomainZonesAndSplitsOnceAndRetriedAfterAFailure) {
  auto runner = std::make_shared<RecordingRunner>();
  std::vector<std::string> logs;
  // The alias holds quotes to check that they come out doubled in the script.
  WinDNS w(runner, "Mesh 'A'", kResolver, kMesh, base::Logf([&](std::string_view l) { logs.emplace_back(l); }));

  ASSERT_TRUE(w.set("corp.mesh", {"corp.example"}, names()));
  ASSERT_EQ(runner->snapshot().size(), 1u);
  platform::Command c = runner->snapshot()[0];
  EXPECT_EQ(c.program, "powershell.exe");
  ASSERT_EQ(c.args.size(), 6u);
  EXPECT_EQ(V(c.args.begin(), c.args.begin() + 5), (V{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"}));
  EXPECT_EQ(c.args[5], kPrelude + kRemove + "\n" +
                           "Add-DnsClientNrptRule -Namespace '.corp.mesh','.64.100.in-addr.arpa','.65.100.in-addr.arpa',"
                           "'.corp.example' -NameServers '100.100.100.100' -Comment 'Merivane' | Out-Null\n"
                           "Set-DnsClient -InterfaceAlias 'Mesh ''A''' -ConnectionSpecificSuffix 'corp.mesh' "
                           "-RegisterThisConnectionsAddress $false\n"
                           "Clear-DnsClientCache");

  // The same settings (names in the same zones) run nothing.
  NameTable more = names();
  more["other.corp.mesh"] = IPAddr::v4(100, 64, 9, 9);
  ASSERT_TRUE(w.set("corp.mesh", {"corp.example"}, more));
  EXPECT_EQ(runner->snapshot().size(), 1u);

  // A failure is returned and the same settings are tried again next time.
  runner->respond = [](const platform::Command&) { return RecordingRunner::failure(1, "  access denied\r\n"); };
  // Without the split domain the key differs from the applied one, so the failing script runs; the
  // message is the runner's error and its trimmed output.
  auto st = w.set("corp.mesh", {}, names());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1: access denied");
  runner->respond = nullptr;
  // The failure left the old key in place, so the same settings run again: a third command.
  ASSERT_TRUE(w.set("corp.mesh", {}, names()));
  EXPECT_EQ(runner->snapshot().size(), 3u);

  // Close removes the rules, once; a failure there is logged.
  runner->respond = [](const platform::Command&) { return RecordingRunner::failure(1, "busy"); };
  // Only the removal and flush run; the failure is logged and the key still cleared, so the second
  // close adds no command.
  w.close();
  EXPECT_EQ(runner->snapshot().size(), 4u);
  EXPECT_EQ(runner->snapshot().back().args[5], kPrelude + kRemove + "\nClear-DnsClientCache");
  EXPECT_EQ(logs, (V{"names: could not remove the name rule: exit status 1: busy"}));
  w.close();
  EXPECT_EQ(runner->snapshot().size(), 4u);

  // Names off: only the removal and the flush; nothing left to close.
  runner->respond = nullptr;
  // The names-off key ("  ") differs from the cleared key, so the removal script runs; it trims to
  // empty, so the close that follows runs nothing.
  ASSERT_TRUE(w.set("", {}, {}));
  EXPECT_EQ(runner->snapshot().back().args[5], kPrelude + kRemove + "\nClear-DnsClientCache");
  w.close();
  EXPECT_EQ(runner->snapshot().size(), 5u);
}

TEST(ResolvedDNS, PerLinkServerAndDomainsWhenResolvedRuns) {
  auto runner = std::make_shared<RecordingRunner>();
  ResolvedDNS r(runner, "mv0", kResolver, kMesh, base::Logf::discard());
  ASSERT_TRUE(r.set("corp.mesh", {"corp.example"}, names()));
  // The repeat adds no command: the expected list holds one status probe, one dns line, one domain
  // line and then the revert.
  ASSERT_TRUE(r.set("corp.mesh", {"corp.example"}, names()));
  r.close();
  V lines;
  for (const auto& c : runner->snapshot()) lines.push_back(platform::commandLine(c));
  EXPECT_EQ(lines, (V{"resolvectl status mv0", "resolvectl dns mv0 100.100.100.100",
                      "resolvectl domain mv0 ~corp.mesh ~64.100.in-addr.arpa ~65.100.in-addr.arpa ~corp.example",
                      "resolvectl revert mv0"}));
}

TEST(ResolvedDNS, LeavesTheSystemAloneWithoutResolved) {
  auto runner = std::make_shared<RecordingRunner>();
  // Every command fails, so the status probe finds resolved absent.
  runner->respond = [](const platform::Command&) {
    platform::CommandResult r;
    r.err = base::Error("exec: \"resolvectl\": executable file not found in $PATH");
    return r;
  };
  std::vector<std::string> logs;
  ResolvedDNS r(runner, "mv0", kResolver, kMesh, base::Logf([&](std::string_view l) { logs.emplace_back(l); }));
  ASSERT_TRUE(r.set("corp.mesh", {}, names()));
  // A different domain still runs nothing: availability was asked once and cached.
  ASSERT_TRUE(r.set("other.mesh", {}, names()));
  // close skips the revert because resolved is not known to be running.
  r.close();
  EXPECT_EQ(runner->snapshot().size(), 1u);  // only the question whether it runs
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "names: systemd-resolved is not running here, so this computer's name settings are left alone (ask "
            "100.100.100.100 for device names)");
}

}  // namespace
}  // namespace merivane::dns
