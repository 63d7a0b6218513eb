#include "platform/command.h"

namespace merivane::platform {

std::string commandLine(const Command& c) {
  std::string s = c.program;
  for (const auto& a : c.args) {
    s += ' ';
    s += a;
  }
  return s;
}

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are escaped, and so is the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled so that it stays one.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string s = quoteWindowsArg(program);
  for (const auto& a : args) {
    s += ' ';
    s += quoteWindowsArg(a);
  }
  return s;
}

}  // namespace merivane::platform
