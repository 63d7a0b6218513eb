/*
 * Parses command-line flags with Go's flag wording. Each typed registration writes its default
 * into the caller's variable and adds a Flag whose set callback parses text into that same
 * variable. parse walks the arguments, calls those callbacks and records which names were given.
 * usage and defaults render the flag list sorted by name. Between calls the set keeps the names
 * seen, the leftover arguments and the last error message.
 */
#include "base/flags.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace merivane::base {
namespace {

// Only these twelve spellings count; anything else, such as "yes", leaves out unchanged and
// returns false.
bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// An unsigned number as Go's strconv.ParseUint(s, 0, 64) reads it: decimal,
// "0x" hexadecimal, "0o" or leading "0" octal, "0b" binary; underscores only
// between digits.
bool parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t base = 10;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing 0x20 lower-cases an ASCII letter, so "0X", "0O" and "0B" work too; a leading "0"
    // followed by anything else means octal with the 0 consumed, e.g. "017" reads digits "17" in
    // base 8 as 15.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      i = 2;
    } else if (p == 'o') {
      base = 8;
      i = 2;
    } else if (p == 'b') {
      base = 2;
      i = 2;
    } else {
      base = 8;
      i = 1;
    }
  }
  const size_t prefixLen = i;
  bool digitBefore = i > 0;  // a base prefix counts as a digit for '_'
  bool any = false;
  uint64_t r = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      if (!digitBefore) return false;
      digitBefore = false;
      continue;
    }
    uint64_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<uint64_t>(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    // r * base + d fits in 64 bits only while r <= (UINT64_MAX - d) / base, so this check stops
    // overflow before it happens; "99999999999999999999" fails here.
    if (r > (UINT64_MAX - d) / base) return false;
    r = r * base + d;
    digitBefore = true;
    any = true;
  }
  if (!digitBefore) return false;  // trailing '_' or a bare prefix
  if (prefixLen == 2 && !any) return false;  // "0x" and the like
  out = r;
  return true;
}

// A signed number as Go's strconv.ParseInt(s, 0, 64) reads it.
bool parseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!parseUint(s, u)) return false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // A negative value may reach 2^63 (INT64_MIN) but a positive one must stay below it:
  // "-9223372036854775808" passes, "9223372036854775808" fails.
  if (neg ? u > kLimit : u >= kLimit) return false;
  // 0 - u wraps in unsigned arithmetic, so u = 2^63 becomes INT64_MIN through the cast without a
  // signed overflow.
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// A real number as Go's strconv.ParseFloat(s, 64) reads the usual forms:
// decimal with an optional exponent, "inf" and "nan" in any case.
bool parseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string_view t = s;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // The words are matched in any case; a sign is kept for infinity, while a sign before "nan" is
  // accepted and dropped.
  std::string low = toLower(t);
  if (low == "inf" || low == "infinity") {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (low == "nan") {
    out = std::nan("");
    return true;
  }
  // Rejects text that starts with neither a digit nor '.', such as " 1", "x" or a second sign as
  // in "--1".
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '.')) return false;
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // The whole text must be consumed, so "1.5GB" and "1,5" fail; an out-of-range value also fails
  // through r.ec.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  out = neg ? -v : v;
  return true;
}

}  // namespace

void FlagSet::add(Flag f) {
  // The name is copied first because f is moved in the assignment; a name registered twice
  // replaces the earlier flag.
  std::string n = f.name;
  flags_[n] = std::move(f);
}

void FlagSet::stringVar(std::string* p, const std::string& name, const std::string& def,
                        const std::string& usage) {
  *p = def;
  // Text flags show their default quoted in the usage; an empty default shows none.
  add(Flag{name, usage, "string", def, false, true, [p](const std::string& v) {
             *p = v;
             return true;
           }});
}

void FlagSet::boolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  // Switches have no type name and show a default only when it is true; isBool lets parse accept
  // them without a value.
  add(Flag{name, usage, "", def ? "true" : "", true, false,
           [p](const std::string& v) { return parseBool(v, *p); }});
}

void FlagSet::uintVar(uint64_t* p, const std::string& name, uint64_t def,
                      const std::string& usage) {
  *p = def;
  // A zero default gets no "(default ...)" text.
  add(Flag{name, usage, "uint", def ? std::to_string(def) : "", false, false,
           [p](const std::string& v) { return parseUint(v, *p); }});
}

void FlagSet::intVar(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  add(Flag{name, usage, "int", def ? std::to_string(def) : "", false, false,
           [p](const std::string& v) { return parseInt(v, *p); }});
}

void FlagSet::floatVar(double* p, const std::string& name, double def, const std::string& usage) {
  *p = def;
  add(Flag{name, usage, "float", def != 0 ? formatFloat(def) : "", false, false,
           [p](const std::string& v) { return parseFloat(v, *p); }});
}

void FlagSet::durationVar(std::chrono::nanoseconds* p, const std::string& name,
                          std::chrono::nanoseconds def, const std::string& usage) {
  *p = def;
  add(Flag{name, usage, "duration", def.count() ? formatDuration(def) : "", false, false,
           [p](const std::string& v) {
             auto d = parseDuration(v);
             if (!d) return false;
             *p = *d;
             return true;
           }});
}

void FlagSet::listVar(std::vector<std::string>* p, const std::string& name,
                      const std::string& usage) {
  // The list starts empty whatever the caller's vector held, and has no default text.
  p->clear();
  add(Flag{name, usage, "value", "", false, false, [p](const std::string& v) {
             p->push_back(v);
             return true;
           }});
}

bool FlagSet::isSet(const std::string& name) const { return set_.contains(name); }

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.typeName.empty()) line += " " + f.typeName;
    // "  -" plus a one-letter name is 4 characters, so a one-letter switch such as "-v" keeps its
    // usage on the same line after a tab; anything longer moves the usage to the next line,
    // indented by four spaces and a tab.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string u = f.usage;
    // Each newline in the usage gets the same indent; i moves on by 6, the length of the inserted
    // "\n    \t", so the search resumes after it.
    for (size_t i = 0; (i = u.find('\n', i)) != std::string::npos; i += 6) {
      u.replace(i, 1, "\n    \t");
    }
    line += u;
    if (!f.defText.empty()) {
      line += f.quoteDefault ? fmt::format(" (default {})", quote(f.defText))
                             : fmt::format(" (default {})", f.defText);
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::usage() const {
  std::string head = header_.empty() ? fmt::format("Usage of {}:", name_) : header_;
  return head + "\n" + defaults();
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> args, std::string& err) {
  rest_.clear();
  error_.clear();
  auto failWith = [&](std::string msg) {
    error_ = msg;
    // err gains the message and the whole usage, while error_ keeps only the message.
    err += msg + "\n" + usage();
    return Outcome::kError;
  };
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // "-" alone, or any argument not starting with '-', ends the flags; it and everything after it
    // become args().
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Catches three dashes ("---v") and an empty name before '=' ("-=v").
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith("bad flag syntax: " + a);
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are special only when no flag has that name; they end parsing at once, whatever
      // follows.
      if (name == "help" || name == "h") {
        err += usage();
        return Outcome::kHelp;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A switch never takes the next argument: "-v false" leaves "false" as a positional
      // argument.
      if (!hasValue) value = "true";
      if (!f.set(value)) {
        return failWith(fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
      }
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
        // The next argument is taken as it is, even when it starts with '-': "-coord -v" sets
        // coord to "-v".
        value = args[++i];
      }
      if (!f.set(value)) {
        return failWith(fmt::format("invalid value {} for flag -{}: parse error", quote(value), name));
      }
    }
    // Marked only after a successful set, so isSet tells flags given on the command line from
    // defaults.
    set_[name] = true;
  }
  // i is at the first argument that is not a flag, or just past "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::parseOrExit(std::span<const std::string> args) {
  std::string err;
  Outcome o = parse(args, err);
  if (o == Outcome::kOk) return;
  std::fputs(err.c_str(), stderr);
  std::fflush(stderr);
  // err already holds the usage, and for an error its message first, so it is printed as it is
  // before exiting.
  std::exit(o == Outcome::kHelp ? 0 : 2);
}

}  // namespace merivane::base
