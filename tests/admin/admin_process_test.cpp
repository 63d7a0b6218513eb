// merivane admin as a process against the development coordination server
// (its own process, HTTPS with its certificate pinned, on loopback): a whole
// administrator's session with a device that merivane enroll signs in, and
// the restore of a device's snapshot on the administrator's machine, byte for
// byte, including a full disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/engine.h"
#include "backup/paths.h"
#include "base/record.h"
#include "http/client.h"
#include "proto/messages.h"
#include "tlspin/tlspin.h"

// Declared here so that Child can copy this process's environment entry by entry.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace merivane;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Upper bound on waiting for a child to end and for the server to announce its addresses.
constexpr auto kGiveUp = 60s;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A child process with its standard streams in files (standard input holds
// input). Its environment is this process's without MERIVANE_ variables,
// plus env.
class Child {
 public:
  // The .in file holds the input before the fork and becomes standard input, while .out and .err
  // are truncated and created with mode 0600. O_CLOEXEC closes the originals at execve, but the
  // dup2 copies on 0, 1 and 2 do not carry the flag and stay open. cargv and cenv point into argv
  // and envs, which stay alive across the fork.
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& dir,
        const std::string& name, const std::string& input = "")
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    fs::path in = dir / (name + ".in");
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      if (!kv.starts_with("MERIVANE_")) envs.push_back(kv);
    }
    // Every MERIVANE_ variable was dropped above, so the child sees only the MERIVANE_ values
    // passed in env, such as the pin or an admin password.
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int ofd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int efd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int nul = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    // In the child, execve returns only on failure. _exit(127) then ends it without running this
    // process's destructors, and wait() reports 127.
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
  // An unreaped child gets SIGTERM and is reaped, so resetting coord_ stops the server.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Polls every 5 ms for up to kGiveUp. On timeout it records a test failure, kills the child with
  // SIGKILL and reaps it. Returns the exit code, or -1 when the child ended by a signal.
  int wait() {
    auto until = std::chrono::steady_clock::now() + kGiveUp;
    while (running()) {
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "child did not end";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // waitpid with WNOHANG returns 0 while the child runs. Any other result, an error included,
  // marks the child reaped with its status in status_, and later calls make no further waitpid.
  bool running() {
    if (reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
    reaped_ = true;
    return false;
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

struct Ran {
  int code;
  std::string out, err;
};

class AdminProcess : public ::testing::Test {
 protected:
  // Port 0 for both HTTPS and control lets the system choose free ports. Every 20 ms it rescans
  // the server's output for three lines: the HTTPS URL, the 64-hex-digit certificate pin and the
  // control URL. It stops early when the server exits or kGiveUp passes, and fails with the
  // server's output if any of the three is missing.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mvadmin-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // The sign-in tests pipe in or pass this same password. The server's fixed authkey
    // "mvk-device-1" lets backUp register a device without an admin session.
    std::ofstream(dir_ / "admin-password") << "correct horse battery\n";
    coord_ = std::make_unique<Child>(
        std::vector<std::string>{COORD_EXE, "--https", "127.0.0.1:0", "--control", "127.0.0.1:0", "--control-token",
                                 "ctl-token", "--admin-password-file", (dir_ / "admin-password").string(),
                                 "--backup-dir", (dir_ / "store").string(), "--authkey", "mvk-device-1"},
        std::map<std::string, std::string>{}, dir_, "coord");
    auto until = std::chrono::steady_clock::now() + kGiveUp;
    std::smatch m;
    while (std::chrono::steady_clock::now() < until && coord_->running()) {
      std::string out = coord_->out();
      if (std::regex_search(out, m, std::regex(R"(listening on (https://127\.0\.0\.1:\d+))"))) url_ = m[1];
      if (std::regex_search(out, m, std::regex(R"(certificate pin ([0-9a-f]{64}))"))) pin_ = m[1];
      if (std::regex_search(out, m, std::regex(R"(control interface on (http://127\.0\.0\.1:\d+))"))) control_ = m[1];
      if (!url_.empty() && !pin_.empty() && !control_.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(url_.empty() || pin_.empty() || control_.empty()) << coord_->out() << coord_->err();
  }
  void TearDown() override {
    // The server is stopped before its folder is removed, and removal errors are ignored.
    coord_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // merivane with args, as the administrator in this test's home folder.
  Ran merivane(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             const std::string& input = "") {
    // Each run gets its own numbered files (run0, run1, …) in dir_. HOME and XDG_CONFIG_HOME point
    // into dir_, so the session lands at sessionFile(). emplace keeps any value the caller already
    // placed in env, and the pin read at startup goes in MERIVANE_SERVER_PIN.
    args.insert(args.begin(), MERIVANE_EXE);
    env.emplace("HOME", (dir_ / "home").string());
    env.emplace("XDG_CONFIG_HOME", (dir_ / "home" / "config").string());
    env.emplace("MERIVANE_SERVER_PIN", pin_);
    Child c(args, env, dir_, "run" + std::to_string(runs_++), input);
    int code = c.wait();
    return Ran{code, c.out(), c.err()};
  }
  Ran admin(std::vector<std::string> args, std::map<std::string, std::string> env = {},
            const std::string& input = "") {
    args.insert(args.begin(), "admin");
    return merivane(std::move(args), std::move(env), input);
  }

  fs::path sessionFile() const { return dir_ / "home" / "config" / "Merivane" / "admin.json"; }

  // The control interface, as the dev tools see the server.
  std::string control(const std::string& path) {
    // Plain HTTP with the token the server was started with. A failed request is recorded as a
    // test failure and gives an empty body.
    http::Client c;
    http::Request req;
    req.url = control_ + path;
    req.header.set("X-Control-Token", "ctl-token");
    auto r = c.send(req, base::Context::background());
    EXPECT_TRUE(r.has_value());
    return r ? r->body : "";
  }

  fs::path dir_;
  std::unique_ptr<Child> coord_;
  std::string url_, pin_, control_;
  int runs_ = 0;
};

// The value of a key in pretty-printed JSON ("  \"key\": \"value\"").
std::string jsonValue(const std::string& text, const std::string& key) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("\"" + key + "\": ?\"([^\"]*)\""))) return m[1];
  return "";
}

// Exit codes in this session: 2 for usage errors, 1 for failed commands, 0 for success.
TEST_F(AdminProcess, WholeSessionWithAnEnrolledDevice) {
  Ran r = admin({});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, StartsWith("merivane admin <command> [--coord URL]\n"));
  EXPECT_EQ(r.out, "");
  r = admin({"nonsense"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("unknown admin command \"nonsense\" (run `merivane admin` for help)\n"));
  r = admin({"devices", "--network", "acme"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("sign in first: merivane admin login --coord URL"));

  // A wrong password must leave no session file behind.
  r = admin({"login", "--coord", url_, "--username", "admin"}, {{"MERIVANE_ADMIN_PASSWORD", "wrong password"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("sign-in failed: wrong user name or password\n"));
  EXPECT_FALSE(fs::exists(sessionFile()));
  // The password piped in ("-"), not on the command line.
  r = admin({"login", "--coord", url_ + "/", "--username", "admin", "--password", "-"}, {},
            "correct horse battery\n");
  // The URL has a trailing slash here, yet the expired-session message further on names url_
  // without it.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "") << "no prompt when standard input is not a terminal";
  EXPECT_EQ(r.out, "Signed in as admin (server administrator). Admin commands use this session for 12 hours.\n");
  // The session file must be readable only by its owner (0600), inside a folder with mode 0700.
  EXPECT_EQ(fs::status(sessionFile()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(sessionFile().parent_path()).permissions() & fs::perms::all, fs::perms(0700));

  r = admin({"create-network", "--name", "acme", "--cidr", "100.90.0.0/16"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(jsonValue(r.out, "name"), "acme");
  // After set-approval, the enrolled laptop is listed as pending until approve runs.
  ASSERT_EQ(admin({"set-approval", "--network", "acme"}).code, 0);
  r = admin({"create-key", "--network", "acme", "--ttl-hours", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string key = jsonValue(r.out, "key");
  ASSERT_THAT(key, StartsWith("mvk-"));

  fs::path state = dir_ / "device";
  r = merivane({"enroll", "--coord", url_, "--authkey", key, "--state", state.string(), "--hostname", "laptop"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("enrolled: this device is 100.90.0.1 in network acme"));

  r = admin({"devices", "--network", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  // The ID is the first column of the row whose second column is laptop. That row follows a
  // newline because the table starts with an "ID" header line.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\n(\S+) +laptop )"))) << r.out;
  std::string id = m[1];
  EXPECT_THAT(r.out, StartsWith("ID "));
  EXPECT_THAT(r.out, HasSubstr(" pending "));

  r = admin({"approve", "--id", id});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, id + ": approve\n");
  // The ports text "22, tcp:443" must become two ranges in the network map, the first without a
  // protocol, and device:laptop must become the laptop's address.
  r = admin({"acl-allow", "--network", "acme", "--name", "ssh from the laptop", "--src", "device:laptop", "--dst",
             "*", "--ports", "22, tcp:443"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string rule = jsonValue(r.out, "id");
  ASSERT_FALSE(rule.empty()) << r.out;
  // Only after switching to rules mode is the allow rule checked in the device's network map.
  ASSERT_EQ(admin({"acl-mode", "--network", "acme", "--mode", "rules"}).code, 0);
  r = admin({"acl", "--network", "acme"});
  EXPECT_THAT(r.out, HasSubstr("\"mode\": \"rules\""));
  // The rule reaches the device's network map.
  std::string netmap = control("/control/devices/" + id + "/netmap");
  EXPECT_THAT(netmap, HasSubstr(R"("filter":{"allow":[{"srcs":["100.90.0.1"],"ports":[{"first":22,"last":22},{"proto":"tcp","first":443,"last":443}]}]})"));
  EXPECT_THAT(netmap, HasSubstr(R"("access":"active")"));

  r = admin({"devices", "--network", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr(" pending ")));
  EXPECT_THAT(r.out, HasSubstr(id + "  laptop"));
  r = admin({"audit", "--network", "acme"});
  EXPECT_THAT(r.out, HasSubstr("device.approve"));

  // Another server's session is not used for this one.
  r = admin({"list", "--coord", "https://127.0.0.1:1"});
  // Sessions are kept per server, so with another --coord the stored session is not used.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("sign in first"));
  // A token the server does not know.
  r = admin({"list", "--token", "mvo-bogus"});
  // The server refuses the unknown token, and the message names the server of the stored session.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("not signed in, or the session expired: run merivane admin login --coord " + url_ + "\n"));

  // The token is read before logout deletes the file, then used directly to show the server no
  // longer accepts it.
  std::string token = jsonValue(readFile(sessionFile()), "token");
  r = admin({"logout"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Signed out.\n");
  EXPECT_FALSE(fs::exists(sessionFile()));
  // The old token is gone at the server too.
  r = admin({"list", "--coord", url_, "--token", token});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("not signed in, or the session expired"));
}

// Backs up through a device registered straight over the HTTP API, then restores with admin
// commands.
class AdminRestore : public AdminProcess {
 protected:
  // A device of the default network backs up src; the snapshot ID.
  std::string backUp(const fs::path& src) {
    // Registration uses the authkey the server was started with. Its machine token then authorises
    // both the backup-key request and the upload through HTTPRemote.
    proto::Key nodeKey;
    nodeKey.bytes.fill(9);
    http::Client client;
    http::Request req;
    req.method = "POST";
    req.url = url_ + "/api/v1/register";
    req.header.set("Content-Type", "application/json");
    req.body = base::rec::toJSON(proto::RegisterRequest{"mvk-device-1", "laptop", "windows", nodeKey, ""});
    // The pin from the server's output is installed before this process makes its first HTTPS
    // request.
    auto pins = tlspin::Install(pin_);
    EXPECT_TRUE(pins.has_value());
    auto reg = client.send(req, base::Context::background());
    EXPECT_TRUE(reg.has_value() && reg->status == 200) << (reg ? reg->body : reg.error().message());
    auto rr = base::rec::fromJSON<proto::RegisterResponse>(reg->body);
    EXPECT_TRUE(rr.has_value());
    token_ = rr->machine_token;
    backup::HTTPRemote remote(url_, "/api/v1/backup", token_);
    struct KeyAnswer {
      base::rec::Bytes key;
      static constexpr auto fields() { return std::make_tuple(base::rec::field("key", &KeyAnswer::key)); }
    };
    http::Request kreq;
    kreq.url = url_ + "/api/v1/backup/key";
    kreq.header.set("Authorization", "Bearer " + token_);
    auto kr = client.send(kreq, base::Context::background());
    auto ka = base::rec::fromJSON<KeyAnswer>(kr->body);
    EXPECT_TRUE(ka.has_value());
    secure::Key bk;
    // The key bytes from the JSON answer are copied into the fixed-size key that DeriveKeys takes.
    std::copy(ka->key.data.begin(), ka->key.data.end(), bk.bytes.begin());
    backup::RunOptions o;
    o.Keys = backup::DeriveKeys(bk);
    o.Paths = {src.string()};
    o.DeviceID = rr->device_id;
    o.Hostname = "laptop";
    auto res = backup::Run(base::Context::background(), remote, o);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
    return res ? res->SnapshotID : "";
  }

  // Writes the file under src and records its content by relative path in files_, the expected
  // restore result.
  void put(const fs::path& src, const std::string& rel, const std::string& content) {
    fs::create_directories((src / rel).parent_path());
    std::ofstream(src / rel, std::ios::binary) << content;
    files_[rel] = content;
  }

  std::string token_;
  std::map<std::string, std::string> files_;
};

TEST_F(AdminRestore, SnapshotOfADeviceRestoredByteForByte) {
  fs::path src = dir_ / "src";
  std::mt19937 rng(5);
  // (9 << 20) + 777 = 9,437,961 bytes of seeded, repeatable noise. With the other three files the
  // total is 9,437,987 bytes, which matches the expected "9.0 MB" at 1,048,576 bytes per MB.
  std::string big((9u << 20) + 777, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  put(src, "big.bin", big);
  put(src, "docs/report.txt", "quarterly numbers\n");
  put(src, "docs/empty", "");
  // Non-ASCII folder and file names must survive backup and restore.
  put(src, "ünïcödé/名前.txt", "unicode\n");
  std::string snap = backUp(src);
  ASSERT_FALSE(snap.empty());

  auto login = admin({"login", "--coord", url_, "--username", "admin"},
                     {{"MERIVANE_ADMIN_PASSWORD", "correct horse battery"}});
  ASSERT_EQ(login.code, 0) << login.err;
  Ran r = admin({"backups", "--network", "default"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(snap + "  "));
  EXPECT_THAT(r.out, HasSubstr("  laptop  "));
  EXPECT_THAT(r.out, HasSubstr("  9.0 MB\n"));

  fs::path target = dir_ / "restored";
  r = admin({"restore", "--network", "default", "--snapshot", snap, "--target", target.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Restored 4 file(s) (9.0 MB) into " + target.string() + "\n");
  // With standard error not a terminal, no carriage-return progress line may appear.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("\r"))) << "no progress line without a terminal";
  for (const auto& [rel, content] : files_) {
    // RestorePath gives where a file backed up from that source path lands under target.
    auto dest = backup::RestorePath(target.string(), (src / rel).string());
    ASSERT_TRUE(dest.has_value());
    EXPECT_EQ(readFile(*dest), content) << rel;
  }
  size_t count = 0;
  // Counting regular files proves the restore wrote nothing beyond the expected four.
  for (const auto& e : fs::recursive_directory_iterator(target)) count += e.is_regular_file();
  EXPECT_EQ(count, files_.size());

  // The same folder again: refused, and what is there stays.
  r = admin({"restore", "--network", "default", "--snapshot", snap, "--target", target.string()});
  // Restoring into a folder that already holds files is refused, and the files stay as they were.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr(target.string() + " is not empty: restore into a new or empty folder (--target)"));
  EXPECT_EQ(readFile(*backup::RestorePath(target.string(), (src / "docs/report.txt").string())), "quarterly numbers\n");

  // A snapshot this network does not have.
  r = admin({"restore", "--network", "default", "--snapshot", "nope", "--target", (dir_ / "other").string()});
  // An unknown snapshot fails with the server's 404 and must not create the target folder.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("HTTP 404: no snapshot \"nope\""));
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

TEST_F(AdminRestore, FullDiskLeavesNothingBehind) {
  // Mounting a tmpfs needs root, so without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a small file system of its own";
  fs::path src = dir_ / "src";
  std::mt19937 rng(6);
  // Two random files of 3 MiB and 3 MiB plus one byte: the first fits in 4 MiB, and the second
  // cannot fit beside it.
  std::string big(3u << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  put(src, "a.bin", big);
  put(src, "b.bin", big + "b");
  std::string snap = backUp(src);
  ASSERT_FALSE(snap.empty());
  auto login = admin({"login", "--coord", url_, "--username", "admin"},
                     {{"MERIVANE_ADMIN_PASSWORD", "correct horse battery"}});
  ASSERT_EQ(login.code, 0) << login.err;

  // A 4 MiB file system, in a mount namespace of the command's own: the
  // first file fits, the second does not.
  fs::path mnt = dir_ / "small";
  fs::create_directories(mnt);
  // sh -c receives the mount point twice. $0 stays for the final listing, while $1 is mounted and
  // shifted away so that "$@" is the merivane command. Exit 77 marks a failed mount; otherwise the
  // script keeps the command's exit code and prints what is left.
  std::string script = "mount -t tmpfs -o size=4m tmpfs \"$1\" || exit 77; shift; \"$@\"; rc=$?; "
                       "echo \"left: $(ls -A \"$0\")\"; exit $rc";
  // unshare with private propagation keeps the tmpfs in the command's own mount namespace, so it
  // exists only for that command.
  std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                   script, mnt.string(), mnt.string(), MERIVANE_EXE, "admin", "restore",
                                   "--network", "default", "--snapshot", snap, "--target",
                                   (mnt / "restored").string()};
  // This child is started without merivane(), so the home folders and the pin are set here by
  // hand.
  std::map<std::string, std::string> env = {{"HOME", (dir_ / "home").string()},
                                            {"XDG_CONFIG_HOME", (dir_ / "home" / "config").string()},
                                            {"MERIVANE_SERVER_PIN", pin_}};
  Child c(args, env, dir_, "fulldisk");
  int code = c.wait();
  if (code == 77) GTEST_SKIP() << "cannot mount a tmpfs here: " << c.err();
  EXPECT_EQ(code, 1) << c.out() << c.err();
  EXPECT_THAT(c.err(), HasSubstr("No space left on device"));
  // Besides the disk-full error, the command must say it left nothing behind, and the listing must
  // show an empty mount point.
  EXPECT_THAT(c.err(), HasSubstr("nothing was left in " + (mnt / "restored").string()));
  EXPECT_THAT(c.out(), HasSubstr("left: \n")) << "the small file system is empty again";
}

}  // namespace
