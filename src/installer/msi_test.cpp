/*
 * Tests the installer step piece by piece. msiArgs and prepareMsiArgs are checked on tables of
 * argument lists, along with the JSON form of msiSettings, redactWriter on sequences of writes,
 * and powershellPath. msiSetup is also run end to end. Those runs use a fresh temporary folder and
 * a recording runner whose respond callback stands in for the script; the tests then check the
 * recorded command, the log, standard output and the settings file.
 */
#include "installer/msi.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/recording_runner.h"

namespace merivane::installer {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(MsiArgs, CleansInstallerProperties) {
  struct Case {
    const char* name;
    Args in, want;
  };
  // The "check box no value" and "value beginning with a dash" rows show that a following flag is
  // never taken as a value, while the lone "" in "plain arguments kept" stays because no flag
  // precedes it.
  const Case cases[] = {
      {"blank property dropped", {"-Server", "", "-DeviceName", "pc1"}, {"-DeviceName", "pc1"}},
      {"blank at the end", {"-DeviceName", "pc1", "-Server", ""}, {"-DeviceName", "pc1"}},
      {"check box off", {"-MsiNoTray", "0"}, {}},
      {"check box empty", {"-MsiNoTray", ""}, {}},
      {"check box yes", {"-MsiNoTray", "Yes"}, {"-NoTray"}},
      {"check box TRUE", {"-MsiNoTray", "TRUE", "-X"}, {"-NoTray", "-X"}},
      {"check box 1", {"-MsiNoTray", "1"}, {"-NoTray"}},
      {"check box no value", {"-MsiNoTray", "-Server", "https://c"}, {"-MsiNoTray", "-Server", "https://c"}},
      {"switches kept", {"-NoTray", "-Uninstall"}, {"-NoTray", "-Uninstall"}},
      {"plain arguments kept", {"plain", "", "-Flag"}, {"plain", "", "-Flag"}},
      {"quotes are data", {"-DeviceName", "\"pc 1\"", "-ServerPin", "'sha256/x'"},
       {"-DeviceName", "\"pc 1\"", "-ServerPin", "'sha256/x'"}},
      {"value beginning with a dash is a flag", {"-DeviceName", "-pc"}, {"-DeviceName", "-pc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(msiArgs(c.in), c.want);
  }
}

TEST(PrepareMsiArgs, KeySavedSettingsAndUninstall) {
  struct Case {
    const char* name;
    Args in;
    bool enrolled;
    msiSettings saved;
    Args wantArgs;
    std::string wantKey;
    msiSettings wantSettings;
  };
  // savedAll fills every saved field, so the rows that use it show which given arguments override
  // saved ones and which saved ones get appended.
  const msiSettings savedAll{"https://saved", "sha256/pin", "saved-pc", true};
  // In "given values win", "-MsiNoTray 0" is dropped, so the saved no_tray still appends
  // "-NoTray". Appended saved values follow the given ones in the order Server, ServerPin,
  // DeviceName. In "blank key property", msiArgs removes the key pair before prepareMsiArgs sees
  // it, so no key results.
  const Case cases[] = {
      {"saved server fills in",
       {"-Server", "", "-DeviceName", "pc1"},
       false,
       {"https://saved", "", "", false},
       {"-DeviceName", "pc1", "-Server", "https://saved"},
       "",
       {"https://saved", "", "pc1", false}},
      {"given values win over saved ones",
       {"-Server", "https://new", "-MsiNoTray", "0"},
       false,
       savedAll,
       {"-Server", "https://new", "-ServerPin", "sha256/pin", "-DeviceName", "saved-pc", "-NoTray"},
       "",
       {"https://new", "sha256/pin", "saved-pc", true}},
      {"key kept out of the arguments",
       {"-EnrollKey", "k-123", "-Server", "https://c"},
       false,
       {},
       {"-Server", "https://c"},
       "k-123",
       {"https://c", "", "", false}},
      {"key dropped when enrolled",
       {"-Server", "https://c", "-EnrollKey", "k-123"},
       true,
       {},
       {"-Server", "https://c"},
       "",
       {"https://c", "", "", false}},
      {"blank key property", {"-EnrollKey", "", "-NoTray"}, false, {}, {"-NoTray"}, "", {"", "", "", true}},
      {"uninstall appends nothing",
       {"-Uninstall", "-EnrollKey", "k"},
       false,
       savedAll,
       {"-Uninstall"},
       "",
       {}},
      {"other arguments pass", {"-Extra", "v", "loose"}, false, {}, {"-Extra", "v", "loose"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    preparedMsi p = prepareMsiArgs(c.in, c.enrolled, c.saved);
    EXPECT_EQ(p.args, c.wantArgs);
    EXPECT_EQ(p.key, c.wantKey);
    EXPECT_EQ(p.settings, c.wantSettings);
  }
}

// Fields come out in declaration order, and the second record shows that empty strings and false
// are left out.
TEST(MsiSettings, JSONKeysInOrderEmptyOmitted) {
  EXPECT_EQ(base::rec::toJSON(msiSettings{"https://c", "p", "pc", true}),
            R"({"server":"https://c","server_pin":"p","device_name":"pc","no_tray":true})");
  EXPECT_EQ(base::rec::toJSON(msiSettings{"https://c", "", "", false}), R"({"server":"https://c"})");
}

TEST(RedactWriter, MasksTheSecretAlsoAcrossWrites) {
  struct Case {
    const char* name;
    std::string secret;
    Args writes;
    Args wantPassed;  // what reaches the sink, call by call, flush included
  };
  // wantPassed lists the sink calls one by one, so held-back text shows up as its own call. In
  // "false start", "s3c" waits after "x " and goes out with "x\n" once that shows it is not the
  // secret. In "overlapping start", the held "aa" joins "aab" to make "aaaab", which is masked as
  // "aa***" in a single call.
  const Case cases[] = {
      {"no secret", "", {"a s3cr3t b", ""}, {"a s3cr3t b"}},
      {"whole occurrences", "s3cr3t", {"s3cr3t and s3cr3t\n"}, {"*** and ***\n"}},
      {"split in two", "s3cr3t", {"key=s3c", "r3t done\n"}, {"key=", "*** done\n"}},
      {"split in three", "s3cr3t", {"s3", "cr", "3t"}, {"***"}},
      {"false start", "s3cr3t", {"x s3c", "x\n"}, {"x ", "s3cx\n"}},
      {"start held until flush", "s3cr3t", {"end s3cr"}, {"end ", "s3cr"}},
      {"overlapping start", "aab", {"aa", "aab"}, {"aa***"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args passed;
    redactWriter w(c.secret, [&](std::string_view s) { passed.emplace_back(s); });
    // Each write must report its whole input as taken, even when part of it is held back.
    for (const auto& s : c.writes) EXPECT_EQ(w.write(s), s.size());
    w.flush();
    EXPECT_EQ(passed, c.wantPassed);
  }
}

TEST(PowershellPath, UnderSystemRootOrFromPath) {
  EXPECT_EQ(powershellPath(""), "powershell.exe");
  EXPECT_EQ(powershellPath("/win"), "/win/System32/WindowsPowerShell/v1.0/powershell.exe");
}

class MsiSetupTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place and returns the new folder. Putting the executable under
  // bin makes the script path bin/install.ps1, and an empty systemRoot means the bare program
  // name.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mvmsi-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    base_ = dir_ / "Merivane";
    fs::create_directories(base_ / "device");
    fs::create_directories(dir_ / "bin");
    runner_ = std::make_shared<platform::RecordingRunner>();
    env_.baseDir = base_.string();
    env_.exePath = (dir_ / "bin" / "merivane.exe").string();
    env_.systemRoot = "";
    env_.runner = runner_;
    env_.out = [this](std::string_view s) { out_.append(s); };
    env_.err = [this](std::string_view s) { err_.append(s); };
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  // Only the permission bits are compared, which is enough to check that the log and the settings
  // file are owner-only.
  static unsigned mode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // This is the fixed head that msiSetup puts before the prepared arguments.
  Args scriptHead() const {
    return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", (dir_ / "bin" / "install.ps1").string()};
  }

  fs::path dir_, base_;
  std::shared_ptr<platform::RecordingRunner> runner_;
  msiEnv env_;
  std::string out_, err_;
};

TEST_F(MsiSetupTest, KeyOnlyInEnvironmentMaskedInLogSettingsRemembered) {
  fs::create_directories(base_ / "logs");
  const std::string key = "mvk-\"q'uote\"-0123456789";
  runner_->respond = [&](const platform::Command&) {
    return platform::RecordingRunner::success("installing\nenrolling with " + key + "\nkey " + key + " accepted\n");
  };
  // The blank "-ServerPin" is dropped and "-MsiNoTray yes" becomes "-NoTray", while the key, which
  // appears twice in the script's output, must reach only the environment and be masked at each
  // occurrence in the log.
  Args args{"-Server", "https://coord.example", "-ServerPin", "", "-DeviceName", "pc 1",
            "-MsiNoTray", "yes", "-EnrollKey", key};
  EXPECT_EQ(msiSetup(args, env_), 0);

  auto calls = runner_->snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "powershell.exe");
  Args want = scriptHead();
  for (const char* a : {"-Server", "https://coord.example", "-DeviceName", "pc 1", "-NoTray"}) want.push_back(a);
  EXPECT_EQ(calls[0].args, want);
  EXPECT_THAT(calls[0].env, ElementsAre("MERIVANE_AUTHKEY=" + key));

  fs::path log = base_ / "logs" / "msi-setup.log";
  EXPECT_EQ(read(log), "installing\nenrolling with ***\nkey *** accepted\n");
  EXPECT_EQ(mode(log), 0600u);
  EXPECT_EQ(out_, "");

  fs::path settings = base_ / "device" / "msi-settings.json";
  // The dropped pin is absent from the saved JSON.
  EXPECT_EQ(read(settings), R"({"server":"https://coord.example","device_name":"pc 1","no_tray":true})");
  EXPECT_EQ(mode(settings), 0600u);

  // A second install on the enrolled device: saved values come back, the
  // key is not handed over.
  write(base_ / "device" / "state.json", "{}");
  runner_->respond = nullptr;
  // state.json now exists, so the device counts as enrolled. The blank "-Server" is dropped, and
  // the saved server, device name and tray flag come back in that order.
  EXPECT_EQ(msiSetup(Args{"-EnrollKey", key, "-Server", ""}, env_), 0);
  calls = runner_->snapshot();
  ASSERT_EQ(calls.size(), 2u);
  want = scriptHead();
  for (const char* a : {"-Server", "https://coord.example", "-DeviceName", "pc 1", "-NoTray"}) want.push_back(a);
  EXPECT_EQ(calls[1].args, want);
  EXPECT_TRUE(calls[1].env.empty());
}

TEST_F(MsiSetupTest, FailureGivesScriptCodeAndKeepsSettings) {
  fs::create_directories(base_ / "logs");
  fs::path settings = base_ / "device" / "msi-settings.json";
  write(settings, R"({"server":"https://old"})");
  runner_->respond = [](const platform::Command&) {
    return platform::RecordingRunner::failure(3, "could not reach k-9 at all");
  };
  env_.systemRoot = "/win";
  // The key inside the failure text is masked and exit code 3 becomes the result; because
  // systemRoot is set, the program path is built under it.
  EXPECT_EQ(msiSetup(Args{"-Server", "https://new", "-EnrollKey", "k-9"}, env_), 3);
  EXPECT_EQ(runner_->snapshot().at(0).program, "/win/System32/WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_EQ(read(base_ / "logs" / "msi-setup.log"), "could not reach *** at all\nmsi-setup: exit status 3\n");
  // The failed run leaves the saved settings untouched, even though a new server was given.
  EXPECT_EQ(read(settings), R"({"server":"https://old"})");

  // A script that never started: status 1.
  runner_->respond = [](const platform::Command&) {
    platform::CommandResult r;
    r.err = base::Error("exec: \"powershell.exe\": executable file not found in $PATH");
    return r;
  };
  // An error with no exit code and no "signal: " prefix gives 1, and its message follows
  // "msi-setup: " in the log.
  EXPECT_EQ(msiSetup(Args{}, env_), 1);
  EXPECT_THAT(read(base_ / "logs" / "msi-setup.log"), HasSubstr("msi-setup: exec: "));
}

TEST_F(MsiSetupTest, UninstallLeavesSettingsAlone) {
  fs::path settings = base_ / "device" / "msi-settings.json";
  write(settings, R"({"server":"https://old","no_tray":true})");
  // The uninstall gets neither the saved server nor the saved tray flag, and the settings file
  // stays as it was.
  EXPECT_EQ(msiSetup(Args{"-Uninstall", "-Server", "https://new"}, env_), 0);
  Args want = scriptHead();
  for (const char* a : {"-Uninstall", "-Server", "https://new"}) want.push_back(a);
  EXPECT_EQ(runner_->snapshot().at(0).args, want);
  EXPECT_EQ(read(settings), R"({"server":"https://old","no_tray":true})");
}

TEST_F(MsiSetupTest, LogOnlyInARealFolderElseStandardOutput) {
  fs::create_directories(dir_ / "elsewhere");
  // Here logs is a link to another folder, so the masked output must go to standard output and
  // nothing may land behind the link.
  fs::create_directory_symlink(dir_ / "elsewhere", base_ / "logs");
  write(base_ / "device" / "msi-settings.json", "not json");  // counts as empty
  runner_->respond = [](const platform::Command&) { return platform::RecordingRunner::success("out k-1\n"); };
  EXPECT_EQ(msiSetup(Args{"-EnrollKey", "k-1"}, env_), 0);
  EXPECT_EQ(out_, "out ***\n");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "msi-setup.log"));
  // The unparsable settings count as empty, so nothing is appended; with no server given, the file
  // is not rewritten.
  EXPECT_EQ(runner_->snapshot().at(0).args, scriptHead());
  EXPECT_EQ(read(base_ / "device" / "msi-settings.json"), "not json");
}

}  // namespace
}  // namespace merivane::installer
