/*
 * Table-driven tests for the checks in validate.h and the validate methods of DNSRecord, SplitDNS
 * and PatchPolicy. Expected errors are exact message texts, and errText turns success into "", so
 * a single EXPECT_EQ covers passing and failing cases. Each PatchPolicy case starts from
 * goodPolicy and changes one thing, so every case isolates one rule; one case pins which rule
 * reports first.
 */
#include "proto/validate.h"

#include <gtest/gtest.h>

#include "proto/messages.h"

namespace merivane::proto {
namespace {

// "" means success.
std::string errText(const base::Status& st) { return st ? "" : st.error().message(); }

TEST(Validate, DNSLabel) {
  struct Case {
    std::string in, want;
  };
  // Worked example: "Bob's Laptop.local" is cut at the dot and lower-cased, and the apostrophe and
  // the space each become one hyphen, giving "bob-s-laptop".
  const Case cases[] = {
      {"Bob's Laptop.local", "bob-s-laptop"},
      {"--\xC3\xA4rger--", "rger"},  // leading run dropped, non-ASCII letter is "other"
      {"...", "device"},             // the dot is first: nothing cut, nothing kept
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + "-b", std::string(62, 'a')},  // cut at 63, trailing "-" again
      {"", "device"},
      {"DESKTOP-7QK2M", "desktop-7qk2m"},
      {"a__b  c", "a-b-c"},
      {".hidden.x", "hidden-x"},
      {"\xC4\xB0STANBUL", "istanbul"},  // U+0130 lower-cases to "i"
      {"x\xE2\x84\xAA", "xk"},          // the Kelvin sign lower-cases to "k"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dnsLabel(c.in), c.want);
  }
}

TEST(Validate, ValidDNSDomain) {
  struct Case {
    std::string in;
    bool ok;
  };
  // "a-.b" fails because dnsLabel drops the trailing hyphen, and "a--b.c" because it collapses the
  // pair. The long cases sit on either side of the 64-character label and 200-character domain
  // limits.
  const Case cases[] = {
      {"corp.example", true},
      {"a", true},
      {"x1.a-b.c", true},
      {std::string(63, 'a') + ".b", true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(8, 'd'),
       true},  // 200 characters
      {"Corp.example", false},
      {"a..b", false},
      {"-a.b", false},
      {"a--b.c", false},
      {"a-.b", false},
      {std::string(64, 'a') + ".b", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(9, 'd'),
       false},  // 201 characters
      {"", false},
      {"corp.", false},
      {".corp", false},
      {"a b.c", false},
      {"device..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(validDNSDomain(c.in), c.ok);
  }
}

TEST(Validate, DNSRecord) {
  struct Case {
    DNSRecord r;
    std::string want;
  };
  const Case cases[] = {
      {{"printer", "A", "10.1.2.3"}, ""},
      {{"files.office", "ALIAS", "nas-1"}, ""},
      {{"Printer", "A", "10.1.2.3"},
       "\"Printer\" isn't a valid name (letters, digits and hyphens, dots between parts)"},
      {{"printer", "A", "::ffff:10.1.2.3"}, "\"::ffff:10.1.2.3\" isn't an IPv4 address"},
      {{"printer", "A", "fd00::1"}, "\"fd00::1\" isn't an IPv4 address"},
      {{"printer", "A", ""}, "\"\" isn't an IPv4 address"},
      {{"files", "ALIAS", "NAS"}, "\"NAS\" isn't a device name"},
      {{"files", "ALIAS", ""}, "\"\" isn't a device name"},
      {{"files", "ALIAS", "nas.corp"}, "\"nas.corp\" isn't a device name"},
      {{"printer", "AAAA", "fd00::1"}, "type \"AAAA\": use A (an IPv4 address) or ALIAS (a device)"},
      {{"printer", "a", "10.1.2.3"}, "type \"a\": use A (an IPv4 address) or ALIAS (a device)"},
      // The name is checked first.
      {{"", "AAAA", ""},
       "\"\" isn't a valid name (letters, digits and hyphens, dots between parts)"},
  };
  for (const auto& c : cases) {
    // The trace joins name, type and value so a failing row can be told apart.
    SCOPED_TRACE(c.r.name + " " + c.r.type + " " + c.r.value);
    EXPECT_EQ(errText(c.r.validate()), c.want);
  }
}

TEST(Validate, SplitDNS) {
  const std::vector<std::string> one{"10.0.0.53"};
  struct Case {
    SplitDNS s;
    std::string names;
    std::string want;
  };
  const Case cases[] = {
      {{"corp.example", one}, "mesh.corp", ""},
      {{"corp.example", {"10.0.0.53", "10.0.0.54", "192.168.1.1", "8.8.8.8"}}, "mesh.corp", ""},
      {{"mesh.corp", one}, "", ""},  // no names domain: no comparison
      {{"Corp", one}, "mesh.corp", "\"Corp\" isn't a valid domain"},
      {{"mesh.corp", one}, "mesh.corp",
       "mesh.corp is the device names domain; add records for it instead"},
      {{"x.mesh.corp", one}, "mesh.corp",
       "x.mesh.corp is the device names domain; add records for it instead"},
      {{"corp", one}, "mesh.corp",
       "corp contains the device names domain mesh.corp; split a narrower domain"},
      {{"esh.corp", one}, "mesh.corp", ""},  // a suffix, but not a parent
      {{"printers.local", one}, "mesh.corp", ".local belongs to Bonjour/mDNS on the local network"},
      {{"local", one}, "", ".local belongs to Bonjour/mDNS on the local network"},
      {{"10.in-addr.arpa", one}, "mesh.corp", "reverse lookup zones can't be split"},
      {{"corp.example", {}}, "mesh.corp", "give corp.example at least one DNS server address"},
      {{"corp.example", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}}, "mesh.corp",
       "at most 4 servers for corp.example"},
      {{"corp.example", {"10.0.0.53", "100.100.100.100"}}, "mesh.corp",
       "\"100.100.100.100\" isn't a DNS server's IPv4 address"},
      {{"corp.example", {"127.0.0.1"}}, "mesh.corp",
       "\"127.0.0.1\" isn't a DNS server's IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.domain);
    EXPECT_EQ(errText(c.s.validate(c.names)), c.want);
  }
}

TEST(Validate, SplitServer) {
  struct Case {
    std::string_view in;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.53", true},        {"8.8.8.8", true},          {"100.100.100.99", true},
      {"0.0.0.0", false},         {"127.0.0.1", false},       {"127.1.2.3", false},
      {"224.0.0.1", false},       {"239.255.255.250", false}, {"169.254.0.1", false},
      {"255.255.255.255", false}, {"100.100.100.100", false}, {"::ffff:8.8.8.8", false},
      {"2001:4860::8888", false}, {"dns.google", false},      {" 8.8.8.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(validSplitServer(c.in), c.ok);
  }
}

TEST(Validate, ParseAccessDuration) {
  struct Case {
    std::string_view in;
    int64_t want;  // -1: fails
  };
  // Worked values: "2d" is 2 * 1440 = 2880, "1.5h" is 90, "60s" is exactly the one-minute minimum
  // and "119s" rounds down to 1. "0d" fails because zero is not positive and "d" is not an allowed
  // unit.
  const Case cases[] = {
      {"45", 45},  {"2d", 2880},    {"90s", 1},   {"1.5h", 90},  {"", 0},
      {"  ", 0},   {" 30m ", 30},   {"1h30m", 90}, {"119s", 1},  {"60s", 1},
      {"30s", -1}, {"0", -1},       {"-5", -1},   {"0d", -1},    {"-2d", -1},
      {"1w", -1},  {"soon", -1},    {"2 h", -1},  {"90000ms", -1}, {"d", -1},
      {"99999999999999999999", -1}, {"9999999999999999d", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseAccessDuration(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(r);
      // Failures quote the input as given, untrimmed.
      EXPECT_EQ(r.error().message(),
                "\"" + std::string(c.in) + "\": use something like 30m, 2h or 1d");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Validate, Patterns) {
  // 128 characters is the longest package ID allowed. The first character must be a letter or
  // digit, so ".hidden" fails.
  EXPECT_TRUE(validPackageID("Mozilla.Firefox"));
  EXPECT_TRUE(validPackageID("Notepad++.Notepad++"));
  EXPECT_TRUE(validPackageID("7zip.7zip_x-64"));
  EXPECT_TRUE(validPackageID(std::string(128, 'a')));
  EXPECT_FALSE(validPackageID(std::string(129, 'a')));
  EXPECT_FALSE(validPackageID(".hidden"));
  EXPECT_FALSE(validPackageID("a b"));
  EXPECT_FALSE(validPackageID("a;rm"));
  EXPECT_FALSE(validPackageID("a\n"));
  EXPECT_FALSE(validPackageID(""));

  // Times need exactly five characters with two-digit hours and minutes and no spaces, so "9:30"
  // and "12:05 " fail.
  for (std::string_view ok : {"00:00", "09:30", "19:59", "23:59"}) EXPECT_TRUE(validTimeOfDay(ok)) << ok;
  for (std::string_view bad : {"24:00", "9:30", "12:60", "12:5", "12:05 ", "1205", ""}) {
    EXPECT_FALSE(validTimeOfDay(bad)) << bad;
  }
}

// Enabled, with a valid scope, restart, excluded ID and window, so every check runs and passes.
PatchPolicy goodPolicy() {
  PatchPolicy p;
  p.enabled = true;
  p.scope = "security";
  p.apps = true;
  p.exclude_apps = {"Mozilla.Firefox"};
  p.window = {{0, 6}, "02:00", 3};
  p.restart = "auto";
  return p;
}

TEST(Validate, PatchPolicy) {
  struct Case {
    std::string name;
    // A captureless lambda, stored as a plain function pointer, that makes the case's one change.
    void (*change)(PatchPolicy&);
    std::string want;
  };
  const Case cases[] = {
      {"good", [](PatchPolicy&) {}, ""},
      {"disabled with anything",
       [](PatchPolicy& p) {
         // Resetting to a default PatchPolicy leaves it disabled, so the capitalised scope and 99
         // hours are never checked.
         p = PatchPolicy{};
         p.scope = "Security";
         p.window.hours = 99;
       },
       ""},
      {"scope all, restart never",
       [](PatchPolicy& p) {
         p.scope = "all";
         p.restart = "never";
       },
       ""},
      {"scope capital", [](PatchPolicy& p) { p.scope = "Security"; },
       "patch scope must be \"security\" or \"all\""},
      {"restart", [](PatchPolicy& p) { p.restart = ""; },
       "patch restart must be \"auto\" or \"never\""},
      {"exclude", [](PatchPolicy& p) { p.exclude_apps.push_back("bad id"); },
       "patch exclude_apps: \"bad id\" is not a package ID (letters, digits, . + _ -)"},
      {"hours 13", [](PatchPolicy& p) { p.window.hours = 13; }, "patch window hours must be 1 to 12"},
      {"hours 0", [](PatchPolicy& p) { p.window.hours = 0; }, "patch window hours must be 1 to 12"},
      {"no day", [](PatchPolicy& p) { p.window.days.clear(); },
       "patch window needs at least one day"},
      {"day 7", [](PatchPolicy& p) { p.window.days.push_back(7); },
       "patch window day 7 is not 0 (Sunday) to 6 (Saturday)"},
      {"day -1", [](PatchPolicy& p) { p.window.days = {-1}; },
       "patch window day -1 is not 0 (Sunday) to 6 (Saturday)"},
      {"start 24:00", [](PatchPolicy& p) { p.window.start = "24:00"; },
       "patch window start \"24:00\" must be HH:MM (00:00 to 23:59)"},
      {"checks in order",
       [](PatchPolicy& p) {
         // Both restart and hours are bad; restart is checked first, so its message is the one
         // returned.
         p.restart = "soon";
         p.window.hours = 13;
       },
       "patch restart must be \"auto\" or \"never\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatchPolicy p = goodPolicy();
    // Each case gets a fresh copy of goodPolicy, so changes never carry over between cases.
    c.change(p);
    EXPECT_EQ(errText(p.validate()), c.want);
  }
}

// startMinutes does no validation of its own, so these cases include texts that validTimeOfDay
// rejects, and each still yields a number.
TEST(Validate, StartMinutes) {
  struct Case {
    std::string_view start;
    int want;
  };
  const Case cases[] = {
      {"02:00", 120}, {"23:59", 1439}, {"00:00", 0}, {"07:x", 420}, {"x:30", 30}, {"", 0}, {"5", 300},
  };
  for (const auto& c : cases) {
    PatchWindow w;
    w.start = c.start;
    EXPECT_EQ(w.startMinutes(), c.want) << c.start;
  }
}

}  // namespace
}  // namespace merivane::proto
