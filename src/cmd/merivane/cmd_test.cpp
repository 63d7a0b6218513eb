#include "cmd/merivane/cmd.h"

#include <gtest/gtest.h>

namespace merivane::cmd {
namespace {

TEST(Version, LineNamesVersionAndPlatform) {
  EXPECT_EQ(versionLine(), "merivane 1.0.17 (linux/amd64)\n");
}

TEST(Dispatch, CommandsOfLaterFeaturesSayUnavailable) {
  struct Case {
    const char* word;
    const char* usage;
  };
  const Case cases[] = {
      {"status", "usage: merivane status"},
      {"login", "usage: merivane login"},
      {"exit-node", "usage: merivane exit-node [list | use NAME | off | kill-switch on|off]"},
      {"exit", "usage: merivane exit-node [list | use NAME | off | kill-switch on|off]"},
      {"scan", "usage: merivane scan [--fix ID] [--json]"},
      {"backup", "usage: merivane backup now | list | files | restore"},
      {"patch", "usage: merivane patch now | status"},
      {"patches", "usage: merivane patch now | status"},
      {"files", "usage: merivane files login | shares | ls | get | put | mkdir | rm | mv"},
      {"drive", "usage: merivane drive list | mount SHARE [Z:] | unmount Z:"},
      {"drives", "usage: merivane drive list | mount SHARE [Z:] | unmount Z:"},
      {"access", "usage: merivane access request DEVICE | requests"},
      {"admin", "usage: merivane admin <command>"},
      {"msi-setup", "usage: merivane msi-setup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(unavailableUsage(c.word), c.usage);
    std::vector<std::string> args{c.word, "now"};
    EXPECT_EQ(dispatch(args), 2);
  }
  for (const char* w : {"up", "Up", "enroll", "version", "help", "", "Status"}) {
    EXPECT_EQ(unavailableUsage(w), std::nullopt) << w;
  }
}

TEST(Dispatch, UsageAndVersionCodes) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(dispatch(Args{}), 2);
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
