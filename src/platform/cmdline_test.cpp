// Quoting of Windows command lines: exact texts for the documented cases,
// and a round trip through the C runtime's splitting rules for each.
#include <gtest/gtest.h>

#include "platform/cmdline.h"
#include "platform/command.h"

namespace merivane::platform {
namespace {

TEST(WindowsQuoting, TextsAndRoundTrip) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"C:\\dir\\", "C:\\dir\\"},  // no space: backslashes stay as they are
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"\\\\server\\share name", "\"\\\\server\\share name\""},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
      {"ünïcode text", "\"ünïcode text\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted);
    auto back = splitWindowsArgs(quoteWindowsArg(c.arg));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], c.arg);
  }
}

TEST(WindowsQuoting, WholeCommandLineSplitsBack) {
  std::vector<std::string> args = {"", "-Command", "Get-Item 'C:\\x y\\'", "end\\", "\"q\" \\\"", " "};
  std::string line = windowsCommandLine("C:\\Windows\\System32\\netsh.exe", args);
  auto back = splitWindowsArgs(line);
  ASSERT_EQ(back.size(), args.size() + 1);
  EXPECT_EQ(back[0], "C:\\Windows\\System32\\netsh.exe");
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(back[i + 1], args[i]) << i;
}

}  // namespace
}  // namespace merivane::platform
