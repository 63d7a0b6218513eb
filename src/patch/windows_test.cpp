// The Windows engine against the recording runner: every command line, and
// the parsers on outputs as the script, winget and wsl print them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "base/text.h"
#include "patch/windows.h"
#include "platform/recording_runner.h"

namespace merivane::patch {
namespace {

using ::testing::ElementsAre;
using platform::Command;
using platform::CommandResult;
using platform::RecordingRunner;

// The winget path the engine should pick from Machine's glob; every expected winget command line
// below is built on this string.
const char* kWinget = "C:\\Program Files\\WindowsApps\\Microsoft.DesktopAppInstaller_1.23.0_x64__8wekyb3d8bbwe\\winget.exe";
// Two rows sit between the header and the footer. The footer line "2 upgrades available." must not
// become an update.
const char* kWingetTable =
    "Name             Id                 Version   Available Source\n"
    "--------------------------------------------------------------\n"
    "Mozilla Firefox  Mozilla.Firefox    127.0     128.0     winget\n"
    "Google Chrome    Google.Chrome      125.0.1   126.0.2   winget\n"
    "2 upgrades available.\n";

// Widens each byte to a 16-bit little-endian unit with a zero high byte, so it is only right for
// ASCII input. With bom it puts FF FE first.
std::string utf16(std::string_view ascii, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE", 2) : "";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(WindowsParse, ScriptOutput) {
  // A warning line and CRLF endings surround the JSON, so the parser has to pick the object out of
  // other printed lines. Each pending entry becomes an Update of kind "os".
  auto list = ParseWindowsList(
      "WARNING: noise\r\n{\"pending\":[{\"title\":\"Cumulative (KB1)\",\"id\":\"KB1\",\"security\":true},"
      "{\"title\":\"Preview\",\"id\":\"5e2b-uuid\",\"security\":false}]}\r\n");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_THAT(*list, ElementsAre(Update{"Cumulative (KB1)", "KB1", "os", true}, Update{"Preview", "5e2b-uuid", "os", false}));
  // A list of one comes as the object itself.
  auto one = ParseWindowsList(R"({"pending":{"title":"T","id":"KB2","security":true}})");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);

  // Entries under needs_user also get their NeedsUser flag set, and each failed entry keeps its
  // error text.
  auto res = ParseWindowsResult(
      R"({"installed":[{"title":"A","id":"KB1","kind":"os"}],"failed":[{"title":"B","id":"KB2","kind":"os","error":"install failed 0x80070005"}],)"
      R"("needs_user":[{"title":"C","id":"KB3","kind":"os"}],"remaining":0,"restart_pending":true})");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Installed.size(), 1u);
  EXPECT_EQ(res->Failed[0].Error, "install failed 0x80070005");
  EXPECT_TRUE(res->NeedsUser[0].NeedsUser);
  EXPECT_TRUE(res->RestartPending);

  // The first three outputs hold no complete object and give "no result". The next three have a
  // braced body that is not the expected shape and give the read error. An "error" field is passed
  // through word for word.
  struct {
    std::string out;
    const char* err;
  } bad[] = {
      {"", "Windows Update returned no result"},
      {"garbled } text {", "Windows Update returned no result"},
      {"{\"pending\":[{\"title\":\"cut", "Windows Update returned no result"},
      {"{not json}", "could not read Windows Update's result"},
      {"{\"pending\":\"nope\"}", "could not read Windows Update's result"},
      {"{\"pending\":[]," + std::string(17u << 20, ' ') + "}", "could not read Windows Update's result"},
      {R"({"error":"the Windows Update service (wuauserv) is disabled, so no updates can be installed"})",
       "the Windows Update service (wuauserv) is disabled, so no updates can be installed"},
  };
  for (const auto& b : bad) {
    auto r = ParseWindowsList(b.out);
    ASSERT_FALSE(r.has_value()) << b.out.substr(0, 40);
    EXPECT_EQ(r.error().message(), b.err);
  }
}

TEST(WindowsParse, ScriptError) {
  base::Error exit1("exit status 1");
  // The position line and the "+ " echo line are passed over, so the exception line is the first
  // useful one.
  EXPECT_EQ(scriptError("run Windows Update", exit1,
                        "\r\nAt line:12 char:3\r\n+ $x = 1\r\nException calling \"Search\": boom\r\n")
                .message(),
            "run Windows Update: exit status 1: Exception calling \"Search\": boom");
  // With only whitespace in the error output, the third part and its colon are left off.
  EXPECT_EQ(scriptError("run Windows Update", exit1, "  \n").message(), "run Windows Update: exit status 1");
  // The useful line is cut to 300 bytes: 400 x's give 18 + 300 = 318 characters.
  EXPECT_EQ(scriptError("w", exit1, std::string(400, 'x')).message().size(), std::string("w: exit status 1: ").size() + 300);
}

TEST(Winget, ArgsAndClassification) {
  auto args = wingetUpgradeArgs("Mozilla.Firefox");
  ASSERT_TRUE(args.has_value());
  EXPECT_THAT(*args, ElementsAre("upgrade", "--id", "Mozilla.Firefox", "--exact", "--silent", "--accept-package-agreements",
                                 "--accept-source-agreements", "--disable-interactivity"));
  // An ID with a space is refused before any command is built, and the message quotes the ID as
  // given.
  EXPECT_EQ(wingetUpgradeArgs("Bad Id").error().message(), "\"Bad Id\" is not a package ID");
  // An ID that starts with "-" is refused, so it can't be read as a winget option.
  EXPECT_FALSE(wingetUpgradeArgs("-evil").has_value());
  // 129 characters is refused, so the length limit lies below that.
  EXPECT_FALSE(wingetUpgradeArgs(std::string(129, 'a')).has_value());

  struct {
    const char* id;
    const char* out;
    std::optional<std::string> msg;
  } cases[] = {
      {"Google.Chrome", "Installer failed: The install technology is different from the current version",
       "winget can't update this copy (it was installed another way); it updates itself, or reinstall it with winget "
       "to let Merivane update it"},
      {"obsproject.obsstudio", "Installer failed with exit code: 6",
       "OBS's files are in use: close the apps using the OBS virtual camera (web browsers, the Claude and Discord apps "
       "and the like), then press Patch now"},
      {"Other.App", "Installer failed with exit code: 6", std::nullopt},
      {"A.B", "Download request status is not success.\n0x80190193 : Forbidden (403).",
       "the app's download site refused the download (HTTP 403): the publisher's server or winget's catalog entry needs "
       "fixing on their side; until then, update it from inside the app or from its website"},
      {"A.B", "NOT FOUND (404)",
       "the download is no longer where winget's catalog says (HTTP 404): the catalog entry is out of date; it usually "
       "clears within days, or update it from inside the app or from its website"},
      {"Vendor.Tool", "ADMINISTRATOR PRIVILEGES ARE REQUIRED",
       "needs an administrator: run `winget upgrade --id Vendor.Tool` in an administrator terminal"},
      {"A.B", "Installer hash does not match", std::nullopt},
  };
  // The same "exit code: 6" text is mapped for one package ID only, and a hash mismatch is not a
  // case people can act on, so both give nullopt.
  for (const auto& c : cases) EXPECT_EQ(ClassifyWingetFailure(c.id, c.out), c.msg) << c.out;

  // Matching ignores case, since the upper-case "SCOPE" still counts.
  EXPECT_TRUE(userScoped("The installer SCOPE doesn't match"));
  EXPECT_TRUE(userScoped("No applicable installer found"));
  EXPECT_FALSE(userScoped("exit code: 1603"));
  base::Error e("exit status 5");
  // Gives the last non-blank line, trimmed at both ends.
  EXPECT_EQ(lastLine("  first\n  last line  \n\n \n", e), "last line");
  // When every line is blank, the error's own message is used.
  EXPECT_EQ(lastLine(" \r\n", e), "exit status 5");
}

TEST(Winget, ShowVersionAndWSL) {
  // The version label is recognised in several languages, wherever the line sits among the others.
  EXPECT_EQ(ParseWingetShowVersion("Gefunden Windows Subsystem for Linux [Microsoft.WSL]\nVersion: 2.3.26.0\nHerausgeber: Microsoft"),
            "2.3.26.0");
  EXPECT_EQ(ParseWingetShowVersion("Znaleziono WSL [Microsoft.WSL]\nWydawca: Microsoft\nWersja: 2.4.1.0\n"), "2.4.1.0");
  EXPECT_EQ(ParseWingetShowVersion("Найдено\nВерсия: 2.4.2.0\n"), "2.4.2.0");
  // The label here is followed by a full-width colon, and that is still accepted.
  EXPECT_EQ(ParseWingetShowVersion("バージョン： 2.4.3.0\n"), "2.4.3.0");
  // No known label: the first value that reads as a version.
  EXPECT_EQ(ParseWingetShowVersion("Tag: 1\nSomething: 2.5.0.0\nOther: 3.0\n"), "2.5.0.0");
  // No label matches and no value reads as a version, so the result is empty rather than an error.
  EXPECT_EQ(ParseWingetShowVersion("Publisher: Microsoft\nUrl: https://x"), "");

  std::string plain = "WSL version: 2.0.14.0\r\nKernel version: 5.15.133.1-1\r\n";
  EXPECT_EQ(ParseWSLVersion(plain), "2.0.14.0");
  // The same text as UTF-16 with and without a byte-order mark must parse like the plain bytes.
  EXPECT_EQ(ParseWSLVersion(utf16(plain, false)), "2.0.14.0");
  EXPECT_EQ(ParseWSLVersion(utf16(plain, true)), "2.0.14.0");
  // A two-part "2.0" is not accepted as a WSL version, so the result is empty.
  EXPECT_EQ(ParseWSLVersion("WSL version: 2.0\n"), "");
  EXPECT_EQ(ParseWSLVersion(""), "");
  EXPECT_EQ(decodeWSL(utf16("Update failed\n", false)), "Update failed\n");
  // UTF-16 beyond ASCII: é and a character outside the basic plane.
  EXPECT_EQ(decodeWSL(std::string("\xE9\x00\x3D\xD8\x00\xDE", 6)), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Restart, ShutdownArgs) {
  // The delay goes in as decimal seconds and the message as its own argument. The "/d" reason flag
  // is fixed.
  EXPECT_THAT(restartArgs(std::chrono::seconds(300), "msg"), ElementsAre("/r", "/t", "300", "/c", "msg", "/d", "p:2:17"));
}

// A Windows machine as the engine sees it.
struct Machine {
  // Every command the engine runs is recorded here, and respond() decides what each one returns.
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  // The three folders the engine builds the winget, self-updater and wsl paths from.
  std::map<std::string, std::string> env{{"ProgramFiles", "C:\\Program Files"},
                                         {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                                         {"SystemRoot", "C:\\Windows"}};
  // Keyed by the exact pattern the engine asks for. A pattern not set here matches nothing.
  std::map<std::string, std::vector<std::string>> globs;
  // Paths that exists() reports as present. wsl.exe is only used by tests that add it.
  std::set<std::string> files;
  // A random suffix gives each Machine its own temp folder, which becomes the engine's tempRoot.
  std::filesystem::path tmp = std::filesystem::temp_directory_path() / ("patchwin-" + std::to_string(std::random_device{}()));
  // Filled by respond() at the moment the script is run.
  std::vector<std::string> scripts;  // what runWU wrote, as it was at the run

  Machine() {
    std::filesystem::create_directories(tmp);
    // Two installed winget versions. The expected command lines use the 1.23.0 one, so that is the
    // copy the engine must choose.
    globs["C:\\Program Files\\WindowsApps\\Microsoft.DesktopAppInstaller_*_x64__8wekyb3d8bbwe\\winget.exe"] = {
        kWinget, "C:\\Program Files\\WindowsApps\\Microsoft.DesktopAppInstaller_1.21.0_x64__8wekyb3d8bbwe\\winget.exe"};
  }
  // Removes the temp folder even when the engine has already cleaned up after itself.
  ~Machine() { std::filesystem::remove_all(tmp); }

  // The lambdas capture this, so the Machine must outlive the engine it returns.
  std::unique_ptr<windowsEngine> engine() {
    WinEnv e;
    e.runner = runner;
    // An unset name reads as an empty string.
    e.getenv = [this](std::string_view k) {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::string() : it->second;
    };
    // The map's operator[] inserts an empty list for an unknown pattern, which the engine sees as
    // no match.
    e.glob = [this](const std::string& p) { return globs[p]; };
    e.exists = [this](const std::string& p) { return files.count(p) > 0; };
    e.tempRoot = tmp.string();
    return std::make_unique<windowsEngine>(e);
  }

  // Wraps the test's reply so the script is read while it still exists, because runWU deletes its
  // folder once the command returns.
  void respond(std::function<CommandResult(const Command&)> f) {
    runner->respond = [this, f](const Command& c) {
      if (c.program == "powershell.exe") {
        // The script path is the last argument, after "-File".
        std::ifstream in(c.args.back(), std::ios::binary);
        scripts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      return f(c);
    };
  }
  // Turns the recorded commands into strings that can be compared.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& c : runner->snapshot()) {
      std::string l = platform::commandLine(c);
      // The script path holds the random temp folder, so it is replaced by a fixed placeholder,
      // and any environment entries are appended in brackets.
      if (c.program == "powershell.exe") l = "powershell.exe -File <wu.ps1>";
      for (const auto& e : c.env) l += " [" + e + "]";
      out.push_back(l);
    }
    return out;
  }
};

// Expected order: the script first, then wsl's own version, winget's catalog version of WSL, and
// finally winget's upgrade listing.
TEST(WindowsEngine, PendingListsUpdatesWSLAndApps) {
  Machine m;
  // Without this file the engine would not ask wsl at all.
  m.files.insert("C:\\Windows\\System32\\wsl.exe");
  // Replies are told apart by program and first argument: "--version" goes to wsl, "show" to
  // winget's catalog query, and anything else to the listing.
  m.respond([](const Command& c) -> CommandResult {
    if (c.program == "powershell.exe") {
      return RecordingRunner::success(R"j({"pending":[{"title":"Cumulative (KB1)","id":"KB1","security":true}]})j");
    }
    if (c.args[0] == "--version") return RecordingRunner::success(utf16("WSL version: 2.0.14.0\r\n", true));
    if (c.args[0] == "show") return RecordingRunner::success("Version: 2.3.26.0\n");
    return RecordingRunner::success(kWingetTable);
  });
  auto e = m.engine();
  PatchPolicy p;
  p.apps = true;
  auto list = e->Pending(base::Context::background(), p);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_THAT(*list, ElementsAre(Update{"Cumulative (KB1)", "KB1", "os", true},
                                 Update{"Windows Subsystem for Linux 2.0.14.0 -> 2.3.26.0", "Microsoft.WSL", "app", false},
                                 Update{"Mozilla Firefox 127.0 -> 128.0", "Mozilla.Firefox", "app", false},
                                 Update{"Google Chrome 125.0.1 -> 126.0.2", "Google.Chrome", "app", false}));
  std::string winget = std::string(kWinget);
  EXPECT_THAT(m.lines(),
              ElementsAre("powershell.exe -File <wu.ps1> [MERIVANE_PATCH_MODE=list]", "C:\\Windows\\System32\\wsl.exe --version",
                          winget + " show --id Microsoft.WSL --exact --source winget --accept-source-agreements --disable-interactivity",
                          winget + " upgrade --accept-source-agreements --disable-interactivity"));
  auto cmd = m.runner->snapshot()[0];
  // Everything but the last argument is fixed. The last is the script path under the temp folder.
  EXPECT_THAT(std::vector<std::string>(cmd.args.begin(), cmd.args.end() - 1),
              ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"));
  EXPECT_TRUE(base::endsWith(cmd.args.back(), "wu.ps1"));
  // The script was written with a byte-order mark and its folder is gone.
  ASSERT_EQ(m.scripts.size(), 1u);
  // The engine adds the UTF-8 byte-order mark when it writes the script. The embedded text itself
  // has none, as the last test checks.
  EXPECT_EQ(m.scripts[0], "\xEF\xBB\xBF" + std::string(windowsUpdateScript()));
  // runWU removed its folder, so nothing is left under tempRoot.
  EXPECT_TRUE(std::filesystem::is_empty(m.tmp));

  // Apps off: winget and wsl are not even asked.
  Machine m2;
  m2.respond([](const Command&) { return RecordingRunner::success(R"({"pending":[]})"); });
  p.apps = false;
  ASSERT_TRUE(m2.engine()->Pending(base::Context::background(), p).has_value());
  // Only the script ran.
  EXPECT_EQ(m2.runner->snapshot().size(), 1u);
}

TEST(WindowsEngine, PendingFailures) {
  Machine m;
  m.respond([](const Command& c) -> CommandResult {
    // A failing script with printed text: that text is parsed rather than reported as a run
    // failure.
    if (c.program == "powershell.exe") return RecordingRunner::failure(1, "At line:3 char:1\n+ x\nAccess is denied.\n");
    return RecordingRunner::failure(1, "");
  });
  auto r = m.engine()->Pending(base::Context::background(), PatchPolicy{});
  ASSERT_FALSE(r.has_value());
  // Printed output is parsed; there was no JSON in it.
  EXPECT_EQ(r.error().message(), "Windows Update returned no result");

  Machine quiet;
  // With nothing printed, the run error is reported through scriptError with no third part.
  quiet.respond([](const Command&) { return RecordingRunner::failure(1, ""); });
  EXPECT_EQ(quiet.engine()->Pending(base::Context::background(), PatchPolicy{}).error().message(),
            "run Windows Update: exit status 1");

  // winget failing or unreadable adds no apps and is no error.
  Machine nowinget;
  nowinget.respond([](const Command& c) -> CommandResult {
    if (c.program == "powershell.exe") return RecordingRunner::success(R"({"pending":[]})");
    // Every non-script command fails with unreadable output. No wsl.exe was added, so only winget
    // is tried.
    return RecordingRunner::failure(-1, "garbage");
  });
  PatchPolicy p;
  p.apps = true;
  auto ok = nowinget.engine()->Pending(base::Context::background(), p);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->empty());
}

TEST(WindowsEngine, Install) {
  Machine m;
  m.files.insert("C:\\Windows\\System32\\wsl.exe");
  // Two updater versions match. The expected command runs the one listed last.
  m.globs["C:\\Program Files (x86)\\Google\\GoogleUpdater\\*\\updater.exe"] = {
      "C:\\Program Files (x86)\\Google\\GoogleUpdater\\126.0.1\\updater.exe",
      "C:\\Program Files (x86)\\Google\\GoogleUpdater\\127.0.0\\updater.exe"};
  bool chromeUpdated = false;
  // Answers by program path, then by winget arguments.
  m.respond([&](const Command& c) -> CommandResult {
    if (c.program == "powershell.exe") {
      return RecordingRunner::success(
          R"j({"installed":[{"title":"Cumulative (KB1)","id":"KB1","kind":"os"}],"failed":[],"needs_user":[],"remaining":3,"restart_pending":true})j");
    }
    if (base::endsWith(c.program, "wsl.exe")) return RecordingRunner::failure(1, utf16("Error: update failed\r\n", false));
    if (base::endsWith(c.program, "updater.exe")) {
      chromeUpdated = true;
      return RecordingRunner::success();
    }
    // The bare listing ("upgrade" plus two flags) is how the engine checks whether a package is
    // still offered. Once the self-updater has run, the package no longer shows.
    if (c.args[0] == "upgrade" && c.args.size() == 3) {
      return RecordingRunner::success(chromeUpdated ? "No applicable upgrade found.\n" : kWingetTable);
    }
    // For "upgrade --id X ..." the package ID is the third argument.
    const std::string& id = c.args[2];
    if (id == "Mozilla.Firefox") return RecordingRunner::success("Successfully installed");
    // This package's winget upgrade fails the way that sends it to its self-updater. Afterwards it
    // counts as installed because the listing no longer offers it.
    if (id == "Google.Chrome") return RecordingRunner::failure(1, "The install technology is different from the current version.");
    if (id == "Vendor.Admin") return RecordingRunner::failure(1, "0x80073d28 Administrator privileges are required");
    if (id == "Vendor.User") return RecordingRunner::failure(1, "No applicable installer found; see logs");
    return RecordingRunner::failure(1, "Installer hash does not match.\nInstaller failed.\n");
  });
  auto e = m.engine();
  std::vector<Update> us = {
      {"Cumulative (KB1)", "KB1", "os", true},        {"WSL 2.0 -> 2.3", "Microsoft.WSL", "app", false},
      {"Firefox", "Mozilla.Firefox", "app", false},    {"Chrome", "Google.Chrome", "app", false},
      {"Admin tool", "Vendor.Admin", "app", false},    {"User tool", "Vendor.User", "app", false},
      {"Broken", "Vendor.Broken", "app", false},       {"Bad ID", "Bad Id", "app", false},
  };
  // "Bad Id" fails validation and never reaches a command line. The script only gets the os
  // update's ID.
  Result r = e->Install(base::Context::background(), PatchPolicy{}, us);
  auto titles = [](const std::vector<PatchItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Title + (i.Error.empty() ? "" : ": " + i.Error));
    return out;
  };
  EXPECT_THAT(titles(r.Installed), ElementsAre("Cumulative (KB1)", "Firefox", "Chrome"));
  // The WSL error is decoded from UTF-16 and trimmed. For the broken package, its output's last
  // line becomes the error.
  EXPECT_THAT(titles(r.Failed), ElementsAre("WSL 2.0 -> 2.3: Error: update failed", "Broken: Installer failed.",
                                            "Bad ID: \"Bad Id\" is not a package ID"));
  EXPECT_THAT(titles(r.NeedsUser),
              ElementsAre("Admin tool: needs an administrator: run `winget upgrade --id Vendor.Admin` in an administrator terminal",
                          "User tool: installed for one user only; that user can update it"));
  // Remaining is 0 even though the script reported 3.
  EXPECT_EQ(r.Remaining, 0);
  EXPECT_TRUE(r.RestartPending);
  std::string w = std::string(kWinget) + " upgrade --id ";
  std::string tail = " --exact --silent --accept-package-agreements --accept-source-agreements --disable-interactivity";
  EXPECT_THAT(m.lines(),
              ElementsAre("powershell.exe -File <wu.ps1> [MERIVANE_PATCH_MODE=install] [MERIVANE_PATCH_IDS=KB1]",
                          "C:\\Windows\\System32\\wsl.exe --update", w + "Mozilla.Firefox" + tail, w + "Google.Chrome" + tail,
                          "C:\\Program Files (x86)\\Google\\GoogleUpdater\\127.0.0\\updater.exe --wake --system",
                          std::string(kWinget) + " upgrade --accept-source-agreements --disable-interactivity",
                          w + "Vendor.Admin" + tail, w + "Vendor.User" + tail, w + "Vendor.Broken" + tail));
  // The fifth command is the self-updater, and it gets a 15-minute limit.
  EXPECT_EQ(m.runner->snapshot()[4].timeout, std::chrono::minutes(15));
}

TEST(WindowsEngine, InstallScriptFailsAndSelfUpdaterCases) {
  Machine m;
  m.globs["C:\\Program Files (x86)\\Microsoft\\EdgeUpdate\\MicrosoftEdgeUpdate.exe"] = {
      "C:\\Program Files (x86)\\Microsoft\\EdgeUpdate\\MicrosoftEdgeUpdate.exe"};
  m.respond([](const Command& c) -> CommandResult {
    // Unreadable script output fails every os update with the same parse error, not just the
    // first.
    if (c.program == "powershell.exe") return RecordingRunner::success("not json at all");
    if (base::endsWith(c.program, "MicrosoftEdgeUpdate.exe")) return RecordingRunner::success();
    // This listing still offers the package after its updater ran, so the outcome is needs-user:
    // the update finishes on the next close.
    if (c.args[0] == "upgrade" && c.args.size() == 3) {
      return RecordingRunner::success(
          "Name  Id              Version Available Source\n------------------------------------------\n"
          "Edge  Microsoft.Edge  1.0     2.0       winget\n");
    }
    return RecordingRunner::failure(1, "install technology is different");
  });
  auto e = m.engine();
  Result r = e->Install(base::Context::background(), PatchPolicy{},
                        {{"KB1 update", "KB1", "os", true},
                         {"KB2 update", "KB2", "os", false},
                         {"Edge", "Microsoft.Edge", "app", false},
                         {"Chrome", "Google.Chrome", "app", false}});
  ASSERT_EQ(r.Failed.size(), 2u);
  EXPECT_EQ(r.Failed[0].Error, "Windows Update returned no result");
  EXPECT_EQ(r.Failed[1].ID, "KB2");
  ASSERT_EQ(r.NeedsUser.size(), 2u);
  // The package whose updater ran and succeeded but which the listing still offers.
  EXPECT_EQ(r.NeedsUser[0].Error,
            "its own updater has the new version ready: it finishes when the app is next closed (or the computer restarts)");
  // No glob matches the second package's updater, so the message names both paths that were looked
  // for.
  EXPECT_EQ(r.NeedsUser[1].Error,
            "winget can't update this copy, and its own updater failed: its updater isn't installed (C:\\Program Files "
            "(x86)\\Google\\GoogleUpdater\\*\\updater.exe, C:\\Program Files (x86)\\Google\\Update\\GoogleUpdate.exe)");

  // No winget at all.
  Machine bare;
  // With no winget match, no command runs at all. There is no os update here, so the script is not
  // run either.
  bare.globs.clear();
  Result b = bare.engine()->Install(base::Context::background(), PatchPolicy{}, {{"Firefox", "Mozilla.Firefox", "app", false}});
  ASSERT_EQ(b.Failed.size(), 1u);
  EXPECT_EQ(b.Failed[0].Error, "winget is not installed");
  EXPECT_TRUE(bare.runner->snapshot().empty());
}

TEST(WindowsEngine, StopDuringInstallRecordsNothing) {
  Machine m;
  // Cancelled from inside the script's reply, to model a stop during the run.
  base::Context ctx = base::Context::background().withCancel();
  m.respond([&](const Command& c) -> CommandResult {
    if (c.program == "powershell.exe") {
      ctx.cancel();
      return RecordingRunner::failure(-1, "");
    }
    return RecordingRunner::success();
  });
  Result r = m.engine()->Install(ctx, PatchPolicy{}, {{"KB1 update", "KB1", "os", true}, {"Firefox", "Mozilla.Firefox", "app", false}});
  // A stopped run records neither outcome for any update, and the app update that follows is never
  // started.
  EXPECT_TRUE(r.Failed.empty());
  EXPECT_TRUE(r.Installed.empty());
  EXPECT_EQ(m.runner->snapshot().size(), 1u);
}

TEST(WindowsEngine, RestartCommand) {
  Machine m;
  m.respond([](const Command&) { return RecordingRunner::failure(1190, "A system shutdown has already been scheduled.(1190)\r\n"); });
  // kRestartMessage comes from patch.h, and this test passes it through as the restart comment.
  auto st = m.engine()->Restart(base::Context::background(), std::chrono::seconds(600), std::string(kRestartMessage));
  ASSERT_FALSE(st.has_value());
  // shutdown's output is prefixed with "restart: " and its trailing CRLF is trimmed.
  EXPECT_EQ(st.error().message(), "restart: A system shutdown has already been scheduled.(1190)");
  EXPECT_THAT(m.runner->snapshot()[0].args, ElementsAre("/r", "/t", "600", "/c", std::string(kRestartMessage), "/d", "p:2:17"));
  EXPECT_EQ(m.runner->snapshot()[0].program, "shutdown.exe");
}

TEST(WindowsScript, Text) {
  std::string_view s = windowsUpdateScript();
  EXPECT_FALSE(base::startsWith(s, "\xEF\xBB\xBF"));
  // The environment names, the search filter and the output keys that the engine and its parsers
  // depend on must all appear in the embedded script.
  for (const char* must : {"MERIVANE_PATCH_MODE", "MERIVANE_PATCH_IDS", "IsInstalled=0 and IsHidden=0 and Type='Software'",
                           "0x80072ee2", "ConvertTo-Json -Depth 5 -Compress", "'Merivane'", "Upgrades", "Drivers",
                           "restart_pending", "needs_user"}) {
    EXPECT_NE(s.find(must), std::string_view::npos) << must;
  }
}

}  // namespace
}  // namespace merivane::patch
