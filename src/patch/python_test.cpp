/*
 * Tests for the Python patching code: building pip requirements, finding the interpreter that owns
 * a reported METADATA path, checking who may change that interpreter, reading pip's output,
 * running one upgrade, and moving libraries from one Python release line to a newer one. Most
 * tests work through injected fakes. FakeDisk builds a PipEnv whose file callbacks answer from
 * in-memory sets of Windows paths. RecordingRunner captures commands instead of running them.
 * FakePyRunner records winget and pip calls and simulates installs. The release-line tests write
 * real files under a mkdtemp folder, so library listing and environment searches read an actual
 * disk.
 */
#include "patch/python.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/recording_runner.h"

namespace merivane::patch {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A Windows disk in memory: the files that exist, and folder listings.
struct FakeDisk {
  // Paths that exist as regular files: exists() answers true for these and for dirs, but isDir()
  // is true only for dirs.
  std::set<std::string> files;
  std::set<std::string> dirs;
  // The callbacks capture this, so the FakeDisk must outlive the returned PipEnv, and later edits
  // to files or dirs are seen by an environment built earlier.
  PipEnv env() const {
    PipEnv e;
    e.sep = '\\';
    e.files.exists = [this](const std::string& p) { return files.count(p) > 0 || dirs.count(p) > 0; };
    e.files.isDir = [this](const std::string& p) { return dirs.count(p) > 0; };
    e.files.list = [this](const std::string& p) {
      std::vector<std::string> out;
      for (const auto& d : dirs) {
        // Lists only immediate child folders. For p = C:\\Old\\Lib\\site-packages, the entry
        // ...\\requests-2.32.3.dist-info yields "requests-2.32.3.dist-info". A deeper entry is
        // dropped because another backslash follows the prefix. Entries in files are never listed.
        if (d.size() > p.size() + 1 && d.starts_with(p + "\\") && d.find('\\', p.size() + 1) == std::string::npos) {
          out.push_back(d.substr(p.size() + 1));
        }
      }
      return out;
    };
    // Trust passes by default, so layout cases never stop on ownership; tests that need a refusal
    // replace it.
    e.trust = [](const std::string&, const std::string&) -> base::Status { return {}; };
    e.profiles = "C:\\Users";
    return e;
  }
};

// Gives an empty string on success and the message otherwise, so one EXPECT_EQ checks either
// outcome.
std::string errorOf(const base::Status& s) { return s ? "" : s.error().message(); }

// A valid name with a fixed version becomes a minimum-version requirement, and an empty version
// gives the bare name. The refused inputs are: names starting with a dash, containing a space,
// empty, or ending in an underscore; and versions with an epoch colon or shell-like text.
TEST(Pip, Requirement) {
  struct Case {
    const char *name, *fixed, *want;
  } cases[] = {
      {"requests", "", "requests"},
      {"requests", "2.32.0", "requests>=2.32.0"},
      {"zope.interface", "6.0", "zope.interface>=6.0"},
      {"Pillow", "10.0.1+local", "Pillow>=10.0.1+local"},
      {"a", "1.0rc1", "a>=1.0rc1"},
      {"-rf", "", "\"-rf\" is not a Python package name"},
      {"bad name", "", "\"bad name\" is not a Python package name"},
      {"", "", "\"\" is not a Python package name"},
      {"x_", "", "\"x_\" is not a Python package name"},
      {"requests", "2:1.2-3", "\"2:1.2-3\" is not a version"},
      {"requests", ">=1; rm", "\">=1; rm\" is not a version"},
  };
  for (const auto& c : cases) {
    auto r = pipRequirement(c.name, c.fixed);
    // A result is compared by its value, a failure by its message, so each case needs only one
    // expected string.
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.name << " " << c.fixed;
  }
  // Lowercases the name and turns dots and dashes into underscores, e.g. "Zope.Interface-x"
  // becomes "zope_interface_x".
  EXPECT_EQ(pypiNorm("Zope.Interface-x"), "zope_interface_x");
}

// Three layouts are accepted. prefix\\Lib\\site-packages gives prefix\\python.exe. The same with
// prefix\\Scripts\\python.exe present gives that interpreter, as in a virtual environment.
// prefix\\lib\\python3.11\\site-packages gives prefix\\bin\\python3.
TEST(Pip, Layout) {
  FakeDisk d;
  const std::string meta = "C:\\Python311\\Lib\\site-packages\\requests-2.31.0.dist-info\\METADATA";
  d.files = {meta, "C:\\Python311\\python.exe",
             "C:\\env\\Lib\\site-packages\\requests-3.4.dist-info\\METADATA", "C:\\env\\Scripts\\python.exe",
             "C:\\Users\\ann\\AppData\\Roaming\\Python\\Python311\\site-packages\\six-1.16.0.dist-info\\METADATA",
             "C:\\opt\\lib\\python3.11\\site-packages\\requests-1.16.0.dist-info\\METADATA", "C:\\opt\\bin\\python3",
             "C:\\gone\\Lib\\site-packages\\six-1.0.dist-info\\METADATA"};
  // C:\\Old holds only a newer requests folder, so a scan entry for 2.31.0 or 2.30.0 there reports
  // 2.32.3. requestsx-9 shows the name match must end at the dash: otherwise 9 would win.
  // C:\\gone\\python.exe is a folder, not an interpreter.
  d.dirs = {"C:\\Old\\Lib\\site-packages\\requests-2.32.3.dist-info", "C:\\Old\\Lib\\site-packages\\requestsx-9.dist-info",
            "C:\\gone\\python.exe"};
  PipEnv env = d.env();
  struct Case {
    std::string path, want;
  } cases[] = {
      {meta, "C:\\Python311\\python.exe"},
      {"C:/Python311/Lib/site-packages/requests-2.31.0.dist-info/METADATA", "C:\\Python311\\python.exe"},
      {"C:\\env\\Lib\\site-packages\\requests-3.4.dist-info\\METADATA", "C:\\env\\Scripts\\python.exe"},
      {"C:\\opt\\lib\\python3.11\\site-packages\\requests-1.16.0.dist-info\\METADATA", "C:\\opt\\bin\\python3"},
      {"C:\\Old\\Lib\\site-packages\\requests-2.31.0.dist-info\\METADATA",
       "already updated to 2.32.3; Wazuh catches up at its next scan"},
      {"C:\\Old\\Lib\\site-packages\\requests-2.30.0.dist-info\\METADATA",
       "already updated to 2.32.3; Wazuh catches up at its next scan"},
      {"C:\\Nothing\\Lib\\site-packages\\requests-2.31.0.dist-info\\METADATA",
       "no longer installed (C:\\Nothing\\Lib\\site-packages\\requests-2.31.0.dist-info\\METADATA)"},
      {"C:\\Users\\ann\\AppData\\Roaming\\Python\\Python311\\site-packages\\requests-2.31.0.dist-info\\METADATA",
       "no longer installed (C:\\Users\\ann\\AppData\\Roaming\\Python\\Python311\\site-packages\\requests-2.31.0."
       "dist-info\\METADATA)"},
      {"relative\\Lib\\site-packages\\requests-2.31.0.dist-info\\METADATA",
       "\"relative\\\\Lib\\\\site-packages\\\\requests-2.31.0.dist-info\\\\METADATA\" isn't a path on this computer"},
      {"\\\\server\\share\\Lib\\site-packages\\requests-2.31.0.dist-info\\METADATA",
       "\"\\\\\\\\server\\\\share\\\\Lib\\\\site-packages\\\\requests-2.31.0.dist-info\\\\METADATA\" isn't a path on "
       "this computer"},
      {"C:\\x\\..\\Lib\\site-packages\\requests-2.31.0.dist-info\\METADATA",
       "\"C:\\\\x\\\\..\\\\Lib\\\\site-packages\\\\requests-2.31.0.dist-info\\\\METADATA\" isn't a path on this "
       "computer"},
      {"C:\\site-packages\\requests-2.31.0.dist-info\\METADATA", "Wazuh doesn't say which Python it's installed in"},
      {"C:\\Python311\\Lib\\site-packages\\requests-2.31.0.dist-info\\RECORD",
       "Wazuh doesn't say which Python it's installed in"},
      {"C:\\Python311\\Lib\\site-packages\\urllib3-2.0.dist-info\\METADATA",
       "C:\\Python311\\Lib\\site-packages\\urllib3-2.0.dist-info\\METADATA isn't requests's metadata"},
      {"C:\\usr\\lib\\python3\\dist-packages\\requests-2.31.0.dist-info\\METADATA",
       "installed by the system's package manager: its update comes from there"},
      {"C:\\Python311\\Lib\\other\\requests-2.31.0.dist-info\\METADATA",
       "not in a Python's site-packages (C:\\Python311\\Lib\\other\\requests-2.31.0.dist-info\\METADATA)"},
  };
  // Forward slashes are accepted. Relative, UNC and ".."-containing paths are refused. A path with
  // no folder above site-packages, or any file but METADATA, can't name an interpreter. Another
  // package's metadata, dist-packages, and a folder other than site-packages each get their own
  // message.
  for (const auto& c : cases) {
    auto r = pipLayout("requests", c.path, env);
    EXPECT_EQ(r ? r->python : r.error().message(), c.want) << c.path;
  }
  auto l = pipLayout("requests", meta, env);
  ASSERT_TRUE(l.has_value());
  // The layout also keeps site-packages and the prefix two levels above it.
  EXPECT_EQ(l->sitePackages, "C:\\Python311\\Lib\\site-packages");
  EXPECT_EQ(l->prefix, "C:\\Python311");
  auto au = pipLayout("requests", "C:\\Old\\Lib\\site-packages\\requests-2.31.0.dist-info\\METADATA", env);
  ASSERT_FALSE(au.has_value());
  // The already-updated outcome is an error that still carries the newer version, recoverable with
  // alreadyUpdatedVersion.
  EXPECT_EQ(alreadyUpdatedVersion(au.error()), "2.32.3");

  // The existence check comes before the per-user check. requests in this AppData\\Roaming\\Python
  // folder is "no longer installed", while six, which exists there, gets the pip --user advice.
  auto user = pipLayout(
      "six", "C:\\Users\\ann\\AppData\\Roaming\\Python\\Python311\\site-packages\\six-1.16.0.dist-info\\METADATA", env);
  EXPECT_EQ(user ? "" : user.error().message(),
            "installed with pip --user: run `python -m pip install --upgrade six` as that user");
  // A folder named like the interpreter is not one.
  auto dir = pipLayout("six", "C:\\gone\\Lib\\site-packages\\six-1.0.dist-info\\METADATA", env);
  EXPECT_EQ(dir ? "" : dir.error().message(),
            "can't find the Python that C:\\gone\\Lib\\site-packages\\six-1.0.dist-info\\METADATA belongs to");
}

// pipAccount asks trust about the interpreter. On failure, a path under the profiles root is
// reported as a user's own Python, with the trust message in parentheses. Any other path returns
// the trust message alone.
TEST(Pip, AccountAndResult) {
  FakeDisk d;
  PipEnv env = d.env();
  // Every trust check fails here, so only the interpreter's location decides the wording.
  env.trust = [](const std::string& py, const std::string&) -> base::Status {
    return base::failf("{} can be changed by S-1-5-21-9", py);
  };
  auto own = pipAccount("c:\\users\\ann\\python311\\python.exe", "x", env);
  ASSERT_FALSE(own.has_value());
  EXPECT_TRUE(isUserPython(own.error()));
  EXPECT_EQ(own.error().message(),
            "installed in a user's own Python (c:\\users\\ann\\python311\\python.exe can be changed by S-1-5-21-9)");
  auto other = pipAccount("C:\\Tools\\python.exe", "x", env);
  ASSERT_FALSE(other.has_value());
  EXPECT_FALSE(isUserPython(other.error()));
  // Shares C:\\Users as text but is not inside it, so the plain trust message comes back.
  EXPECT_EQ(errorOf(pipAccount("C:\\UsersX\\python.exe", "x", env)), "C:\\UsersX\\python.exe can be changed by S-1-5-21-9");

  // Passed as the run error for the failing cases. Its message appears only when the output has no
  // usable line, as in the empty-output case.
  base::Error exit1("exit status 1");
  struct Case {
    std::string output;
    bool err;
    std::string want;
  } cases[] = {
      {"Successfully installed x-2", false, ""},
      {"error: externally-managed-environment\n", true,
       "note: this Python is managed by the system's package manager: update x with it"},
      {"/usr/bin/python3: No module named pip\n", true, "note: this Python has no pip: install pip, or update x another way"},
      {"ERROR: No matching distribution found for x>=2\n", true,
       "note: no ready-built (wheel) release of a fixed x for this Python: upgrade it by hand"},
      {"Collecting x\nERROR: network down\n\n  \n", true, "error: pip: ERROR: network down"},
      {"", true, "error: pip: exit status 1"},
  };
  // Three pip failures become notes, i.e. success with text: an externally managed environment, no
  // pip module, and no matching distribution. Other failures are errors prefixed "pip:", using an
  // output line with blank and whitespace-only lines skipped. Clean success is an empty note.
  for (const auto& c : cases) {
    auto r = pipResult("x", c.output, c.err ? std::optional(exit1) : std::nullopt);
    std::string got = !r ? "error: " + r.error().message() : r->empty() ? "" : "note: " + *r;
    EXPECT_EQ(got, c.want) << c.output;
  }
}

TEST(Pip, UpgradeCommandLineAndNotes) {
  FakeDisk d;
  const std::string meta = "C:\\Python311\\Lib\\site-packages\\requests-2.31.0.dist-info\\METADATA";
  d.files = {meta, "C:\\Python311\\python.exe"};
  d.dirs = {"C:\\Old\\Lib\\site-packages\\requests-2.32.3.dist-info"};
  auto rr = std::make_shared<platform::RecordingRunner>();
  PipEnv env = d.env();
  // The runner is injected through env, so the upgrade is recorded rather than executed.
  env.runner = rr;
  auto r = PipUpgrade(base::Context::background(), "requests", meta, "2.32.0", env);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "");
  auto calls = rr->snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "C:\\Python311\\python.exe");
  // -I, --isolated and PIP_CONFIG_FILE=NUL keep Python and pip from reading user site, environment
  // or configuration settings. --only-binary :all: refuses source builds. The index is pinned to
  // pypi.org.
  EXPECT_THAT(calls[0].args, ElementsAre("-I", "-m", "pip", "--isolated", "install", "--upgrade",
                                         "--disable-pip-version-check", "--no-input", "--only-binary", ":all:",
                                         "--index-url", "https://pypi.org/simple", "requests>=2.32.0"));
  EXPECT_THAT(calls[0].env, ElementsAre("PIP_CONFIG_FILE=NUL"));

  const std::string old = "C:\\Old\\Lib\\site-packages\\requests-2.31.0.dist-info\\METADATA";
  // Replaced by a version still older than the fix: a note.
  auto older = PipUpgrade(base::Context::background(), "requests", old, "2.33", env);
  ASSERT_TRUE(older.has_value());
  // The installed 2.32.3 is below the fixed 2.33, so pip is not run and the result asks for
  // another pass after a new scan.
  EXPECT_EQ(*older,
            "changed to 2.32.3 since Wazuh's last scan, still older than the fixed 2.33: patch again after Wazuh's next "
            "scan");
  // Replaced by a fixed version: the already-updated error.
  auto done = PipUpgrade(base::Context::background(), "requests", old, "2.32.0", env);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(alreadyUpdatedVersion(done.error()), "2.32.3");
  // A layout problem is a note; a bad name an error; neither runs pip.
  auto note = PipUpgrade(base::Context::background(), "requests", "relative", "", env);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, "\"relative\" isn't a path on this computer");
  // A name starting with dashes is an error before any command is built, so it never reaches pip
  // as an option.
  EXPECT_FALSE(PipUpgrade(base::Context::background(), "--index-url=evil", meta, "", env).has_value());
  // Folders others can change: a note naming the owner's job.
  env.trust = [](const std::string&, const std::string&) -> base::Status { return base::fail("C:\\Python311 can be changed by S-1-1-0"); };
  auto refused = PipUpgrade(base::Context::background(), "requests", meta, "", env);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused,
            "this Python's folders can be changed by others, so Merivane won't run it as an administrator "
            "(C:\\Python311 can be changed by S-1-1-0): upgrade requests as its owner");
  // Only the first upgrade reached the runner. The older, already-updated, layout, bad-name and
  // untrusted cases all stopped before pip.
  EXPECT_EQ(rr->snapshot().size(), 1u);
}

// The upper bound is the first number plus one: 1.26.4 gives <2 and 10 gives <11. The versions
// 2:1.2, dev and empty give the bare name.
TEST(PythonLine, Requirements) {
  EXPECT_EQ((pyLib{"numpy", "1.26.4"}).Requirement(), "numpy>=1.26.4,<2");
  EXPECT_EQ((pyLib{"x", "10"}).Requirement(), "x>=10,<11");
  EXPECT_EQ((pyLib{"x", "1.0rc1"}).Requirement(), "x>=1.0rc1,<2");
  EXPECT_EQ((pyLib{"x", "2:1.2"}).Requirement(), "x");
  EXPECT_EQ((pyLib{"x", "dev"}).Requirement(), "x");
  EXPECT_EQ((pyLib{"x", ""}).Requirement(), "x");
  // Keeps the first n items and replaces the rest with a count.
  EXPECT_EQ(clipList({"a", "b", "c"}, 2), (std::vector<std::string>{"a", "b", "and 1 more"}));
}

TEST(PythonLine, FindPythonInRegistry) {
  PyRegistry reg;
  reg.read = [](const std::string& root, const std::string& key, bool view32) -> std::optional<std::string> {
    if (root == "HKLM" && key == "SOFTWARE\\Python\\PythonCore\\3.11-32\\InstallPath" && view32) return "C:\\Py32\\";
    if (root == "HKU\\S-1-5-21-7" && key == "SOFTWARE\\Python\\PythonCore\\3.11\\InstallPath") return "C:\\Users\\a\\Py";
    // Any hive answering C:\\never must be skipped, or it would appear in users. S-1-5-21-8 is
    // dropped because exists() denies its python.exe.
    if (root == "HKU\\S-1-5-21-7_Classes") return "C:\\never";
    if (root == "HKU\\S-1-5-18") return "C:\\never";
    if (root == "HKU\\S-1-5-21-8") return "C:\\nopython";
    return std::nullopt;
  };
  reg.userHives = [] {
    return std::vector<std::string>{"S-1-5-18", "S-1-5-21-7", "S-1-5-21-7_Classes", "S-1-5-21-8"};
  };
  reg.exists = [](const std::string& p) { return p != "C:\\nopython\\python.exe"; };
  auto f = FindPython("3.11", reg);
  EXPECT_EQ(f.machine, "C:\\Py32");
  EXPECT_THAT(f.users, ElementsAre(UserPython{"S-1-5-21-7", "C:\\Users\\a\\Py"}));
  // No key anywhere answers for 3.12, so machine stays empty.
  EXPECT_EQ(FindPython("3.12", reg).machine, "");
}

// A unique folder under the system temp folder, deleted with its contents on destruction. The
// error_code overload keeps a failed removal from throwing out of the destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "pyline-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Parent folders are created first; empty text leaves an empty file.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Release-line work in folders of a temporary "drive": winget and pip are
// recorded, and installs appear when winget is asked for them.
struct FakePyRunner : PyRunner {
  // PythonDir answers from this map, so a line counts as installed exactly while it has an entry.
  std::map<std::string, std::string> dirs;  // line -> folder
  // When non-empty, an install call adds this line with installDir to dirs.
  std::string installs;                     // line that "winget install" creates
  std::string installDir;
  // When false, uninstall leaves dirs unchanged, so removal appears to fail.
  bool uninstallWorks = true;
  // Each pip record starts with the interpreter path, followed by pip's arguments.
  std::vector<std::vector<std::string>> winget, pip;
  // When set, MayCopyLibs fails with this text.
  std::optional<std::string> mayCopy;  // refusal
  // Matched against the last pip argument, the requirement string.
  std::set<std::string> noWheel;       // requirements without a release

  base::Status MayCopyLibs(const std::string&) override {
    if (mayCopy) return base::fail(*mayCopy);
    return {};
  }
  platform::CommandResult Pip(const base::Context&, const std::string& python,
                              const std::vector<std::string>& args) override {
    auto a = args;
    a.insert(a.begin(), python);
    pip.push_back(a);
    // Returns the output that pipResult reads as no ready-built release.
    if (noWheel.count(args.back())) return platform::RecordingRunner::failure(1, "ERROR: No matching distribution found for " + args.back());
    return platform::RecordingRunner::success();
  }
  std::string PythonDir(std::string_view line) override {
    auto it = dirs.find(std::string(line));
    return it == dirs.end() ? "" : it->second;
  }
  platform::CommandResult Winget(const base::Context&, const std::vector<std::string>& args) override {
    winget.push_back(args);
    if (args[0] == "install" && !installs.empty()) dirs[installs] = installDir;
    // Uninstall by ID passes "Python.Python.<line>" as args[2], so cutting the prefix gives the
    // line key to erase.
    if (args[0] == "uninstall" && uninstallWorks) dirs.erase(args[2].substr(std::string("Python.Python.").size()));
    return platform::RecordingRunner::success();
  }
};

TEST(PythonLine, MoveKeepsOldLineForProjectEnvironments) {
  TempDir drive;
  fs::path oldDir = drive.path / "Python311";
  fs::path site = oldDir / "Lib" / "site-packages";
  write(oldDir / "python.exe", "");
  write(site / "numpy-1.26.4.dist-info" / "INSTALLER", "pip\n");
  write(site / "requests-2.31.0.dist-info" / "METADATA", "");
  write(site / "pip-24.0.dist-info" / "METADATA", "");                        // pip itself stays
  write(site / "local-1.0.dist-info" / "direct_url.json", "{}");              // from a folder
  write(site / "conda_thing-1.0.dist-info" / "INSTALLER", "conda\n");          // someone else's
  write(site / "Numpy-1.0.dist-info" / "METADATA", "");                        // a second numpy
  // Only a pyvenv.cfg whose home is the old install counts. The one under node_modules matches but
  // is skipped by the search.
  write(drive.path / "work" / "proj" / ".venv" / "pyvenv.cfg", "home = " + oldDir.string() + "\n");
  write(drive.path / "work" / "other" / "pyvenv.cfg", "home = /somewhere/else\n");
  write(drive.path / "node_modules" / "x" / "pyvenv.cfg", "home = " + oldDir.string() + "\n");  // skipped

  // Of six dist-info folders, two are listed. pip, a folder install marked by direct_url.json, and
  // one with a non-pip INSTALLER are left out, and the two numpy folders differing in case give
  // one entry.
  EXPECT_THAT(installedLibs(site.string()), ElementsAre(pyLib{"Numpy", "1.0"}, pyLib{"requests", "2.31.0"}));

  FakePyRunner r;
  r.dirs["3.11"] = oldDir.string();
  r.installs = "3.12";
  r.installDir = (drive.path / "Python312").string();
  // True here, and winget is asked for --scope machine; the first removal case passes false and
  // uninstalls with --scope user.
  auto res = UpgradePythonLine(base::Context::background(), r, "3.11", "3.12", "Python 3.11.4 (64-bit)", true,
                               {drive.path.string()});
  EXPECT_EQ(res.Error, "");
  ASSERT_EQ(r.winget.size(), 1u);
  EXPECT_THAT(r.winget[0],
              ElementsAre("install", "--id", "Python.Python.3.12", "--exact", "--silent", "--scope", "machine",
                          "--accept-package-agreements", "--accept-source-agreements", "--disable-interactivity",
                          "--override",
                          "/quiet InstallAllUsers=1 PrependPath=1 Include_launcher=1 InstallLauncherAllUsers=1"));
  // One pip install per library, run by installDir\\python.exe, with each requirement bounded to
  // its major version.
  ASSERT_EQ(r.pip.size(), 2u);
  EXPECT_THAT(r.pip[0], ElementsAre((drive.path / "Python312" / "python.exe").string(), "install", "--upgrade",
                                    "--disable-pip-version-check", "--no-input", "--only-binary", ":all:",
                                    "Numpy>=1.0,<2"));
  EXPECT_EQ(r.pip[1].back(), "requests>=2.31.0,<3");
  EXPECT_THAT(res.Moved, ElementsAre("Numpy", "requests"));
  EXPECT_THAT(res.Venvs, ElementsAre((drive.path / "work" / "proj" / ".venv").string()));
  // The project environment still uses 3.11, so no uninstall runs and winget has just the install
  // call.
  EXPECT_FALSE(res.Removed);
  EXPECT_EQ(res.Summary(), "Python 3.12 installed (" + r.installDir +
                               "), 2 libraries moved to it; Python 3.11 kept: project environments still use it (" +
                               (drive.path / "work" / "proj" / ".venv").string() +
                               "): recreate them with 3.12, then patch again");
}

TEST(PythonLine, RemovalAndRefusals) {
  TempDir drive;
  fs::path oldDir = drive.path / "Python311";
  write(oldDir / "Lib" / "site-packages" / "six-1.16.0.dist-info" / "METADATA", "");
  write(oldDir / "Lib" / "site-packages" / "lxml-4.9.0.dist-info" / "METADATA", "");
  {  // Nothing uses the old line: it is removed.
    FakePyRunner r;
    r.dirs = {{"3.11", oldDir.string()}, {"3.12", "C:\\Python312"}};
    // 3.12 is already in dirs, so winget is not asked to install, only to uninstall.
    auto res = UpgradePythonLine(base::Context::background(), r, "3.11", "3.12", "", false, {drive.path.string()});
    EXPECT_TRUE(res.Removed);
    ASSERT_EQ(r.winget.size(), 1u);
    EXPECT_THAT(r.winget[0], ElementsAre("uninstall", "--id", "Python.Python.3.11", "--exact", "--silent", "--scope",
                                         "user", "--accept-source-agreements", "--disable-interactivity"));
    EXPECT_EQ(res.Summary(), "Python 3.12 installed (C:\\Python312), 2 libraries moved to it; Python 3.11 removed");
  }
  {  // The uninstall by ID leaves it; by the program's name too: an error.
    FakePyRunner r;
    r.dirs = {{"3.11", oldDir.string()}, {"3.12", "C:\\Python312"}};
    r.uninstallWorks = false;
    auto res = UpgradePythonLine(base::Context::background(), r, "3.11", "3.12", "Python 3.11.4 (64-bit)", true,
                                 {drive.path.string()});
    // When uninstall by ID leaves the line, a second uninstall by the display name is tried; that
    // also fails, giving the error summary.
    ASSERT_EQ(r.winget.size(), 2u);
    EXPECT_EQ(r.winget[1][1], "--name");
    EXPECT_EQ(r.winget[1][2], "Python 3.11.4 (64-bit)");
    EXPECT_EQ(res.Summary(),
              "moving Python 3.11 to 3.12: Python 3.12 is installed, but removing 3.11 failed: no error reported; "
              "remove it in Settings > Apps");
  }
  {  // A library without a wheel keeps the old line.
    FakePyRunner r;
    r.dirs = {{"3.11", oldDir.string()}, {"3.12", "C:\\Python312"}};
    // Must equal the requirement the code builds for lxml 4.9.0.
    r.noWheel = {"lxml>=4.9.0,<5"};
    auto res = UpgradePythonLine(base::Context::background(), r, "3.11", "3.12", "", true, {drive.path.string()});
    EXPECT_THAT(res.NotMoved, ElementsAre("lxml (no ready-built release for Python 3.12)"));
    EXPECT_THAT(res.Venvs, ElementsAre("its libraries that couldn't be moved"));
    // A library left behind keeps 3.11, so there is no uninstall.
    EXPECT_TRUE(r.winget.empty());
  }
  {  // An untrusted old install: nothing copied.
    FakePyRunner r;
    r.dirs = {{"3.11", oldDir.string()}, {"3.12", "C:\\Python312"}};
    r.mayCopy = "others can change the old Python (x), so its list of libraries isn't trusted";
    auto res = UpgradePythonLine(base::Context::background(), r, "3.11", "3.12", "", true, {drive.path.string()});
    // A refusal stops every pip call, and each library is reported as not copied with the reason.
    EXPECT_TRUE(r.pip.empty());
    ASSERT_EQ(res.NotMoved.size(), 2u);
    EXPECT_EQ(res.NotMoved[0],
              "lxml (not copied: others can change the old Python (x), so its list of libraries isn't trusted)");
  }
  // A move must go from major.minor to a higher minor of the same major, so 2.7 to 3.12 and 3.12.1
  // are refused. 3.10 has no entry in dirs. 3.13 never appears after install because installs is
  // empty.
  struct Bad {
    const char *o, *n, *want;
  } bad[] = {
      {"3.12", "3.11", "not a move to a newer Python line"},
      {"3.11", "3.11", "not a move to a newer Python line"},
      {"2.7", "3.12", "not a move to a newer Python line"},
      {"3.11", "3.12.1", "not a move to a newer Python line"},
      {"3.10", "3.12", "Python 3.10 isn't installed here (for this scope)"},
      {"3.11", "3.13", "installing Python 3.13 failed: no error reported"},
  };
  for (const auto& b : bad) {
    FakePyRunner r;
    r.dirs = {{"3.11", oldDir.string()}};
    EXPECT_EQ(UpgradePythonLine(base::Context::background(), r, b.o, b.n, "", true, {}).Error, b.want) << b.o << b.n;
  }
  // A search that runs out of time says so.
  auto [found, finished] = venvsUsing(base::Context::background(), oldDir.string(), {drive.path.string()},
                                      std::chrono::nanoseconds(-1));
  // A negative limit ends the search at once, so nothing is found and finished is false.
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(finished);
}

TEST(PythonLine, ServiceRunnerCommands) {
  auto rr = std::make_shared<platform::RecordingRunner>();
  // An empty locator result means winget calls fail at once without reaching the runner.
  auto none = ServicePyRunner(rr, [] { return std::string(); });
  auto r = none->Winget(base::Context::background(), {"install"});
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message(), "winget is not installed");
  auto svc = ServicePyRunner(rr, [] { return std::string("C:\\winget.exe"); });
  EXPECT_TRUE(svc->Winget(base::Context::background(), {"install", "--id", "X"}).ok());
  auto calls = rr->snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "C:\\winget.exe");
  // winget calls run with a twenty-minute timeout.
  EXPECT_EQ(calls[0].timeout, std::chrono::minutes(20));
  // pip on an interpreter that fails the trust check is not run.
  auto p = svc->Pip(base::Context::background(), "/nonexistent/python.exe", {"install", "x"});
  ASSERT_TRUE(p.err.has_value());
  EXPECT_THAT(p.err->message(), HasSubstr("the new Python can be changed by others: "));
  // The failed trust check kept pip off the runner, so the count stays at one.
  EXPECT_EQ(rr->snapshot().size(), 1u);
}

}  // namespace
}  // namespace merivane::patch
