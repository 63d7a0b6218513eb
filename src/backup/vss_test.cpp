/*
 * Tests the shadow-copy snapshotter without Windows. The pure script builders and the answer
 * parser are checked on their strings alone. The VSSRun fixture drives vss::Open, Path and Close
 * through a RecordingRunner whose respond callback decides each PowerShell script's outcome by
 * looking at the script text. Each test gets its own state directory and a list of logged lines,
 * so it can check the leftovers file, the log order and the recorded commands together.
 */
#include "backup/vss.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/recording_runner.h"

namespace merivane::backup {
namespace {

namespace fs = std::filesystem;
using platform::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(VSS, PowerShellCommandLine) {
  auto c = powerShellCommand("Write-Output 1");
  EXPECT_EQ(c.program, "powershell.exe");
  // The script is always the last argument, after the two preference assignments and a newline;
  // the fixture's respond callbacks rely on args.back() being the script.
  EXPECT_THAT(c.args, ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                                  "$ErrorActionPreference='Stop'; $ProgressPreference='SilentlyContinue'\n"
                                  "Write-Output 1"));
  RecordingRunner r;
  r.respond = [](const platform::Command&) {
    return RecordingRunner::failure(1, "\n  Access is denied.  \nat line 1\n");
  };
  auto out = runPowerShell(r, "x");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "exit status 1: Access is denied.");
}

TEST(VSS, CreateScriptAndAnswers) {
  std::string s = createShadowScript("C:\\");
  EXPECT_THAT(s, HasSubstr("-ClassName Win32_ShadowCopy -MethodName Create"));
  // The drive root sits inside single quotes in the script, so its backslash goes in unescaped.
  EXPECT_THAT(s, HasSubstr("@{Volume='C:\\'; Context='ClientAccessible'}"));
  EXPECT_THAT(s, HasSubstr("throw \"Volume Shadow Copy error $($r.ReturnValue)\""));
  // An empty err marks a case that must parse; otherwise err is the exact error text.
  struct {
    const char* out;
    const char* id;
    const char* dev;
    const char* err;
  } cases[] = {
      {"{AB-12}|\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\r\n", "{AB-12}",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3", ""},
      {"{AB-12}|C:\\", "", "", "unexpected answer \"{AB-12}|C:\\\\\""},
      {"no bar here", "", "", "unexpected answer \"no bar here\""},
      {"  ", "", "", "unexpected answer \"\""},
  };
  // The trailing CRLF of the first answer is dropped. The second fails because its device lacks
  // kDevicePrefix. The blank answer is trimmed to an empty quote in its message.
  for (const auto& c : cases) {
    auto r = parseCreateAnswer(c.out);
    if (*c.err) {
      ASSERT_FALSE(r.has_value()) << c.out;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->device, c.dev);
    }
  }
}

TEST(VSS, DeleteRefusesIDsThatCouldChangeTheScript) {
  // Each refused ID holds one of the characters the header lists, any of which could end the
  // quoted ID or start new PowerShell code.
  for (const char* bad : {"{x}'; Remove-Item C:\\", "a\"b", "a`b", "$(evil)", "a;b"}) {
    auto r = deleteShadowScript(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "bad shadow copy ID");
  }
  // Braces and hyphens pass; the ID lands in single quotes in a filter piped to
  // Remove-CimInstance.
  auto ok = deleteShadowScript("{3C1A-77}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_THAT(*ok, HasSubstr("Get-CimInstance -ClassName Win32_ShadowCopy | Where-Object { $_.ID -eq '{3C1A-77}' } | "
                             "Remove-CimInstance"));
}

class VSSRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps concurrently running test binaries from sharing a state directory.
    dir = fs::temp_directory_path() / ("vss-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    runner = std::make_shared<RecordingRunner>();
    // Every log line is appended to lines, which OpenPathAndClose compares in order.
    snapper = std::make_shared<vss>(dir.string(), base::Logf([this](std::string_view l) { lines.emplace_back(l); }),
                                    runner);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Must match kLeftoversFile inside the state directory.
  std::string leftovers() const { return (dir / "vss-shadow-copies.txt").string(); }
  static std::string read(const std::string& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  fs::path dir;
  std::shared_ptr<RecordingRunner> runner;
  std::shared_ptr<vss> snapper;
  std::vector<std::string> lines;
};

TEST_F(VSSRun, OpenPathAndClose) {
  // Two IDs left by an earlier run; Open tries to delete both before it creates any copy.
  std::ofstream(leftovers()) << "{old-1}\n{old-2}\n";
  int n = 0;
  runner->respond = [&](const platform::Command& c) {
    const std::string& script = c.args.back();
    // Deleting {old-2} fails; Open logs it and goes on.
    if (script.find("{old-2}") != std::string::npos) return RecordingRunner::failure(1, "not found");
    if (script.find("-MethodName Create") != std::string::npos) {
      // D: cannot be shadowed, while each C: creation gets the next number n, so the first is
      // {new-1} on device Shadow1.
      if (script.find("D:\\") != std::string::npos) return RecordingRunner::failure(1, "The volume is not supported");
      std::string k = std::to_string(++n);
      return RecordingRunner::success("{new-" + k + "}|\\\\?\\GLOBALROOT\\Device\\Shadow" + k + "\n");
    }
    return RecordingRunner::success();
  };
  // Both C: roots, whatever the case of the letter, share one shadow copy, so only one Create runs
  // for C:. The UNC root is not a local drive and gets no script.
  auto s = snapper->Open({"c:\\Users\\ann\\Documents", "C:\\Users\\bob", "D:\\data", "\\\\nas\\share\\x"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Old deletions are logged first, then drives that failed, then one line per drive that was
  // shadowed.
  EXPECT_THAT(lines, ElementsAre("backup: couldn't remove an old shadow copy {old-2}: exit status 1: not found",
                                 "backup: no shadow copy of D: exit status 1: The volume is not supported; files there "
                                 "that are in use will be skipped",
                                 "backup: reading from a shadow copy of C:, so files in use are included"));
  // Only the new live copy is written; the old ID whose deletion failed is not carried over.
  EXPECT_EQ(read(leftovers()), "{new-1}\n");
  // Path replaces the drive prefix with the device path and keeps the rest of the original, case
  // included.
  EXPECT_EQ((*s)->Path("c:\\Users\\ann\\Documents"), "\\\\?\\GLOBALROOT\\Device\\Shadow1\\Users\\ann\\Documents");
  // A drive without a copy and a non-drive root both give nullopt.
  EXPECT_EQ((*s)->Path("D:\\data"), std::nullopt);
  EXPECT_EQ((*s)->Path("\\\\nas\\share\\x"), std::nullopt);
  EXPECT_TRUE((*s)->Close().has_value());
  // When every deletion at Close succeeds, the leftovers file is removed.
  EXPECT_FALSE(fs::exists(leftovers()));
  auto calls = runner->snapshot();
  ASSERT_EQ(calls.size(), 5u);  // two old deletions, C: and D:, one deletion at Close
  EXPECT_THAT(calls[4].args.back(), HasSubstr("$_.ID -eq '{new-1}'"));
}

TEST_F(VSSRun, NoDrivesOrAllFailing) {
  // An empty leftovers file holds no IDs, so nothing is deleted.
  std::ofstream(leftovers()) << "";
  auto s = snapper->Open({"/home/ann", "\\\\nas\\share"});
  ASSERT_FALSE(s.has_value());
  // With no drive letters among the roots, Open fails before running any script.
  EXPECT_EQ(s.error().message(), "no local drives to shadow-copy");
  EXPECT_FALSE(fs::exists(leftovers())) << "an empty leftovers file is removed";
  EXPECT_TRUE(runner->snapshot().empty()) << "and nothing was deleted";
  runner->respond = [](const platform::Command&) { return RecordingRunner::failure(2, "denied"); };
  s = snapper->Open({"C:\\a", "E:\\b"});
  ASSERT_FALSE(s.has_value());
  // When every drive fails, each error is prefixed by its drive and they are joined with "; " in
  // the roots' order.
  EXPECT_EQ(s.error().message(), "C: exit status 2: denied; E: exit status 2: denied");
  // The lock was released: another Open does not wait.
  s = snapper->Open({"C:\\a"});
  // This Open fails again on the same responses, but it returns instead of blocking on the
  // semaphore.
  EXPECT_FALSE(s.has_value());
}

TEST_F(VSSRun, FailedDeletionIsKeptForTheNextRun) {
  runner->respond = [](const platform::Command& c) {
    if (c.args.back().find("Create") != std::string::npos) {
      // Create succeeds, yet every deletion fails.
      return RecordingRunner::success("{k}|\\\\?\\GLOBALROOT\\Device\\S1");
    }
    return RecordingRunner::failure(1, "in use");
  };
  auto s = snapper->Open({"C:\\a"});
  ASSERT_TRUE(s.has_value());
  auto st = (*s)->Close();
  ASSERT_FALSE(st.has_value());
  // Close returns the deletion's error text unchanged.
  EXPECT_EQ(st.error().message(), "exit status 1: in use");
  // The undeleted ID stays in the leftovers file so that the next Open removes it.
  EXPECT_EQ(read(leftovers()), "{k}\n");
  // The leftovers file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(leftovers()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace merivane::backup
