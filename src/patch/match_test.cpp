/*
 * Case tables for the matching rules. They cover version order, how names and titles split into
 * key, arch and versions, the version line taken from an ID, which pending update fixes which
 * reported package, and the Python line of an installer name.
 */
#include <gtest/gtest.h>

#include "patch/patch.h"

namespace merivane::patch {
namespace {

TEST(Versions, Newer) {
  struct {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.10", "1.9", true}, {"1.9", "1.10", false}, {"2", "2.0.0", false}, {"2.0.1", "2", true},
      {"3.12.1", "3.12.1", false}, {"1.2a", "1.0", false}, {"1.0", "", false}, {"", "", false},
      {"128.0", "127.0", true},
  };
  // Parts compare as numbers, so "1.10" is newer than "1.9". "1.2a" and the empty string are
  // unreadable and never newer.
  for (const auto& c : cases) EXPECT_EQ(VersionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  // An empty part and a leading dash each make the version unreadable.
  EXPECT_FALSE(versionParts("1..2").second);
  EXPECT_FALSE(versionParts("-1").second);
  EXPECT_EQ(versionParts("10.0.19045").first, (std::vector<uint64_t>{10, 0, 19045}));
}

TEST(Parse, NameAndTitle) {
  Parsed n = parse("Mozilla Firefox (x64 en-US)");
  Parsed t = parse("Mozilla Firefox (x64 en-US) 127.0 -> 128.0");
  EXPECT_EQ(n.key, "mozillafirefoxenus");
  EXPECT_EQ(n.arch, "x64");
  EXPECT_EQ(t.key, n.key);
  EXPECT_EQ(t.arch, "x64");
  EXPECT_EQ(t.versions, std::vector<std::string>{"127.0"});

  // The arch keeps its written form "64-bit"; it only has to agree between name and title.
  EXPECT_EQ(parse("Python 3.12.1 (64-bit)").arch, "64-bit");
  EXPECT_EQ(parse("Python 3.12.1 (64-bit)").key, "python");
  // "7-Zip" stays in the key because its tail "zip" holds no digit, so it isn't taken as a
  // version.
  EXPECT_EQ(parse("7-Zip 23.01 (x64)").key, "7zip");
  EXPECT_EQ(parse("Git - v2.45.1").versions, std::vector<std::string>{"v2.45.1"});
  EXPECT_EQ(parse("libfoo 1.2.3-4+deb12u1").versions, std::vector<std::string>{"1.2.3-4+deb12u1"});
  // A bare "64" counts as an architecture, since "64bit" is listed.
  EXPECT_EQ(parse("Thing 64").arch, "64");
  EXPECT_EQ(letters("Mozilla.Firefox"), "mozillafirefox");
}

TEST(Parse, IDVersion) {
  EXPECT_EQ(idVersion("Python.Python.3.12"), "3.12");
  EXPECT_EQ(idVersion("Mozilla.Firefox"), "");
  // Only the first run of numeric parts is taken.
  EXPECT_EQ(idVersion("A.1.2.B.3"), "1.2");
}

TEST(Match, Packages) {
  struct {
    const char* name;
    const char* title;
    const char* id;
    const char* kind;
    bool security;
    bool match;
  } cases[] = {
      // Operating system names take every security update of the system.
      {"Windows 11 Pro", "2024-06 Cumulative Update", "KB5039212", "os", true, true},
      {"Microsoft Windows Server 2022", "Cumulative Update", "KB1", "os", true, true},
      {"Windows 11", "Feature thing", "KB2", "os", false, false},
      {"Windows 11", "Some app", "Some.App", "app", true, false},
      {"Windows 100 Tools", "2024-06 Cumulative Update", "KB3", "os", true, false},
      {"macOS", "anything", "x", "os", true, true},
      // Kernel packages by ID stem.
      {"linux-image-6.1.0-18-amd64", "linux-image-amd64 6.1.76 -> 6.1.85", "linux-image-amd64", "os", true, true},
      {"linux-image-6.1.0-18-amd64", "linux-headers", "linux-headers-amd64", "os", true, false},
      {"linux-modules-extra-6.1.0-18-amd64", "x", "linux-modules-extra-6.1.0-21-amd64", "os", true, true},
      {"linux-modules-extra-6.1.0-18-amd64", "x", "linux-modules-6.1.0-21-amd64", "os", true, false},
      // Apps by key.
      {"Mozilla Firefox (x64 en-US)", "Mozilla Firefox (x64 en-US) 127.0 -> 128.0", "Mozilla.Firefox", "app", false,
       true},
      {"Mozilla Firefox (x86 en-US)", "Mozilla Firefox (x64 en-US) 127.0 -> 128.0", "Mozilla.Firefox", "app", false,
       false},
      {"Firefox", "Something else 1.0 -> 2.0", "Mozilla.Firefox", "app", false, true},
      {"Mozilla Firefox", "Other 1 -> 2", "Mozilla.Firefox", "app", false, true},
      {"Python 3.12.1 (64-bit)", "Python 3.12 3.12.1 -> 3.12.4", "Python.Python.3.12", "app", false, true},
      {"Python 3.1.5 (64-bit)", "Python 3.12 3.12.1 -> 3.12.4", "Python.Python.3.12", "app", false, false},
      {"Python 3.11.2 (64-bit)", "Python 3.12 3.12.1 -> 3.12.4", "Python.Python.3.12", "app", false, false},
      {"R", "R 4.3 -> 4.4", "RProject.R", "app", false, false},
      {"7-Zip 23.01", "7-Zip 23.01 -> 24.07", "7zip.7zip", "app", false, true},
  };
  // The rows follow the routes in order. OS names go by kind and security, kernel names by ID
  // stem, then the ID's version line is checked against the name's version, then the key against
  // title, ID and the ID's last part. "R" fails for its one-letter key.
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPackage(c.name, c.title, c.id, c.kind, c.security), c.match) << c.name << " / " << c.title;
  }
  // Leading spaces and case are ignored.
  EXPECT_TRUE(IsOSPackage("  windows 10 Enterprise"));
  // "Windows Terminal" has none of the listed prefixes.
  EXPECT_FALSE(IsOSPackage("Windows Terminal"));
}

TEST(Match, PythonLine) {
  EXPECT_EQ(PyLineOf("Python 3.11.4 (64-bit)"), "3.11");
  EXPECT_EQ(PyLineOf("Python 3.9.0 (32-bit)"), "3.9");
  EXPECT_EQ(PyLineOf("Python 3.11.4"), "");
  EXPECT_EQ(PyLineOf("Python 2.7.18 (64-bit)"), "");
  // The pattern must cover the whole name, and only 3.x lines with a 64- or 32-bit suffix count.
  EXPECT_EQ(PyLineOf("Python 3.11.4 (64-bit) extra"), "");
}

}  // namespace
}  // namespace merivane::patch
