// merivane enroll as a process against the development coordination server
// over HTTPS with its self-signed certificate: the pin that the server
// prints lets the device in, another pin keeps it out.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The parent's environment is copied from here into each child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An upper bound for anything that should happen by itself, so that a broken
// build fails the test instead of hanging it.
constexpr auto kGiveUp = 60s;

// A unique folder under the system temp directory, made by mkdtemp and removed with all its
// contents on destruction, with removal errors ignored; operator/ joins a name onto it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "mvenroll-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& s) const { return (path_ / s).string(); }

 private:
  fs::path path_;
};

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A child process whose standard output and error go to files. Its
// environment is this process's without MERIVANE_ variables, plus env.
class Child {
 public:
  // MERIVANE_ variables are dropped so the caller's own settings cannot affect the child, then env
  // is added; the strings live until execve because cargv and cenv only point into them.
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, std::string out,
        std::string err)
      : out_(std::move(out)), err_(std::move(err)) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      if (kv.starts_with("MERIVANE_")) continue;
      envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int ofd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int efd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // O_CLOEXEC keeps the parent's descriptors from leaking past exec, while the dup2 copies on 0,
    // 1 and 2 survive it; if execve fails the child exits with code 127.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(nul, 0);
      ::dup2(ofd, 1);
      ::dup2(efd, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(ofd);
    ::close(efd);
    ::close(nul);
  }

  // A child still running at destruction gets SIGTERM and 10 seconds to end, then SIGKILL and a
  // blocking reap.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      if (!waitUntil(std::chrono::steady_clock::now() + 10s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }

  // Waits for the end (killing the child after kGiveUp); the exit code, or
  // -1 when it did not exit by itself.
  int wait() {
    // On timeout the child is killed and reaped, so status_ then reports a signal and the result
    // is -1.
    if (!waitUntil(std::chrono::steady_clock::now() + kGiveUp)) {
      ADD_FAILURE() << "child did not end";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // A non-blocking waitpid: 0 means still running; any other result marks the child reaped and, on
  // a normal exit, leaves its status in status_.
  bool running() {
    if (reaped_) return false;
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == 0) return true;
    reaped_ = true;
    return false;
  }

  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  // Polls every 10ms; true once the child is reaped, false if the deadline comes first.
  bool waitUntil(std::chrono::steady_clock::time_point until) {
    while (running()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_, err_;
};

// The value after prefix on the line of text that starts with it.
std::string lineValue(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return {};
}

class EnrollProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 makes the server pick a port, which it then prints in its listening line.
    coord_ = std::make_unique<Child>(
        std::vector<std::string>{COORD_EXE, "--https", "127.0.0.1:0", "--authkey", "enroll-key-1",
                                 "--network", "acme"},
        std::map<std::string, std::string>{}, dir_ / "coord.out", dir_ / "coord.err");
    auto until = std::chrono::steady_clock::now() + kGiveUp;
    // Re-reads the server's output until both the URL and the pin are there, the server exits or
    // the deadline passes.
    while (std::chrono::steady_clock::now() < until && coord_->running()) {
      std::string out = coord_->out();
      url_ = lineValue(out, "coord: listening on https://");
      for (std::istringstream in(out); std::getline(in, pinLine_);) {
        // A pin line containing "sha256//" is skipped; of the remaining pin lines, the last one
        // wins.
        if (pinLine_.starts_with("coord: certificate pin ") && pinLine_.find("sha256//") == std::string::npos) {
          pin_ = pinLine_.substr(std::string("coord: certificate pin ").size());
        }
      }
      if (!url_.empty() && !pin_.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(url_.empty()) << coord_->out() << coord_->err();
    ASSERT_FALSE(pin_.empty()) << coord_->out();
    // The scheme was part of the prefix, so lineValue left only host and port; it is added back
    // here.
    url_ = "https://" + url_;
  }

  Child enroll(const std::string& state, const std::string& pin, const std::string& name) {
    // The pin goes in through MERIVANE_SERVER_PIN, the only MERIVANE_ variable the child sees, and
    // HOME points into the temp folder.
    return Child({MERIVANE_EXE, "enroll", "--coord", url_, "--authkey", "enroll-key-1", "--state", state,
                  "--hostname", "desk"},
                 {{"MERIVANE_SERVER_PIN", pin}, {"HOME", dir_ / "home"}}, dir_ / (name + ".out"),
                 dir_ / (name + ".err"));
  }

  TempDir dir_;
  std::unique_ptr<Child> coord_;
  std::string url_, pin_, pinLine_;
};

TEST_F(EnrollProcess, PinnedServerEnrollsOnceAndKeepsTheIdentity) {
  const std::string state = dir_ / "device";
  Child first = enroll(state, pin_, "first");
  ASSERT_EQ(first.wait(), 0) << first.err();
  const std::string out = first.out();
  EXPECT_THAT(out, StartsWith("enrolled: this device is 100."));
  EXPECT_THAT(out, EndsWith(" in network acme (state in " + state + ")\n"));
  const std::string saved = readFile(state + "/state.json");
  EXPECT_THAT(saved, HasSubstr("\"machine_token\": \""));
  EXPECT_THAT(saved, HasSubstr("\"coord_url\": \"" + url_ + "\""));
  // The saved state must be readable and writable by the owner only, that is mode 0600.
  EXPECT_EQ(fs::status(state + "/state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A second run on the same state must print the same line and leave the private key and machine
  // token unchanged.
  Child second = enroll(state, pin_, "second");
  ASSERT_EQ(second.wait(), 0) << second.err();
  EXPECT_EQ(second.out(), out);
  EXPECT_EQ(lineValue(readFile(state + "/state.json"), "  \"private_key\": "),
            lineValue(saved, "  \"private_key\": "));
  EXPECT_EQ(lineValue(readFile(state + "/state.json"), "  \"machine_token\": "),
            lineValue(saved, "  \"machine_token\": "));
}

TEST_F(EnrollProcess, WrongPinIsRefused) {
  // 64 'a' characters: a pin of plausible length that differs from the one the server printed.
  const std::string other(64, 'a');
  Child c = enroll(dir_ / "device", other, "wrong");
  EXPECT_EQ(c.wait(), 1);
  EXPECT_EQ(c.out(), "");
  const std::string err = c.err();
  EXPECT_THAT(err, HasSubstr(" enroll: register: "));
  EXPECT_THAT(err, HasSubstr("the server's certificate (fingerprint " + pin_ +
                             ") is not the one this device was set up with; if the server really "
                             "changed its certificate, reinstall with the new fingerprint\n"));
  // A refused enrollment saves no state at all.
  EXPECT_FALSE(fs::exists(dir_ / "device/state.json"));
}

}  // namespace
