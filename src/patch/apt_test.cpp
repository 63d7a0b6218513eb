/*
 * Tests the apt engine against a recording runner and, where the machine permits, against a real
 * local repository. The parser, the name guard and the restart arguments are checked directly. The
 * engine tests check the exact command lines in order, the install's environment, how a failed
 * install is split per package by listing again, and how a failing list is reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "patch/apt.h"
#include "patch/aptrepo_test.h"
#include "platform/recording_runner.h"

namespace merivane::patch {
namespace {

using ::testing::ElementsAre;
using platform::Command;
using platform::CommandResult;
using platform::RecordingRunner;

TEST(Apt, ParseUpgradable) {
  // The warning, the "Listing..." header, a line without the upgradable marker and a package named
  // "-o" are all expected to be dropped, so only the two real lines remain.
  auto us = ParseAptUpgradable(
      "WARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n\n"
      "Listing...\n"
      "libc6/stable-security,stable 2.36-9+deb12u4 amd64 [upgradable from: 2.36-9]\n"
      "curl/stable 7.88.1-10+deb12u6 amd64 [upgradable from: 7.88.1-10+deb12u5]\n"
      "broken line without marker\n"
      "-o/stable 1 all [upgradable from: 0]\n");
  // The title is "name old -> new". libc6 comes from a "-security" suite and is expected as a
  // security update; curl, from plain "stable", is not.
  EXPECT_THAT(us, ElementsAre(Update{"libc6 2.36-9 -> 2.36-9+deb12u4", "libc6", "os", true},
                              Update{"curl 7.88.1-10+deb12u5 -> 7.88.1-10+deb12u6", "curl", "os", false}));
  EXPECT_TRUE(ParseAptUpgradable("").empty());
  EXPECT_TRUE(aptPackageName("libstdc++6"));
  EXPECT_FALSE(aptPackageName("--allow-downgrades"));
  // The delay is given in minutes: 10 seconds is expected to become "+1" and 600 seconds "+10".
  EXPECT_THAT(linuxRestartArgs(std::chrono::seconds(10), "m"), ElementsAre("-r", "+1", "m"));
  EXPECT_THAT(linuxRestartArgs(std::chrono::seconds(600), "m"), ElementsAre("-r", "+10", "m"));
}

TEST(Apt, CommandsAndPerPackageResult) {
  auto runner = std::make_shared<RecordingRunner>();
  int lists = 0;
  // The first list offers a and b and every later one only b, so after the install b is still
  // pending while a is gone.
  runner->respond = [&](const Command& c) -> CommandResult {
    if (c.program == "apt") {
      lists++;
      return RecordingRunner::success(lists == 1 ? "a/stable-security 2 amd64 [upgradable from: 1]\n"
                                                   "b/stable-security 2 amd64 [upgradable from: 1]\n"
                                                 : "b/stable-security 2 amd64 [upgradable from: 1]\n");
    }
    // args[2] is the word after the two option words "-o" "X=1". Only the install fails, with exit
    // 100 and an error line followed by a warning line.
    if (c.args.size() > 2 && c.args[2] == "install") return RecordingRunner::failure(100, "E: Sub-process /usr/bin/dpkg returned an error code (1)\nW: something\n");
    return RecordingRunner::success();
  };
  aptEngine e(AptEnv{runner, {"-o", "X=1"}, true, [] { return true; }});
  auto pending = e.Pending(base::Context::background(), PatchPolicy{});
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 2u);
  // The third update has an ID that reads as an option. It is expected to fail with its own error
  // and never to reach the command line.
  Result r = e.Install(base::Context::background(), PatchPolicy{},
                       {(*pending)[0], (*pending)[1], Update{"evil", "--force-yes", "os", true}});
  ASSERT_EQ(r.Installed.size(), 1u);
  EXPECT_EQ(r.Installed[0].ID, "a");
  ASSERT_EQ(r.Failed.size(), 2u);
  EXPECT_EQ(r.Failed[0].Error, "\"--force-yes\" is not a package name");
  EXPECT_EQ(r.Failed[1].ID, "b");
  // Although the whole install command failed, a is expected as installed because the second list
  // no longer shows it. b's error is the output's first line, without the "W:" line.
  EXPECT_EQ(r.Failed[1].Error, "E: Sub-process /usr/bin/dpkg returned an error code (1)");
  EXPECT_TRUE(r.RestartPending);
  std::vector<std::string> lines;
  for (const auto& c : runner->snapshot()) lines.push_back(platform::commandLine(c));
  // The expected order is refresh, list, one install of both packages with the lock timeout and
  // keep-old-config options, then a second list. The caller's options come right after each
  // program name.
  EXPECT_THAT(lines, ElementsAre("apt-get -o X=1 update -q", "apt -o X=1 list --upgradable",
                                 "apt-get -o X=1 install -y -q --only-upgrade -o DPkg::Lock::Timeout=120 -o "
                                 "Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold a b",
                                 "apt -o X=1 list --upgradable"));
  EXPECT_THAT(runner->snapshot()[2].env, ::testing::Contains("DEBIAN_FRONTEND=noninteractive"));

  // Every command now fails, so Pending is expected to fail with the list's first output line
  // behind "list updates: ".
  runner->respond = [](const Command&) { return RecordingRunner::failure(100, "E: Could not open lock file\n"); };
  auto bad = e.Pending(base::Context::background(), PatchPolicy{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "list updates: E: Could not open lock file");
}

// A real upgrade of a package of our own from a repository in a folder.
TEST(Apt, RealUpgradeFromLocalRepository) {
  if (!testing::LocalAptRepo::usable()) GTEST_SKIP() << "needs root, dpkg-deb and apt-get";
  testing::LocalAptRepo repo;
  ASSERT_EQ(repo.installed(), "1.0");
  aptEngine e(AptEnv{nullptr, repo.options(), true, [] { return false; }});
  PatchPolicy p;
  p.enabled = true;
  p.scope = "security";
  p.window = PatchWindow{{0}, "02:00", 3};
  p.restart = "auto";
  std::vector<std::string> lines;
  PatchReport rep = patch::Run(base::Context::background(), e,
                               base::Logf([&](std::string_view l) { lines.emplace_back(l); }), p, RunOptions{"now"});
  EXPECT_EQ(rep.Error, "");
  ASSERT_EQ(rep.Installed.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(rep.Installed[0].ID, repo.package());
  EXPECT_EQ(rep.Installed[0].Title, repo.package() + " 1.0 -> 2.0");
  EXPECT_TRUE(rep.Failed.empty());
  EXPECT_EQ(rep.Remaining, 0);
  EXPECT_EQ(repo.installed(), "2.0");
}

}  // namespace
}  // namespace merivane::patch
