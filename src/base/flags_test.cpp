/*
 * Tests FlagSet through a fixture that registers one flag of each kind with a default. The tests
 * cover defaults in place before parsing, every accepted spelling of flags and switches and where
 * parsing stops, typed values and isSet, integer and real-number forms with their limits, help,
 * error wording with the usage appended, and the exact layout of the usage text.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace merivane::base {
namespace {

using namespace std::chrono_literals;
using Outcome = FlagSet::Outcome;
using Args = std::vector<std::string>;

// A flag set with one flag of every kind.
struct Flags {
  FlagSet fs{"up"};
  std::string coord;
  bool verbose = false;
  uint64_t port = 0;
  int64_t level = 0;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> routes;

  // Registration already writes the defaults into the fields, which DefaultsBeforeParse checks
  // without calling parse.
  Flags() {
    fs.stringVar(&coord, "coord", "https://coord.example", "coordination server `URL`");
    fs.boolVar(&verbose, "v", false, "verbose logging");
    fs.uintVar(&port, "port", 41112, "status API port");
    fs.intVar(&level, "level", 0, "log level");
    fs.durationVar(&timeout, "timeout", 30s, "request time-out");
    fs.listVar(&routes, "route", "subnet route to advertise (repeatable)");
  }
  // out is cleared so that each parse's messages are checked alone.
  Outcome parse(const Args& args) {
    out.clear();
    return fs.parse(args, out);
  }
  std::string out;
};

TEST(FlagsTest, DefaultsBeforeParse) {
  Flags f;
  EXPECT_EQ(f.coord, "https://coord.example");
  EXPECT_EQ(f.port, 41112u);
  EXPECT_EQ(f.timeout, 30s);
  EXPECT_FALSE(f.fs.isSet("coord"));
}

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    Args args;
    std::string coord;
    bool verbose;
    uint64_t port;
    Args rest;
  } cases[] = {
      {{"-coord", "https://a"}, "https://a", false, 41112, {}},
      {{"--coord", "https://a"}, "https://a", false, 41112, {}},
      {{"-coord=https://a"}, "https://a", false, 41112, {}},
      {{"--coord=https://a=b"}, "https://a=b", false, 41112, {}},
      {{"-coord", "-v"}, "-v", false, 41112, {}},  // a text flag takes the next argument as it is
      {{"-coord="}, "", false, 41112, {}},
      {{"-v"}, "https://coord.example", true, 41112, {}},
      {{"--v=true"}, "https://coord.example", true, 41112, {}},
      {{"-v=false"}, "https://coord.example", false, 41112, {}},
      {{"-v=1"}, "https://coord.example", true, 41112, {}},
      {{"-v", "false"}, "https://coord.example", true, 41112, {"false"}},
      {{"-port", "0x10"}, "https://coord.example", false, 16, {}},
      {{"-port=1_000"}, "https://coord.example", false, 1000, {}},
      {{"-v", "--", "-port", "1"}, "https://coord.example", true, 41112, {"-port", "1"}},
      {{"-v", "up", "-port", "1"}, "https://coord.example", true, 41112, {"up", "-port", "1"}},
      {{"-", "-v"}, "https://coord.example", false, 41112, {"-", "-v"}},
      {{}, "https://coord.example", false, 41112, {}},
  };
  // Each case builds a fresh Flags so that no value from an earlier case leaks in; out must stay
  // empty, because a successful parse writes nothing to it.
  for (const auto& c : cases) {
    Flags f;
    ASSERT_EQ(f.parse(c.args), Outcome::kOk) << c.args.size() << " " << f.out;
    EXPECT_EQ(f.coord, c.coord);
    EXPECT_EQ(f.verbose, c.verbose);
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.fs.args(), c.rest);
    EXPECT_EQ(f.out, "");
  }
}

TEST(FlagsTest, TypedValuesAndIsSet) {
  Flags f;
  // "-3" is taken as the value of -level though it starts with '-'; "1m30s" becomes 90s; parsing
  // stops at "x".
  ASSERT_EQ(f.parse({"-level", "-3", "-timeout", "1m30s", "-route", "10.0.0.0/8,10.1.0.0/16",
                     "--route=192.168.1.0/24", "x"}),
            Outcome::kOk)
      << f.out;
  EXPECT_EQ(f.level, -3);
  EXPECT_EQ(f.timeout, 90s);
  // Each occurrence is kept as written: commas are not separators.
  EXPECT_EQ(f.routes, (Args{"10.0.0.0/8,10.1.0.0/16", "192.168.1.0/24"}));
  EXPECT_TRUE(f.fs.isSet("route"));
  EXPECT_TRUE(f.fs.isSet("timeout"));
  // coord holds its default but was not given, so isSet is false.
  EXPECT_FALSE(f.fs.isSet("coord"));
  EXPECT_EQ(f.fs.args(), Args{"x"});
}

// Numbers are read as Go's strconv reads them with base 0.
TEST(FlagsTest, NumberForms) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"42", 42},         {"+42", 42},       {"-42", -42},     {"0x1F", 31},
      {"0o17", 15},       {"017", 15},       {"0b101", 5},     {"1_000_000", 1000000},
      {"0x_ff", 255},     {"0", 0},          {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
  };
  // For example "0x_ff": the prefix counts as a digit, so the underscore is allowed and ff gives
  // 255; "017" is octal, 15.
  for (const auto& c : cases) {
    Flags f;
    ASSERT_EQ(f.parse({"-level", c.text}), Outcome::kOk) << c.text << "\n" << f.out;
    EXPECT_EQ(f.level, c.want) << c.text;
  }
  // "9223372036854775808" is 2^63, one past INT64_MAX; "08" has a digit too large for octal; "1e3"
  // is no integer form; " 1" fails on the space.
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "08", "0x", "0b2", "1_",
                          "_1", "1e3", "--1", " 1"}) {
    Flags f;
    EXPECT_EQ(f.parse({"-level", bad}), Outcome::kError) << bad;
  }
}

TEST(FlagsTest, RealNumbers) {
  struct Case {
    std::string text;
    double want;
  } cases[] = {{"1.5", 1.5}, {"-1", -1}, {"0", 0}, {"2e3", 2000}, {".25", 0.25}, {"+3", 3}};
  for (const auto& c : cases) {
    FlagSet fs("t");
    double v = 7;
    fs.floatVar(&v, "quota", -1, "quota");
    std::string out;
    ASSERT_EQ(fs.parse(Args{"--quota", c.text}, out), Outcome::kOk) << c.text << "\n" << out;
    // Exact equality works because each expected value (1.5, 0.25, 2000 ...) is exactly
    // representable as a double.
    EXPECT_EQ(v, c.want) << c.text;
  }
  for (const char* bad : {"", "1.5GB", "x", " 1", "1,5", "--1"}) {
    FlagSet fs("t");
    double v = 0;
    fs.floatVar(&v, "quota", -1, "quota");
    std::string out;
    EXPECT_EQ(fs.parse(Args{"--quota", bad}, out), Outcome::kError) << bad;
    // parseFloat writes its result only on success, so a bad value leaves the registered default
    // -1 in place.
    EXPECT_EQ(v, -1) << "the default stays after a bad value";
  }
  FlagSet fs("t");
  double v = 0;
  fs.floatVar(&v, "quota", -1, "share quota in GB");
  // The default -1 is shown because it is not zero; "quota" is longer than one letter, so its
  // usage goes on the next line.
  EXPECT_EQ(fs.defaults(), "  -quota float\n    \tshare quota in GB (default -1)\n");
}

TEST(FlagsTest, HelpPrintsUsage) {
  for (const char* h : {"-h", "--h", "-help", "--help"}) {
    Flags f;
    // "-h" comes after "-v" and before the bad "-port x": help is returned before that value is
    // read, and error() stays empty.
    EXPECT_EQ(f.parse({"-v", h, "-port", "x"}), Outcome::kHelp) << h;
    EXPECT_EQ(f.out, f.fs.usage()) << h;
    EXPECT_EQ(f.fs.error(), "");
  }
}

TEST(FlagsTest, ErrorsUseGoWording) {
  struct Case {
    Args args;
    std::string msg;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-coord"}, "flag needs an argument: -coord"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=-1"}, "invalid value \"-1\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: parse error"},
      {{"-port=_"}, "invalid value \"_\" for flag -port: parse error"},
      {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-level="}, "invalid value \"\" for flag -level: parse error"},
      {{"-timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"-v=x"}, "invalid boolean value \"x\" for -v: parse error"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
  };
  // For example "-port=-1" fails because the unsigned parser takes no sign, and "-v=yes" because
  // only the fixed boolean spellings count; each error leaves the message, a newline and the full
  // usage in out.
  for (const auto& c : cases) {
    Flags f;
    EXPECT_EQ(f.parse(c.args), Outcome::kError) << c.msg;
    EXPECT_EQ(f.fs.error(), c.msg);
    EXPECT_EQ(f.out, c.msg + "\n" + f.fs.usage());
  }
}

TEST(FlagsTest, UsageLayout) {
  Flags f;
  // Flags appear sorted by name; coord's default is quoted, the zero level shows none, and the
  // one-letter switch v keeps its usage on its own line.
  EXPECT_EQ(f.fs.usage(),
            "Usage of up:\n"
            "  -coord string\n"
            "    \tcoordination server `URL` (default \"https://coord.example\")\n"
            "  -level int\n"
            "    \tlog level\n"
            "  -port uint\n"
            "    \tstatus API port (default 41112)\n"
            "  -route value\n"
            "    \tsubnet route to advertise (repeatable)\n"
            "  -timeout duration\n"
            "    \trequest time-out (default 30s)\n"
            "  -v\tverbose logging\n");

  FlagSet g("x");
  bool on = false, longSwitch = false;
  std::string s;
  // q's second usage line gets the continuation indent and its true default follows the last line;
  // "userspace" is long enough to move its usage down; the empty text default of n shows nothing.
  g.boolVar(&on, "q", true, "quiet\nsecond line");
  g.boolVar(&longSwitch, "userspace", false, "no adapter");
  g.stringVar(&s, "n", "", "name");
  g.setUsageHeader("usage: merivane x [flags]");
  EXPECT_EQ(g.usage(),
            "usage: merivane x [flags]\n"
            "  -n string\n"
            "    \tname\n"
            "  -q\tquiet\n"
            "    \tsecond line (default true)\n"
            "  -userspace\n"
            "    \tno adapter\n");
}

}  // namespace
}  // namespace merivane::base
