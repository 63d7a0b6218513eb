/*
 * Turns a Command into text: a plain space-joined line for logs, and a Windows command line whose
 * arguments are quoted so that the C runtime's splitting gives them back unchanged.
 * splitWindowsArgs applies those splitting rules, so the quoting can be checked against it.
 * windowsCommandLine quotes the program and each argument with quoteWindowsArg and joins them with
 * single spaces.
 */
#include "platform/command.h"

#include "platform/cmdline.h"

namespace merivane::platform {

// Nothing is quoted here, so an argument holding a space reads the same as two arguments.
std::string commandLine(const Command& c) {
  std::string s = c.program;
  for (const auto& a : c.args) {
    s += ' ';
    s += a;
  }
  return s;
}

std::string quoteWindowsArg(std::string_view arg) {
  // An empty argument must be quoted, or it would vanish between separators.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Backslashes are counted rather than copied, because how many to write depends on whether a
  // quote follows them.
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

std::vector<std::string> splitWindowsArgs(std::string_view line) {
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
        // Example: three backslashes then a quote give one backslash and a literal quote; two
        // backslashes then a quote give one backslash and toggle quoting.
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
        // Inside quotes, spaces and tabs are kept; outside them, they end the argument.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace merivane::platform
