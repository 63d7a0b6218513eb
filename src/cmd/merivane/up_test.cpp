/*
 * Tests the up command's helpers without starting an agent: flag parsing into UpArgs and
 * agent::Config, the supervisor decision, the state-directory choice and the plain-HTTP warning.
 * EnvScope and TempDir isolate each test from the real environment and file system, restoring
 * variables and deleting directories when they go out of scope. Flag defaults read the environment
 * when the flags are defined, so tests that check defaults set or clear variables before calling
 * parseUpArgs. Most tests are table-driven, with SCOPED_TRACE naming the failing case.
 */
#include "cmd/merivane/up.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace merivane::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets or unsets environment variables for one scope.
class EnvScope {
 public:
  void set(const std::string& name, std::optional<std::string> value) {
    // Records only the value seen before the first set of a name, so setting the same variable
    // twice still restores the original value, not the intermediate one.
    if (!saved_.contains(name)) {
      const char* v = std::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Restores every touched variable, unsetting again those that were originally absent.
  ~EnvScope() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
    // std::string passed through data().
    std::string tmpl = (fs::temp_directory_path() / "mvup-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the directory together with everything a test created under it.
  ~TempDir() { fs::remove_all(path_); }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

UpArgs parseOK(std::vector<std::string> args) {
  UpArgs up;
  std::string err;
  // Uses EXPECT rather than ASSERT, so a failed parse is reported with its flag text and the test
  // carries on with whatever was parsed.
  EXPECT_EQ(parseUpArgs(args, up, err), base::FlagSet::Outcome::kOk) << err;
  return up;
}

TEST(UpFlags, Defaults) {
  EnvScope env;
  // Cleared so that values set in the surrounding shell cannot leak into the expected empty
  // defaults.
  for (const char* v : {"MERIVANE_COORD", "MERIVANE_ORG", "MERIVANE_AUTHKEY"}) env.set(v, std::nullopt);
  UpArgs up = parseOK({});
  const agent::Config& c = up.cfg;
  EXPECT_EQ(c.CoordURL, "");
  EXPECT_EQ(c.ListenPort, 41641);
  EXPECT_EQ(c.StatusAddr, "127.0.0.1:41112");
  EXPECT_EQ(c.DrivesAddr, "127.0.0.1:5005");
  EXPECT_TRUE(c.OpenBrowser);
  EXPECT_FALSE(c.Userspace);
  EXPECT_FALSE(up.noSupervisor);
  // Compared against defaultStateDir() in the same environment rather than a fixed path, because
  // the choice depends on HOME and on existing state files.
  EXPECT_EQ(c.StateDir, defaultStateDir());
  EXPECT_TRUE(c.Expose.empty());
  EXPECT_EQ(c.TUNName, "");
  EXPECT_EQ(c.Hostname, "");
}

TEST(UpFlags, EnvironmentDefaultsAndOverrides) {
  EnvScope env;
  env.set("MERIVANE_COORD", "https://env.example");
  env.set("MERIVANE_ORG", "acme");
  env.set("MERIVANE_AUTHKEY", "mvk-env");

  UpArgs fromEnv = parseOK({});
  EXPECT_EQ(fromEnv.cfg.CoordURL, "https://env.example");
  EXPECT_EQ(fromEnv.cfg.Org, "acme");
  EXPECT_EQ(fromEnv.cfg.AuthKey, "mvk-env");

  // Mixes the "--flag value", "-flag=value" and "--flag=value" forms; each one overrides its
  // environment default.
  UpArgs flags = parseOK({"--coord", "https://flag.example", "-org=other", "--authkey=mvk-flag"});
  EXPECT_EQ(flags.cfg.CoordURL, "https://flag.example");
  EXPECT_EQ(flags.cfg.Org, "other");
  EXPECT_EQ(flags.cfg.AuthKey, "mvk-flag");
}

TEST(UpFlags, EveryFlagReachesConfig) {
  // --api= and --drives "" set empty strings, the values that turn those listeners off.
  UpArgs up = parseOK({"--state", "/tmp/st", "--hostname", "laptop", "--userspace", "--no-ipv6",
                       "--tun", "mv0", "--api=", "--open-browser=false", "--allow-insecure-http",
                       "--no-policies", "--force-relay", "--no-relay", "--relay", "r.example:3478",
                       "--relay-over-https", "--drives", "", "-v", "--bind", "192.0.2.7",
                       "--advertise-exit-node", "--exit-node", "gw", "--kill-switch", "--no-supervisor"});
  const agent::Config& c = up.cfg;
  EXPECT_EQ(c.StateDir, "/tmp/st");
  EXPECT_EQ(c.Hostname, "laptop");
  EXPECT_TRUE(c.Userspace);
  EXPECT_TRUE(c.NoIPv6);
  EXPECT_EQ(c.TUNName, "mv0");
  EXPECT_EQ(c.StatusAddr, "");
  EXPECT_FALSE(c.OpenBrowser);
  EXPECT_TRUE(c.AllowInsecureHTTP);
  EXPECT_TRUE(c.DisablePolicies);
  EXPECT_TRUE(c.ForceRelay);
  EXPECT_TRUE(c.NoRelay);
  EXPECT_EQ(c.PinRelay, "r.example:3478");
  EXPECT_TRUE(c.RelayOverHTTPS);
  EXPECT_EQ(c.DrivesAddr, "");
  EXPECT_TRUE(c.Verbose);
  EXPECT_EQ(c.BindIP, "192.0.2.7");
  EXPECT_TRUE(c.AdvertiseExitNode);
  EXPECT_EQ(c.ExitNode, "gw");
  EXPECT_TRUE(c.KillSwitch);
  EXPECT_TRUE(up.noSupervisor);
}

TEST(UpFlags, RepeatableFlagsKeepTextAndOrder) {
  // The comma-separated route list is stored as a single entry, since the flag set does not split
  // on commas, and repeated flags keep their order.
  UpArgs up = parseOK({"--advertise-routes", "10.0.0.0/24,10.1.0.0/24", "--advertise-routes=192.168.1.0/24",
                       "--expose", "80=127.0.0.1:8080", "-expose", "22=localhost:22",
                       "--forward", "127.0.0.1:8080=laptop:80"});
  EXPECT_THAT(up.cfg.AdvertiseRoutes, ElementsAre("10.0.0.0/24,10.1.0.0/24", "192.168.1.0/24"));
  EXPECT_THAT(up.cfg.Expose, ElementsAre("80=127.0.0.1:8080", "22=localhost:22"));
  EXPECT_THAT(up.cfg.Forward, ElementsAre("127.0.0.1:8080=laptop:80"));
}

TEST(UpFlags, PortKeepsLow16Bits) {
  struct Case {
    std::string arg;
    uint16_t want;
  };
  // 65536 wraps to 0 and 70000 becomes 70000 - 65536 = 4464, because only the low 16 bits survive.
  for (const auto& c : {Case{"0", 0}, Case{"41641", 41641}, Case{"65535", 65535}, Case{"65536", 0},
                        Case{"70000", 4464}}) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(parseOK({"--port", c.arg}).cfg.ListenPort, c.want);
  }
}

TEST(UpFlags, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    base::FlagSet::Outcome want;
    std::string text;
  };
  const Case cases[] = {
      {{"-h"}, base::FlagSet::Outcome::kHelp, "Usage of up:"},
      {{"--help"}, base::FlagSet::Outcome::kHelp, "run without the update supervisor (no automatic updates)"},
      {{"--nope"}, base::FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"--port", "x"}, base::FlagSet::Outcome::kError, "invalid value \"x\" for flag -port: parse error"},
      {{"--coord"}, base::FlagSet::Outcome::kError, "flag needs an argument: -coord"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    UpArgs up;
    std::string err;
    EXPECT_EQ(parseUpArgs(c.args, up, err), c.want);
    EXPECT_THAT(err, HasSubstr(c.text));
    // Every outcome, help or error, includes the flag list, which is checked through the --coord
    // help text.
    EXPECT_THAT(err, HasSubstr("coordination server URL, e.g. https://"));
  }
}

TEST(UpSupervisor, WorkerVariableMustBeExactlyOne) {
  struct Case {
    std::optional<std::string> worker;
    bool noSupervisor;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, false, true}, {"1", false, false}, {"true", false, true},
      {"", false, true},           {" 1", false, true}, {std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.worker.value_or("<unset>"));
    EnvScope env;
    env.set("MERIVANE_WORKER", c.worker);
    EXPECT_EQ(wantsSupervisor(c.noSupervisor), c.want);
  }
}

// Creates the parent directories first, then writes a minimal JSON body. chooseStateDir only
// checks that the file can be stat'ed.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "{}";
}

// The steps share the same two directories and each touch adds a file, so the cases must run in
// this order.
TEST(DefaultStateDir, Choice) {
  TempDir user, sys;
  const std::string cand = (user / "Merivane").string();
  const std::string sysDir = (sys / "device").string();

  // Neither holds a state: the user's folder.
  EXPECT_EQ(chooseStateDir(user.str(), sysDir), cand);
  // Only the system folder holds one: the system folder.
  touch(fs::path(sysDir) / "state.json");
  EXPECT_EQ(chooseStateDir(user.str(), sysDir), sysDir);
  // Both: the user's folder wins.
  touch(fs::path(cand) / "state.json");
  EXPECT_EQ(chooseStateDir(user.str(), sysDir), cand);
  // No user configuration folder: the relative ".merivane" (or the system one).
  EXPECT_EQ(chooseStateDir(std::nullopt, sysDir), sysDir);
  // A system directory that does not exist gives ENOENT, not a permission error, so the relative
  // candidate is returned.
  EXPECT_EQ(chooseStateDir(std::nullopt, (sys / "none").string()), ".merivane");
}

TEST(DefaultStateDir, UserConfigFolderFromEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> want;
  };
  // A relative XDG_CONFIG_HOME gives nullopt without falling back to HOME, while an empty one is
  // treated like an unset one.
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg"},
      {std::nullopt, "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
      {"relative", "/home/u", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>") + " " + c.home.value_or("<unset>"));
    EnvScope env;
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(userConfigDir(), c.want);
  }

  // Checks the chain from environment to parsed flags. With XDG_CONFIG_HOME pointing at a folder
  // that holds Merivane/state.json, both defaultStateDir and the --state default pick it, whatever
  // the system directory holds.
  TempDir user;
  EnvScope env;
  env.set("XDG_CONFIG_HOME", user.str());
  touch(user / "Merivane" / "state.json");
  EXPECT_EQ(defaultStateDir(), (user / "Merivane").string());
  EXPECT_EQ(parseOK({}).cfg.StateDir, (user / "Merivane").string());
}

TEST(InsecureWarning, OnlyPlainHttpAwayFromThisMachine) {
  struct Case {
    std::string url;
    bool warns;
  };
  // Includes a URL where localhost appears only in the query. [::1] warns because only the two
  // literal strings are searched for.
  const Case cases[] = {
      {"https://coord.example.com", false},
      {"https://10.0.0.5", false},
      {"http://127.0.0.1:8080", false},
      {"http://localhost:8080", false},
      {"http://coord.example.com/?next=localhost", false},  // anywhere in the URL
      {"http://10.0.0.5:8080", true},
      {"http://192.168.1.20", true},
      {"http://[::1]:8080", true},
      {"HTTP://10.0.0.5", false},  // only the exact "http://" prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto w = insecureWarning(c.url);
    EXPECT_EQ(w.has_value(), c.warns);
    if (w) {
      EXPECT_EQ(*w, "WARNING: " + c.url +
                        " is not https; sign-in and control traffic are not encrypted on the way to the server");
    }
  }
}

}  // namespace
}  // namespace merivane::cmd
