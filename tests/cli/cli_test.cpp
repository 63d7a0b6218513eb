// Runs the merivane executable as a process: dispatch, usage and version
// texts, the checks of up, and how up ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The parent's environment, which the child's environment is built from.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The exact text expected on standard error for a missing, unknown or wrongly cased command word.
const char kUsage[] =
    "Merivane: connect machines across networks without opening ports.\n"
    "\n"
    "Usage:\n"
    "  merivane up       --coord URL (--org NAME | --authkey KEY) [flags]   join and run\n"
    "  merivane enroll   --coord URL (--org NAME | --authkey KEY) [--state]  sign in once (installers)\n"
    "  merivane status                                                      peers, paths, backup, security\n"
    "  merivane login                                                       sign this device in again (when its key expires)\n"
    "  merivane scan     [--fix ID] [--json]                                find vulnerabilities and fix them\n"
    "  merivane backup   now | list | files | restore                       encrypted backups of this device\n"
    "  merivane patch    now | status                                       install security updates now, or show the last run\n"
    "  merivane files    login | shares | ls | get | put | mkdir | rm | mv  shared files in the storage cluster\n"
    "  merivane drive    list | mount SHARE [Z:] | unmount Z:                 shared folders as network drives\n"
    "  merivane exit-node [list | use NAME | off | kill-switch on|off]      send internet traffic through another device\n"
    "  merivane access   request DEVICE | requests                          ask an admin for temporary access to a device\n"
    "  merivane admin    <command>                                          manage organizations (run \"merivane admin\")\n"
    "  merivane release  keygen | sign | verify                             sign hotfixes with your offline key\n"
    "  merivane version\n"
    "\n"
    "Run \"merivane <command> -h\" for flags.\n";

// An upper bound for a child that should end by itself, so that a broken
// build fails the test instead of hanging it.
constexpr auto kGiveUp = std::chrono::seconds(60);

class TempDir {
 public:
  // mkdtemp replaces XXXXXX with a unique name and creates the directory.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "mvcli-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the directory with everything inside it.
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& s) const { return path_ / s; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

struct Outcome {
  int code = -1;    // exit status, or -1 when killed by a signal
  int signal = 0;
  std::string out, err;
};

// A child merivane process with its standard streams on pipes. The child's
// environment is this process's without any MERIVANE_ variable, plus env.
class Child {
 public:
  // Builds the child's environment, then three pipes. O_CLOEXEC keeps the parent's pipe ends out
  // of the executed program, and dup2 gives the child its own copies on 0, 1 and 2.
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const TempDir& home) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      // HOME and XDG_CONFIG_HOME are dropped as well, so the child sees only the temporary home
      // set next.
      if (kv.starts_with("MERIVANE_") || kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=")) continue;
      envs.push_back(kv);
    }
    envs.push_back("HOME=" + home.str());
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv{MERIVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());

    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // In the child: the pipes go onto the standard streams and the program is executed. The child
    // exits 127 if exec fails.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps the write end of stdin and the read ends of stdout and stderr.
    stdin_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  // Kills and reaps a child that was never reaped, so no test leaves a process behind.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeStdin();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // Closing is idempotent: the descriptor is set to -1 after the first close.
  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Whether the child is still running.
  bool running() {
    // Once the child has been reaped, its status is kept, so finish does not wait on the child a
    // second time.
    if (reaped_) return false;
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    reaped_ = true;
    status_ = status;
    return false;
  }

  // Waits until the child catches SIGINT and SIGTERM (its process context
  // exists), or until it ends.
  bool waitForSignalHandlers() {
    // SigCgt is a hex mask of caught signals, with bit n-1 for signal n. SIGINT (2) and SIGTERM
    // (15) give 0x2 | 0x4000 = 0x4002.
    auto until = std::chrono::steady_clock::now() + kGiveUp;
    while (std::chrono::steady_clock::now() < until) {
      if (!running()) return false;
      std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(f, line)) {
        if (!line.starts_with("SigCgt:")) continue;
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        unsigned long long want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
        if ((mask & want) == want) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Collects the output and waits for the end (killing the child after kGiveUp).
  Outcome finish() {
    // Reads both pipes until each reaches end of stream. After kGiveUp it records a failure, kills
    // the child, and allows another kGiveUp for the pipes to drain.
    Outcome o;
    auto until = std::chrono::steady_clock::now() + kGiveUp;
    while (out_ >= 0 || err_ >= 0) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "merivane did not end";
        ::kill(pid_, SIGKILL);
        until += kGiveUp;
        continue;
      }
      // A poll error other than EINTR stops the reading loop.
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; i++) {
        // A closed descriptor (-1) is skipped. A read of zero or an error closes that pipe and
        // marks it -1.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          (i == 0 ? out_ : err_) = -1;
        }
      }
    }
    // The child is reaped only after both pipes have closed, unless running already reaped it.
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    // code stays -1 when a signal ended the child.
    if (WIFEXITED(status_)) o.code = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) o.signal = WTERMSIG(status_);
    return o;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Each run gets a fresh home directory, and its stdin is closed at once.
Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  TempDir home;
  Child c(args, env, home);
  c.closeStdin();
  return c.finish();
}

// The log lines of a run without their "HH:MM:SS " prefixes.
std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Each line must start with a 9-character time prefix, for example "12:00:01 --coord is
    // required" becomes "--coord is required".
    EXPECT_GE(line.size(), 9u) << line;
    EXPECT_EQ(line[2], ':') << line;
    EXPECT_EQ(line[5], ':') << line;
    lines.push_back(line.substr(9));
  }
  return lines;
}

TEST(Dispatch, UsageForMissingOrUnknownWord) {
  // No word, help words, unknown words and wrongly cased words all exit 2, with the usage text on
  // stderr and nothing on stdout.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-h"}, {"help"}, {"--help"}, {"nonsense"}, {"Up"}, {"Version", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "<none>" : args[0]);
    Outcome o = run(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, kUsage);
    EXPECT_EQ(o.out, "");
  }
}

TEST(Dispatch, Version) {
  for (const char* w : {"version", "--version"}) {
    Outcome o = run({w});
    EXPECT_EQ(o.code, 0) << w;
    EXPECT_EQ(o.out, "merivane 1.0.17 (linux/amd64)\n") << w;
    EXPECT_EQ(o.err, "") << w;
  }
}

// A pin list that does not install is logged and the command still runs.
TEST(Dispatch, BadPinListIsLoggedNotFatal) {
  // The bad pin list produces exactly one log line, which quotes the value.
  Outcome o = run({"version"}, {{"MERIVANE_SERVER_PIN", "nonsense"}});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "merivane 1.0.17 (linux/amd64)\n");
  auto lines = logLines(o.err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"nonsense\""));
}

TEST(Up, ChecksBeforeRunning) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string line;
  };
  // An empty --coord fails even when MERIVANE_COORD is set. --expose and --forward are refused
  // without --userspace, including when MERIVANE_WORKER is set.
  const Case cases[] = {
      {{"up"}, {}, 1, "--coord is required"},
      {{"up", "--coord", ""}, {{"MERIVANE_COORD", "https://c.example"}}, 1, "--coord is required"},
      {{"up", "--no-supervisor", "--coord", "https://c.example", "--expose", "80=127.0.0.1:8080"}, {}, 1,
       "--expose/--forward need --userspace (in TUN mode every port is reachable directly)"},
      {{"up", "--forward", "127.0.0.1:8080=laptop:80"},
       {{"MERIVANE_COORD", "https://c.example"}, {"MERIVANE_WORKER", "1"}}, 1,
       "--expose/--forward need --userspace (in TUN mode every port is reachable directly)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Outcome o = run(c.args, c.env);
    EXPECT_EQ(o.code, c.code);
    // Each case logs exactly one line, once its time prefix is stripped.
    EXPECT_EQ(logLines(o.err), std::vector<std::string>{c.line});
  }
}

TEST(Up, FlagListAndFlagErrors) {
  Outcome help = run({"up", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, HasSubstr("Usage of up:\n"));
  EXPECT_THAT(help.err, HasSubstr("  -no-supervisor\n    \trun without the update supervisor (no automatic updates)\n"));
  // The flag list goes to stderr with exit 0.
  EXPECT_THAT(help.err, HasSubstr("  -port uint\n    \tUDP port (0 = random); nothing needs to be forwarded to it (default 41641)\n"));

  Outcome bad = run({"up", "--coord", "https://c.example", "--bogus"});
  EXPECT_EQ(bad.code, 2);
  // An unknown flag or a port that does not parse exits 2.
  EXPECT_THAT(bad.err, HasSubstr("flag provided but not defined: -bogus\nUsage of up:\n"));

  Outcome badPort = run({"up", "--port", "-1"});
  EXPECT_EQ(badPort.code, 2);
  EXPECT_THAT(badPort.err, HasSubstr("invalid value \"-1\" for flag -port: parse error"));
}

// up with MERIVANE_STOP_PIPE=1 runs until its standard input closes, then
// exits 0; the same run ends the same way on SIGTERM and SIGINT.
TEST(Up, RunsUntilStopped) {
  enum class Stop { kCloseStdin, kSigterm, kSigint };
  for (Stop how : {Stop::kCloseStdin, Stop::kSigterm, Stop::kSigint}) {
    SCOPED_TRACE(static_cast<int>(how));
    TempDir home;
    std::string logPath = (home / "logs" / "merivane.log").string();
    // Coordination points at port 1 on loopback, and --api and --drives are given empty values.
    Child c({"up", "--coord", "http://127.0.0.1:1", "--state", (home / "state").string(), "--api", "",
             "--drives", ""},
            {{"MERIVANE_STOP_PIPE", how == Stop::kCloseStdin ? "1" : "0"}, {"MERIVANE_LOG", logPath}},
            home);
    // Signals are sent only after both handlers are installed. Otherwise the default action would
    // kill the child, and signal would not be 0.
    ASSERT_TRUE(c.waitForSignalHandlers());
    EXPECT_TRUE(c.running());
    switch (how) {
      case Stop::kCloseStdin:
        c.closeStdin();
        break;
      case Stop::kSigterm:
        ::kill(c.pid(), SIGTERM);
        break;
      case Stop::kSigint:
        ::kill(c.pid(), SIGINT);
        break;
    }
    Outcome o = c.finish();
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.code, 0);
    // The process context sends the log to MERIVANE_LOG.
    struct stat st{};
    ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
    // The log file is created with mode 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

TEST(Up, EnvironmentFileSuppliesCoord) {
  TempDir dir;
  fs::path envFile = dir / "merivane.env";
  // The file starts with a UTF-8 byte order mark, has a comment line, and has spaces around '=';
  // MERIVANE_COORD must still be read from it.
  std::ofstream(envFile) << "\xEF\xBB\xBF# settings\nMERIVANE_COORD = http://10.0.0.1:9\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool warns;
  };
  const Case cases[] = {
      {"from the file", {}, true},
      {"the real environment wins", {{"MERIVANE_COORD", "https://c.example"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env["MERIVANE_ENV_FILE"] = envFile.string();
    env["MERIVANE_STOP_PIPE"] = "1";
    Outcome o = run({"up", "--no-supervisor", "--state", (dir / "state").string(), "--api=", "--drives="}, env);
    // The closed stop pipe ends the run, unless the run ends first on its
    // own because this device is not enrolled (no auth key here).
    const std::string notEnrolled = "this device is not enrolled yet: pass --org (single sign-on) or --authkey";
    auto lines = logLines(o.err);
    // std::erase drops the not-enrolled line and reports whether it was there. If it was, the run
    // ended itself with exit 1.
    bool endedFirst = std::erase(lines, notEnrolled) > 0;
    EXPECT_EQ(o.code, endedFirst ? 1 : 0);
    std::vector<std::string> want;
    // Only the plain-http coordinator from the file causes the warning; the https value from the
    // real environment does not.
    if (c.warns) {
      want.push_back(
          "WARNING: http://10.0.0.1:9 is not https; sign-in and control traffic are not encrypted on the way to "
          "the server");
    }
    EXPECT_EQ(lines, want);
  }
}

}  // namespace
