// Quoting of Windows command lines: exact texts for the documented cases,
// and a round trip through the C runtime's splitting rules for each.
#include <gtest/gtest.h>

#include "platform/command.h"

namespace merivane::platform {
namespace {

// The MSVCRT rules for splitting a command line into arguments (the part
// after the program name): 2n backslashes and a quote give n backslashes and
// toggle quoting; 2n+1 backslashes and a quote give n backslashes and a
// literal quote; other backslashes are literal; white space outside quotes
// separates arguments.
std::vector<std::string> splitArgs(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t bs = 0;
      while (i < line.size() && line[i] == '\\') {
        bs++;
        i++;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(bs / 2, '\\');
        if (bs % 2 == 1) {
          arg.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');  // "" inside quotes: a literal quote
          i++;
        } else {
          quoted = !quoted;
        }
        i++;
      } else {
        arg.append(bs, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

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
    auto back = splitArgs(quoteWindowsArg(c.arg));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], c.arg);
  }
}

TEST(WindowsQuoting, WholeCommandLineSplitsBack) {
  std::vector<std::string> args = {"", "-Command", "Get-Item 'C:\\x y\\'", "end\\", "\"q\" \\\"", " "};
  std::string line = windowsCommandLine("C:\\Windows\\System32\\netsh.exe", args);
  auto back = splitArgs(line);
  ASSERT_EQ(back.size(), args.size() + 1);
  EXPECT_EQ(back[0], "C:\\Windows\\System32\\netsh.exe");
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(back[i + 1], args[i]) << i;
}

}  // namespace
}  // namespace merivane::platform
