/*
 * Tests LoadEnvFile, openLog and defaultServiceLogPath against real files, each test in a fresh
 * temporary folder that TempDir creates and removes with everything in it when it goes out of
 * scope. The environment-file rules run from one table: each case unsets its variables, applies
 * its presets, writes the file, loads it, compares every variable with its expected value and
 * unsets them again. The log tests size files with truncate and read sizes and permission bits
 * back with stat.
 */
#include "service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace merivane::service {
namespace {

namespace fs = std::filesystem;

// A uniquely named folder under the system temporary folder, owned for the object's lifetime.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "mvsvc-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX of tmpl in place and returns that same buffer, which is
    // then copied into path_.
    path_ = ::mkdtemp(tmpl.data());
  }
  // remove_all deletes the folder and every file the test wrote into it.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Tells "not set" (nullopt) apart from "set to the empty string", which the cases with an empty
// value need.
std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

struct EnvCase {
  const char* name;
  std::string file;
  std::map<std::string, std::string> preset;
  // Expected value per variable; nullopt: not set.
  std::map<std::string, std::optional<std::string>> want;
};

TEST(LoadEnvFile, Rules) {
  // The MVT_A line is "MVT_A=" plus 65530 bytes, exactly kMaxEnvLine (65536) bytes, so it is read;
  // the MVT_B line is 6 bytes longer and is skipped.
  const std::string longValue(kMaxEnvLine, 'x');
  const EnvCase cases[] = {
      {"spaces around equals trimmed",
       "MVT_COORD = https://coord.example.com \n",
       {},
       {{"MVT_COORD", "https://coord.example.com"}}},
      {"comment, empty, no equals, leading equals change nothing",
       "# MVT_A=1\n\n   \nMVT_B\n=MVT_C\n  = value\n",
       {},
       {{"MVT_A", std::nullopt}, {"MVT_B", std::nullopt}, {"MVT_C", std::nullopt}}},
      {"real environment wins, even when empty",
       "MVT_A=file\nMVT_B=file\n",
       {{"MVT_A", "real"}, {"MVT_B", ""}},
       {{"MVT_A", "real"}, {"MVT_B", ""}}},
      {"byte order mark on the first line",
       "\xEF\xBB\xBFMVT_A=1\nMVT_B=2\n",
       {},
       {{"MVT_A", "1"}, {"MVT_B", "2"}}},
      {"split at the first equals, quotes kept, CRLF and no final newline",
       "MVT_A=x=y\r\nMVT_B=\"quoted\"\r\nMVT_C='s'",
       {},
       {{"MVT_A", "x=y"}, {"MVT_B", "\"quoted\""}, {"MVT_C", "'s'"}}},
      {"empty value is set",
       "MVT_A=\n",
       {},
       {{"MVT_A", ""}}},
      {"indented comment and first duplicate wins",
       "   #MVT_A=1\nMVT_B=first\nMVT_B=second\n",
       {},
       {{"MVT_A", std::nullopt}, {"MVT_B", "first"}}},
      {"a line of the maximum length counts; a longer one is skipped, later lines still count",
       "MVT_A=" + longValue.substr(6) + "\nMVT_B=" + longValue + "\nMVT_C=after\n",
       {},
       {{"MVT_A", longValue.substr(6)}, {"MVT_B", std::nullopt}, {"MVT_C", "after"}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unsetting before applying presets keeps a value left by an earlier case from looking like
    // the real environment.
    for (const auto& [k, _] : c.want) ::unsetenv(k.c_str());
    for (const auto& [k, v] : c.preset) ::setenv(k.c_str(), v.c_str(), 1);
    fs::path p = dir.path() / "env";
    // Every case reuses the same file name, so each write replaces the previous case's content.
    writeFile(p, c.file);
    LoadEnvFile(p.string());
    for (const auto& [k, v] : c.want) EXPECT_EQ(getEnv(k.c_str()), v) << k;
    // Clearing again afterwards leaves no MVT_ variables for later tests in the same process.
    for (const auto& [k, _] : c.want) ::unsetenv(k.c_str());
  }
}

TEST(LoadEnvFile, MissingOrEmptyPathIgnored) {
  TempDir dir;
  LoadEnvFile("");
  LoadEnvFile((dir.path() / "missing").string());
  // Loading a folder path exercises the unreadable-file case; passing means no crash and no
  // exception.
  LoadEnvFile(dir.path().string());  // a folder cannot be read as a file
  SUCCEED();
}

// -1 when the file does not exist, so a missing file never matches an expected size.
off_t fileSize(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_size;
}

TEST(OpenLog, RotatesLargeFileUnlessWorker) {
  // 22020096 bytes, above kMaxLogSize (20971520), so a non-worker open must rotate it.
  constexpr off_t k21MiB = 21 * 1024 * 1024;
  struct Case {
    const char* name;
    off_t size;
    bool worker;
    bool rotated;
  };
  const Case cases[] = {
      {"21 MiB rotated", k21MiB, false, true},
      {"exactly 20 MiB kept", kMaxLogSize, false, false},
      {"worker never rotates", k21MiB, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path log = dir.path() / "logs" / "merivane.log";
    fs::path old = dir.path() / "logs" / "merivane.log.old";
    fs::create_directories(log.parent_path());
    // "older" is 5 bytes, the same length as the "line\n" written later; that is why a kept .old
    // is checked for size 5.
    writeFile(old, "older");
    writeFile(log, "");
    // truncate grows the empty file to c.size bytes without writing them.
    ASSERT_EQ(::truncate(log.c_str(), c.size), 0);

    auto fd = openLog(log.string(), c.worker);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    ASSERT_EQ(::write(*fd, "line\n", 5), 5);
    ::close(*fd);
    if (c.rotated) {
      // After rotation .old holds the whole previous log, and the new log holds only the 5 bytes
      // written through the returned descriptor.
      EXPECT_EQ(fileSize(old), c.size);  // the older .old is replaced
      EXPECT_EQ(fileSize(log), 5);
    } else {
      EXPECT_EQ(fileSize(old), 5);  // "older"
      // Not rotated: the descriptor appends, so the file grows from c.size to c.size + 5.
      EXPECT_EQ(fileSize(log), c.size + 5);
    }
  }
}

TEST(OpenLog, CreatesFolderAndFileWithModes) {
  TempDir dir;
  // A umask of 022 masks none of the bits of 0640 or 0755, so stat sees the modes openLog
  // requests.
  mode_t prev = ::umask(022);
  fs::path log = dir.path() / "a" / "b" / "m.log";
  auto fd = openLog(log.string(), false);
  ::umask(prev);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  ::close(*fd);
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(OpenLog, FailureNamesTheFile) {
  TempDir dir;
  fs::path blocker = dir.path() / "file";
  writeFile(blocker, "x");
  // Opening needs the folder "file" to be a directory, so creation fails with ENOTDIR.
  std::string path = (blocker / "m.log").string();  // a file stands where the folder should be
  auto fd = openLog(path, false);
  ASSERT_FALSE(fd.has_value());
  // The error starts with "open " and the full path, then the system's text for the error.
  EXPECT_EQ(fd.error().message(), "open " + path + ": Not a directory");
}

}  // namespace
}  // namespace merivane::service

namespace merivane::service {
namespace {

TEST(DefaultServiceLog, NamedAfterTheExecutable) {
  struct Case {
    std::string programData, exe, want;
  } cases[] = {
      {"C:\\ProgramData", "C:\\Program Files\\Merivane\\merivane.exe", "C:\\ProgramData\\Merivane\\logs\\merivane.log"},
      {"D:\\Data\\", "C:\\x\\merivane-1.0.17.exe", "D:\\Data\\Merivane\\logs\\merivane-1.0.17.log"},
      {"C:\\ProgramData", "C:\\tools\\agent", "C:\\ProgramData\\Merivane\\logs\\agent.log"},
  };
  // The cases cover a ProgramData with a trailing backslash (no doubled separator), a name with
  // several dots (only the last extension is dropped) and a name without any extension (".log" is
  // just appended).
  for (const auto& c : cases) EXPECT_EQ(defaultServiceLogPath(c.programData, c.exe), c.want) << c.exe;
}

}  // namespace
}  // namespace merivane::service
