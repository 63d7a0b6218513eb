/*
 * Tests systemWazuh against a per-test temporary folder and a RecordingRunner, whose snapshot
 * lists the commands issued and whose respond hook decides their results, so both the Windows and
 * the Linux layouts can be checked on one machine. The fixture makes fresh "agent" and "tmp"
 * folders and points the options at them. Tests cover the command lines of install, restart and
 * stop, which command failures become errors, the agent's files and their replacement through a
 * temporary file, the layout and package-key tables, and downloads from a local HTTPS server whose
 * self-signed certificate is pinned in the client's TLS context.
 */
#include "wazuh/system.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/server.h"
#include "platform/recording_runner.h"

namespace merivane::wazuh {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using platform::RecordingRunner;

// Each test gets its own folder under the system's temporary directory, removed in TearDown, so
// files left by one test never reach another.
class SystemWazuhTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a mutable
    // std::string whose data() is passed; the pointer it returns names the created folder.
    std::string tmpl = (fs::temp_directory_path() / "mvwz-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "agent");
    fs::create_directories(dir_ / "tmp");
    runner_ = std::make_shared<RecordingRunner>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Keeps every file and command inside the fixture: os picks the layout (Windows unless given),
  // dir and tempDir point at the fresh folders, and the shared runner lets commands() see what
  // systemWazuh issued.
  systemWazuhOptions opts(std::string os = "windows") {
    systemWazuhOptions o;
    o.os = std::move(os);
    o.dir = (dir_ / "agent").string();
    o.tempDir = (dir_ / "tmp").string();
    o.runner = runner_;
    return o;
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Flattens each recorded command into the program followed by its arguments, so a whole sequence
  // compares with one EXPECT_EQ.
  std::vector<Args> commands() {
    std::vector<Args> out;
    for (const auto& c : runner_->snapshot()) {
      Args a{c.program};
      a.insert(a.end(), c.args.begin(), c.args.end());
      out.push_back(a);
    }
    return out;
  }

  fs::path dir_;
  std::shared_ptr<RecordingRunner> runner_;
};

// Install issues only the msiexec line; Restart sets the service to start automatically, then
// stops and starts it; Stop stops it and then disables it. The expected list is that exact order.
TEST_F(SystemWazuhTest, InstallRestartStopCommandLines) {
  systemWazuh w(opts());
  Package p{"https://x/a.msi", "00", "msi"};
  ASSERT_TRUE(w.Install(base::Context::background(), "C:\\Temp\\merivane-wazuh-1.msi", p));
  ASSERT_TRUE(w.Restart());
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(commands(), (std::vector<Args>{
                            {"msiexec.exe", "/i", "C:\\Temp\\merivane-wazuh-1.msi", "/qn", "/norestart"},
                            {"sc.exe", "config", "WazuhSvc", "start=", "auto"},
                            {"net.exe", "stop", "WazuhSvc"},
                            {"net.exe", "start", "WazuhSvc"},
                            {"net.exe", "stop", "WazuhSvc"},
                            {"sc.exe", "config", "WazuhSvc", "start=", "disabled"},
                        }));
}

// Each case makes one command fail with exit status 1603 and the given output, then compares the
// exact error message with want; an empty want means the operation must still succeed, which shows
// which failures are ignored.
TEST_F(SystemWazuhTest, FailuresThatCount) {
  systemWazuh w(opts());
  struct Case {
    const char* name;
    std::function<base::Status()> op;
    std::string failing;  // program + first argument that fails
    std::string output;
    std::string want;  // "": success
  };
  const Case cases[] = {
      {"install", [&] { return w.Install(base::Context::background(), "f.msi", {}); }, "msiexec.exe /i",
       "Fatal error during installation.\r\n", "msiexec.exe: exit status 1603"},
      {"start with output", [&] { return w.Restart(); }, "net.exe start",
       "System error 5 has occurred.\r\n\r\nAccess is denied.\r\n\r\n", "net.exe: Access is denied."},
      {"start without output", [&] { return w.Restart(); }, "net.exe start", "", "exit status 1603"},
      {"stop and auto-start failures ignored", [&] { return w.Restart(); }, "net.exe stop", "not started", ""},
      {"config auto ignored", [&] { return w.Restart(); }, "sc.exe config", "denied", ""},
      {"disable", [&] { return w.Stop(); }, "sc.exe config", "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist.\n",
       "sc.exe: The specified service does not exist."},
      {"stop ignored", [&] { return w.Stop(); }, "net.exe stop", "not started", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook captures the current case by reference and is replaced on each pass, so every case
    // has only its own command failing.
    runner_->respond = [&](const platform::Command& cmd) {
      if (cmd.program + " " + cmd.args.at(0) == c.failing) return RecordingRunner::failure(1603, c.output);
      return RecordingRunner::success();
    };
    auto st = c.op();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// In the Windows layout all three files lie directly in the agent folder. With no files, Installed
// is false, the state is empty and ReadConf fails; the state file's comment line is skipped and
// the quotes around the status are dropped.
TEST_F(SystemWazuhTest, FilesOfTheAgent) {
  systemWazuh w(opts());
  EXPECT_FALSE(w.Installed());
  EXPECT_EQ(w.AgentState(), "");
  EXPECT_FALSE(w.ReadConf());
  std::ofstream(dir_ / "agent" / "ossec.conf") << "<ossec_config/>";
  std::ofstream(dir_ / "agent" / "wazuh-agent.state") << "# comment\nstatus='disconnected'\n";
  EXPECT_TRUE(w.Installed());
  EXPECT_EQ(w.AgentState(), "disconnected");
  EXPECT_EQ(*w.ReadConf(), "<ossec_config/>");

  // A leftover temporary file from an interrupted write is replaced.
  std::ofstream(dir_ / "agent" / "client.keys.merivane-new") << "stale";
  // WriteConf writes the key line through the same temporary name as the stale file, so the
  // leftover is overwritten rather than making the write fail.
  ASSERT_TRUE(w.WriteConf("<ossec_config>new</ossec_config>", "001 pc any key\n"));
  EXPECT_EQ(read(dir_ / "agent" / "ossec.conf"), "<ossec_config>new</ossec_config>");
  EXPECT_EQ(read(dir_ / "agent" / "client.keys"), "001 pc any key\n");
  for (const char* f : {"ossec.conf", "client.keys"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir_ / "agent" / f).c_str(), &st), 0);
    // Only the permission bits are compared; both files must come out as 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << f;
  }
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "agent")) ++files;
  // Three entries prove the leftover client.keys.merivane-new went away in the rename and no other
  // temporary file remains.
  EXPECT_EQ(files, 3u);  // ossec.conf, client.keys, wazuh-agent.state

  // A rename that fails (a folder in the way) leaves no temporary file.
  fs::create_directories(dir_ / "agent" / "blocked" / "inside");
  // A directory in the target's place makes the rename fail, since a file cannot replace a
  // directory; the check is that writeReplace deletes its temporary file on that path.
  EXPECT_FALSE(writeReplace((dir_ / "agent" / "blocked").string(), "x", 0640));
  EXPECT_FALSE(fs::exists(dir_ / "agent" / "blocked.merivane-new"));
}

// Checks both layout tables, the package-key rules, and that every key packageKey can give has a
// row in PackageFor's table.
TEST(AgentLayout, DefaultsPerSystem) {
  EXPECT_EQ(layoutFor("windows"), (agentLayout{"C:\\Program Files (x86)\\ossec-agent", "ossec.conf", "client.keys",
                                               "wazuh-agent.state", "WazuhSvc", true}));
  EXPECT_EQ(layoutFor("linux"), (agentLayout{"/var/ossec", "etc/ossec.conf", "etc/client.keys",
                                             "var/run/wazuh-agentd.state", "wazuh-agent", false}));
  EXPECT_EQ(layoutFor("darwin"), std::nullopt);

  struct Case {
    const char *os, *arch;
    bool dpkg, rpm;
    std::string want;
  };
  // dpkg wins when both tools exist; Linux with neither tool, an unknown architecture, or darwin
  // gives an empty key, even though the package table has darwin rows.
  const Case cases[] = {
      {"windows", "amd64", false, false, "windows/amd64"}, {"linux", "amd64", true, false, "linux/amd64/deb"},
      {"linux", "amd64", true, true, "linux/amd64/deb"},   {"linux", "arm64", false, true, "linux/arm64/rpm"},
      {"linux", "amd64", false, false, ""},                {"linux", "riscv64", true, false, ""},
      {"darwin", "arm64", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + "/" + c.arch);
    std::string key = packageKey(c.os, c.arch, c.dpkg, c.rpm);
    EXPECT_EQ(key, c.want);
    // Keeps the key rules and the package table from drifting apart: a key without a table row
    // would leave the machine with nothing to install.
    if (!key.empty()) {
      EXPECT_TRUE(PackageFor(key)) << "no table entry for " << key;
    }
  }

  // This (Linux) build looks for the agent under /var/ossec, not at a
  // Windows path.
  EXPECT_EQ(thisOS(), "linux");
  // Default options leave os and dir empty, so the layout follows thisOS(); only the runner is
  // set.
  systemWazuhOptions o;
  o.runner = std::make_shared<RecordingRunner>();
  systemWazuh w(o);
  EXPECT_EQ(w.path("etc/ossec.conf"), "/var/ossec/etc/ossec.conf");
  // The key depends on this machine's architecture and on which package tools it has, so only its
  // form is checked.
  EXPECT_TRUE(thisPackageKey().empty() || thisPackageKey().starts_with("linux/"));
}

// The Linux layout keeps files under etc and var/run. Install picks dpkg or rpm by the package's
// Kind, and refuses "msi" without issuing any command, as the command list shows.
TEST_F(SystemWazuhTest, LinuxFilesAndCommands) {
  systemWazuh w(opts("linux"));
  fs::create_directories(dir_ / "agent" / "etc");
  fs::create_directories(dir_ / "agent" / "var" / "run");
  EXPECT_FALSE(w.Installed());
  std::ofstream(dir_ / "agent" / "etc" / "ossec.conf") << "<ossec_config/>";
  std::ofstream(dir_ / "agent" / "var" / "run" / "wazuh-agentd.state") << "status='connected'\n";
  EXPECT_TRUE(w.Installed());
  EXPECT_EQ(w.AgentState(), "connected");
  EXPECT_EQ(*w.ReadConf(), "<ossec_config/>");
  ASSERT_TRUE(w.WriteConf("<ossec_config>new</ossec_config>", "001 pc any key\n"));
  EXPECT_EQ(read(dir_ / "agent" / "etc" / "ossec.conf"), "<ossec_config>new</ossec_config>");
  EXPECT_EQ(read(dir_ / "agent" / "etc" / "client.keys"), "001 pc any key\n");

  auto ctx = base::Context::background();
  ASSERT_TRUE(w.Install(ctx, "/tmp/merivane-wazuh-1.deb", {"https://x/a.deb", "00", "deb"}));
  ASSERT_TRUE(w.Install(ctx, "/tmp/merivane-wazuh-2.rpm", {"https://x/a.rpm", "00", "rpm"}));
  auto msi = w.Install(ctx, "/tmp/merivane-wazuh-3.msi", {"https://x/a.msi", "00", "msi"});
  ASSERT_FALSE(msi);
  EXPECT_EQ(msi.error().message(), "\"msi\" packages cannot be installed on this system");
  ASSERT_TRUE(w.Restart());
  ASSERT_TRUE(w.Stop());
  EXPECT_EQ(commands(), (std::vector<Args>{
                            {"dpkg", "-i", "/tmp/merivane-wazuh-1.deb"},
                            {"rpm", "-i", "/tmp/merivane-wazuh-2.rpm"},
                            {"systemctl", "enable", "wazuh-agent"},
                            {"systemctl", "restart", "wazuh-agent"},
                            {"systemctl", "stop", "wazuh-agent"},
                            {"systemctl", "disable", "wazuh-agent"},
                        }));

  // Only the restart fails; the enable before it still succeeds, so the error comes from systemctl
  // restart with its trailing newline trimmed.
  runner_->respond = [](const platform::Command& c) {
    if (c.args.at(0) == "restart") return RecordingRunner::failure(5, "Unit wazuh-agent.service not found.\n");
    return RecordingRunner::success();
  };
  auto st = w.Restart();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "systemctl: Unit wazuh-agent.service not found.");
}

// chown to uid and gid 1 needs root, hence the skip; writeReplace must carry that owner and group
// over to the new file.
TEST_F(SystemWazuhTest, ReplacedFilesKeepTheirOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  fs::path f = dir_ / "agent" / "client.keys";
  std::ofstream(f) << "old\n";
  ASSERT_EQ(::chown(f.c_str(), 1, 1), 0);
  ASSERT_TRUE(writeReplace(f.string(), "new\n", 0640));
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(read(f), "new\n");
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 1u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// One self-signed certificate serves the whole suite; each test gets a fresh server on a free port
// with a 100000-byte package route and a route that answers only after 1.5 seconds.
class DownloadTest : public SystemWazuhTest {
 protected:
  static void SetUpTestSuite() {
    auto c = tlspin::makeSelfSigned({"localhost", "127.0.0.1", "::1"});
    ASSERT_TRUE(c);
    // The certificate is copied to the heap so it outlives SetUpTestSuite and is freed in
    // TearDownTestSuite; if creating it fails, the ASSERT returns early and cert stays null.
    cert = new tlspin::SelfSigned(*c);
  }
  static void TearDownTestSuite() {
    delete cert;
    cert = nullptr;
  }
  void SetUp() override {
    SystemWazuhTest::SetUp();
    http::ServerOptions so;
    so.certPem = cert->certPem;
    so.keyPem = cert->keyPem;
    server_ = std::make_unique<http::Server>(so);
    server_->handle("GET", "/4.x/windows/agent.msi",
                    [](const http::ServerRequest&) { return http::Response::text(200, std::string(100000, 'm')); });
    server_->handle("GET", "/slow.msi", [](const http::ServerRequest&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return http::Response::text(200, "late");
    });
    // Port 0 lets the system choose a free port; addr() then gives the real address used in URLs.
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
  }
  void TearDown() override {
    server_->stop();
    SystemWazuhTest::TearDown();
  }
  systemWazuhOptions opts() {
    auto o = SystemWazuhTest::opts();
    // The client context is built from the certificate's hex pins, so the self-signed server is
    // accepted; the "unchecked certificate" case shows a context without them fails.
    o.tls = tlspin::makeClientContext(cert->pins.hex);
    return o;
  }
  // Packages point at the local server; the checksum field stays empty and only the fetched bytes
  // are inspected.
  Package pkg(const std::string& path) { return Package{"https://" + server_->addr() + path, "", "msi"}; }
  size_t tempFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "tmp")) ++n;
    return n;
  }

  static inline tlspin::SelfSigned* cert = nullptr;
  std::unique_ptr<http::Server> server_;
};

// Each download gets a new file in tempDir named "merivane-wazuh-..." with the package kind as its
// extension, so two downloads of the same URL never share a path.
TEST_F(DownloadTest, IntoANewTemporaryFile) {
  systemWazuh w(opts());
  auto f = w.Download(base::Context::background(), pkg("/4.x/windows/agent.msi"));
  ASSERT_TRUE(f) << f.error().message();
  fs::path p = *f;
  EXPECT_EQ(p.parent_path(), dir_ / "tmp");
  EXPECT_TRUE(p.filename().string().starts_with("merivane-wazuh-"));
  EXPECT_EQ(p.extension(), ".msi");
  EXPECT_EQ(read(p), std::string(100000, 'm'));
  auto g = w.Download(base::Context::background(), pkg("/4.x/windows/agent.msi"));
  ASSERT_TRUE(g);
  EXPECT_NE(*g, *f);
}

// Every refusal must start with "download: " and leave tempDir empty: a 404, a 100000-byte body
// against a 99999-byte cap, a plain http URL, a context with no pins, and a 300 ms timeout against
// a 1.5 s reply.
TEST_F(DownloadTest, RefusedDownloadsLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void(systemWazuhOptions&)> tweak;
    std::string url;
    std::string err;  // a part of the message, which begins with "download: "
  };
  const std::string base = "https://" + server_->addr();
  const Case cases[] = {
      {"not found", {}, base + "/missing.msi", "download: 404 Not Found"},
      {"larger than the cap", [](systemWazuhOptions& o) { o.maxDownloadBytes = 99999; },
       base + "/4.x/windows/agent.msi", "larger than 99999 bytes"},
      {"plain HTTP", {}, "http://" + server_->addr() + "/4.x/windows/agent.msi", "is not an HTTPS address"},
      {"unchecked certificate", [](systemWazuhOptions& o) { o.tls = tlspin::makeClientContext(); },
       base + "/4.x/windows/agent.msi", "certificate"},
      {"too slow", [](systemWazuhOptions& o) { o.downloadTimeout = std::chrono::milliseconds(300); },
       base + "/slow.msi", "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = opts();
    // An empty std::function means the case uses the fixture's options unchanged.
    if (c.tweak) c.tweak(o);
    systemWazuh w(o);
    auto f = w.Download(base::Context::background(), Package{c.url, "", "msi"});
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().message().starts_with("download: ")) << f.error().message();
    EXPECT_THAT(f.error().message(), ::testing::HasSubstr(c.err));
    EXPECT_EQ(tempFiles(), 0u);
  }
}

}  // namespace
}  // namespace merivane::wazuh
