/*
 * Table-driven tests of the backup path helpers: byte formatting, where manifest paths land on
 * restore under either operating system's rules, root membership, shell-style name patterns and
 * service-account homes. The PathsEnv fixture gives environment-dependent tests a scratch folder
 * of their own and sets back HOME, the test variables and the home list afterwards. This means
 * ExpandPath, ExpandPaths, DefaultPaths and profilesIn can be checked against a fixed HOME, a
 * replaced home list and a folder tree built on disk.
 */
#include "backup/paths.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace merivane::backup {
namespace {

using ::testing::ElementsAre;

// Each pair sits on a unit boundary: 1048575 is one byte short of 1 MiB, so 1048575/1024 =
// 1023.999 rounds to "1024.0 KB" rather than switching to MB. 5 << 40 shows that GB is the largest
// unit, since 5 TiB prints as 5120.0 GB.
TEST(HumanBytes, Boundaries) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KB"},           {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {int64_t{5} << 40, "5120.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

// A destination path, or (want empty) the error with message err.
void expectPath(const base::Result<std::string>& r, const char* path, const char* want, const char* err) {
  // An empty want string selects the error branch, so a case gives either a path or an error
  // message, never both.
  if (*want) {
    // The streamed text is only built when the assertion fails, so r.error() is read only when r
    // holds an error; likewise *r below is read only when r holds a value.
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().message();
    EXPECT_EQ(*r, want) << path;
  } else {
    ASSERT_FALSE(r.has_value()) << path << " gave " << *r;
    EXPECT_EQ(r.error().message(), err) << path;
  }
}

// A drive letter loses its colon and becomes a plain element ("C"). The leading backslashes of a
// network path give empty elements, which are dropped, so the server and share come first. Any
// ".." is refused, even "a/b/.." which would stay inside lexically. ":" and "/./" leave no element
// at all, hence "empty path". Backslashes in a quoted path appear doubled in the message.
TEST(RestorePath, MapsManifestPathsInsideTheTarget) {
  struct {
    const char* path;
    const char* want;  // empty: the error below
    const char* err;
  } cases[] = {
      {"C:\\Users\\ann\\a.txt", "/restore/C/Users/ann/a.txt", ""},
      {"/home/ann/x", "/restore/home/ann/x", ""},
      {"\\\\server\\share\\f", "/restore/server/share/f", ""},
      {"C:\\a\\.\\\\b", "/restore/C/a/b", ""},
      {"C:\\Users\\..\\..\\etc\\passwd", "", "refusing unsafe path \"C:\\\\Users\\\\..\\\\..\\\\etc\\\\passwd\""},
      {"/home/../../etc/shadow", "", "refusing unsafe path \"/home/../../etc/shadow\""},
      {"..", "", "refusing unsafe path \"..\""},
      {"a/b/..", "", "refusing unsafe path \"a/b/..\""},
      {"C:", "/restore/C", ""},
      {":", "", "empty path"},
      {"/./", "", "empty path"},
      {"", "", "empty path"},
  };
  for (const auto& c : cases) {
    expectPath(RestorePath("/restore", c.path), c.path, c.want, c.err);
  }
}

// On Windows, forward slashes come back as backslashes and "C:relative" is refused because it is
// not absolute. On Linux a doubled slash is cleaned away, and a Windows path is refused with
// advice to restore to a folder.
TEST(OriginalPath, WindowsAndLinuxRules) {
  struct {
    bool windows;
    const char* path;
    const char* want;
    const char* err;
  } cases[] = {
      {true, "C:\\Users\\ann\\.\\a.txt", "C:\\Users\\ann\\a.txt", ""},
      {true, "C:/Users/ann/b.txt", "C:\\Users\\ann\\b.txt", ""},
      {true, "\\\\srv\\share\\x", "\\\\srv\\share\\x", ""},
      {true, "/home/ann/x", "", "\"/home/ann/x\" isn't a path on this operating system; restore to a folder instead"},
      {true, "C:relative", "", "\"C:relative\" isn't a path on this operating system; restore to a folder instead"},
      {true, "C:\\a\\..\\b", "", "refusing unsafe path \"C:\\\\a\\\\..\\\\b\""},
      {false, "/home/ann//x", "/home/ann/x", ""},
      {false, "C:\\Users\\ann\\a.txt", "",
       "\"C:\\\\Users\\\\ann\\\\a.txt\" isn't a path on this operating system; restore to a folder instead"},
      {false, "/home/../etc/x", "", "refusing unsafe path \"/home/../etc/x\""},
  };
  for (const auto& c : cases) {
    expectPath(originalPathFor(c.path, c.windows), c.path, c.want, c.err);
  }
}

// A restore walks from a fixed folder one name at a time.
TEST(RestoreDest, FixedRootAndNames) {
  using V = std::vector<std::string>;
  // With a target, the root is the target itself and the volume ("C" or "home") becomes the first
  // name. Without one, the root is the volume's root: "/", "C:\\", or "\\\\srv\\share\\", where
  // the share belongs to the root rather than to the names.
  struct {
    const char* target;
    bool windows;
    const char* path;
    const char* root;
    V elems;
  } cases[] = {
      {"/restore", false, "C:\\Users\\ann\\a.txt", "/restore", V{"C", "Users", "ann", "a.txt"}},
      {"/restore", true, "/home/ann/a", "/restore", V{"home", "ann", "a"}},
      {"", false, "/home/ann//b/./c", "/", V{"home", "ann", "b", "c"}},
      {"", true, "C:/Users/ann/a.txt", "C:\\", V{"Users", "ann", "a.txt"}},
      {"", true, "\\\\srv\\share\\x\\y", "\\\\srv\\share\\", V{"x", "y"}},
  };
  for (const auto& c : cases) {
    auto d = restoreDestFor(c.target, c.path, c.windows);
    ASSERT_TRUE(d.has_value()) << c.path << ": " << d.error().message();
    EXPECT_EQ(d->root, c.root) << c.path;
    // rootIsTarget must be true exactly when a non-empty target was given.
    EXPECT_EQ(d->rootIsTarget, *c.target != 0) << c.path;
    EXPECT_EQ(d->elems, c.elems) << c.path;
  }
  // A bare volume root leaves no file name below it, so it is refused. bad[0] != '/' applies
  // Windows rules to "C:\\" and Linux rules to "/".
  for (const char* bad : {"/", "C:\\"}) EXPECT_FALSE(restoreDestFor("", bad, bad[0] != '/').has_value()) << bad;
  EXPECT_EQ(restoreDestFor("", "/a/../b", false).error().message(), "refusing unsafe path \"/a/../b\"");
}

// Roots match whole elements only. Empty and "." elements are skipped, a relative path never
// matches a rooted root, and Windows paths match regardless of letter case and slash kind while
// the drive letter still has to agree.
TEST(WithinRoots, ElementByElement) {
  const std::vector<std::string> roots = {"/home/ann/Documents", "C:\\Users\\Ann\\Desktop"};
  struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/home/ann/Documents/a.txt", true},
      {"/home/ann/Documents", true},  // a root that is a single file
      {"/home/ann//Documents/./x", true},
      {"/home/ann/Documents2/x", false},
      {"/home/ann/x", false},
      {"/etc/x", false},
      {"/home/ann/Documents/../../../etc/x", false},
      {"home/ann/Documents/x", false},  // not rooted as the root is
      {"c:\\users\\ann\\desktop\\a.txt", true},
      {"C:/Users/Ann/Desktop/b", true},
      {"C:\\Users\\Ann\\Desktop2\\b", false},
      {"D:\\Users\\Ann\\Desktop\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(withinRoots(c.path, roots), c.want) << c.path;
  // With no roots nothing is within; the root "/" covers every rooted path.
  EXPECT_FALSE(withinRoots("/a", {}));
  EXPECT_TRUE(withinRoots("/a/b", {"/"}));
}

// Patterns are case-sensitive and neither * nor ? crosses "/". Unfinished classes, a trailing
// backslash and "[]a]" are reported as malformed (nullopt) rather than as a non-match.
TEST(MatchPattern, ShellStyleNamesAndMalformedPatterns) {
  struct {
    const char* pattern;
    const char* name;
    std::optional<bool> want;
  } cases[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "a.TMP", false},  // case-sensitive
      {"~$*", "~$doc.docx", true},
      {"NTUSER.DAT*", "NTUSER.DAT.LOG1", true},
      {"$RECYCLE.BIN", "$RECYCLE.BIN", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "aéc", true},  // ? is one character, not one byte
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"/data/*/cache", "/data/x/cache", true},
      {"/data/*", "/data/x/y", false},  // * does not cross a separator
      {"[", "[", std::nullopt},
      {"[a-", "a", std::nullopt},
      {"x\\", "x", std::nullopt},
      {"[]a]", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(matchPattern(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

// "/root/x" is false, so the whole home is compared rather than a prefix.
TEST(ServiceAccountHome, Table) {
  struct {
    const char* home;
    bool want;
  } cases[] = {
      {"C:\\Windows\\System32\\config\\systemprofile", true},
      {"C:\\Windows\\ServiceProfiles\\LocalService", true},
      {"/root", true},
      {"/var/root", true},
      {"/root/x", false},
      {"C:\\Users\\ann", false},
      {"/home/ann", false},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceAccountHome(c.home), c.want) << c.home;
}

class PathsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the folder name keeps test processes running at the same time apart.
    dir = std::filesystem::temp_directory_path() / ("paths-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // An unset HOME is saved as an empty string.
    saveHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  }
  void TearDown() override {
    // Going back to the default home list stops a list that a test replaced from reaching later
    // tests.
    setHomeList(nullptr);
    ::setenv("HOME", saveHome.c_str(), 1);
    ::unsetenv("MV_TEST_VAR");
    ::unsetenv("MV_LOOP");
    ::unsetenv("USERPROFILE");
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::string saveHome;
};

// "~other/x" stays as written, so only a bare tilde or "~/" expands. An unset variable expands to
// nothing, and the cleaning then folds "/data//a" to "/data/a". MV_LOOP expands to itself, so
// expansion must end after a bounded number of rounds.
TEST_F(PathsEnv, ExpandPathReplacesHomeAndVariables) {
  ::setenv("HOME", "/home/ann", 1);
  ::setenv("MV_TEST_VAR", "docs", 1);
  ::setenv("MV_LOOP", "%MV_LOOP%", 1);
  ::unsetenv("USERPROFILE");
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"~", "/home/ann"},
      {"~/Documents/", "/home/ann/Documents"},
      {"~other/x", "~other/x"},
      {"/data/%MV_TEST_VAR%/a", "/data/docs/a"},
      {"%USERPROFILE%/Pictures", "/home/ann/Pictures"},
      {"/data/%UNSET_MV_VAR%/a", "/data/a"},
      {"/data/100%/a", "/data/100%/a"},  // a lone percent sign ends the step
      {"/data/$MV_TEST_VAR/${MV_TEST_VAR}x", "/data/docs/docsx"},
      {"/a/./b/../c", "/a/c"},
      {"/x/%MV_LOOP%/y", "/x/%MV_LOOP%/y"},  // a self-reference stops after a bounded number of rounds
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandPath(c.in), c.want) << c.in;
}

// %UserProfile% in mixed case still expands once per home. The backslash after it is kept as
// written, since expansion does not change separators, and a path naming no home gives exactly one
// root.
TEST_F(PathsEnv, ExpandPathsGivesOneRootPerHome) {
  setHomeList([] { return std::vector<std::string>{"/home/ann", "/home/bob"}; });
  EXPECT_THAT(ExpandPaths("%UserProfile%\\Documents"), ElementsAre("/home/ann\\Documents", "/home/bob\\Documents"));
  EXPECT_THAT(ExpandPaths("~/Desktop"), ElementsAre("/home/ann/Desktop", "/home/bob/Desktop"));
  EXPECT_THAT(ExpandPaths("/srv/data"), ElementsAre("/srv/data"));
}

// The tree mixes real profiles with names profilesIn must skip (".hidden", "Public", "default
// user") and with OneDrive look-alikes ("OneDriveNot", the file "OneDrive-file"). ann's own
// Documents, Desktop and Pictures are never created yet are still expected, while of the OneDrive
// folder only the Documents that exists is listed and its Music is not.
TEST_F(PathsEnv, DefaultPathsAndProfiles) {
  for (const char* d : {"ann", "bob", ".hidden", "Public", "default user", "ann/OneDrive - Corp/Documents",
                        "ann/OneDrive - Corp/Music", "ann/OneDriveNot"}) {
    std::filesystem::create_directories(dir / d);
  }
  { std::ofstream((dir / "ann/OneDrive-file").string()) << "x"; }
  EXPECT_THAT(profilesIn(dir.string()), ElementsAre((dir / "ann").string(), (dir / "bob").string()));
  std::string ann = (dir / "ann").string();
  setHomeList([ann] { return std::vector<std::string>{ann}; });
  EXPECT_THAT(DefaultPaths(), ElementsAre(ann + "/Documents", ann + "/Desktop", ann + "/Pictures",
                                          ann + "/OneDrive - Corp/Documents"));
}

}  // namespace
}  // namespace merivane::backup
