/*
 * Checks the entry point's fixed texts and exit codes: the exact version line, that no word is
 * reported unavailable, that empty, help, unknown and wrongly cased words exit 2 while both
 * version spellings exit 0, and the first and last lines of the usage.
 */
#include "cmd/merivane/cmd.h"

#include <gtest/gtest.h>

namespace merivane::cmd {
namespace {

TEST(Version, LineNamesVersionAndPlatform) {
  EXPECT_EQ(versionLine(), "merivane 1.0.17 (linux/amd64)\n");
}

TEST(Dispatch, EveryCommandIsAvailable) {
  for (const char* w : {"up", "Up", "enroll", "admin", "status", "login", "exit-node", "exit", "access", "backup",
                        "version", "msi-setup", "files", "drive", "drives", "scan", "help", "", "Status"}) {
    EXPECT_EQ(unavailableUsage(w), std::nullopt) << w;
  }
}

TEST(Dispatch, UsageAndVersionCodes) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(dispatch(Args{}), 2);
  // Matching is case-sensitive, so "Up" and "VERSION" get the usage.
  for (const char* w : {"-h", "help", "--help", "nonsense", "Up", "VERSION"}) {
    EXPECT_EQ(dispatch(Args{w}), 2) << w;
  }
  EXPECT_EQ(dispatch(Args{"version"}), 0);
  EXPECT_EQ(dispatch(Args{"--version"}), 0);
}

TEST(Usage, EndsWithFlagsHint) {
  std::string_view u = usageText();
  EXPECT_TRUE(u.starts_with("Merivane: connect machines across networks without opening ports.\n\nUsage:\n"));
  EXPECT_TRUE(u.ends_with("  merivane version\n\nRun \"merivane <command> -h\" for flags.\n"));
}

}  // namespace
}  // namespace merivane::cmd
