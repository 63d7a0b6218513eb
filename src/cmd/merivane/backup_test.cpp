// The backup command against local stand-ins for the agent's status API and
// the coordination server's snapshot list: its messages and exit codes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/state.h"
#include "backupjob/backupjob.h"
#include "cmd/merivane/backup.h"
#include "http/server.h"

namespace merivane::cmd {
namespace {

namespace fs = std::filesystem;

struct Captured {
  std::FILE* f = std::tmpfile();
  ~Captured() { std::fclose(f); }
  std::string text() {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
    return s;
  }
};

// The agent's status API and the coordination server's backup API in one.
struct Stub {
  http::Server srv;
  std::mutex mu;
  int runStatus = 200;
  std::string runAnswer = "ok";
  std::string runHeader;
  std::string snapshots = "[]";
  std::string status = "{}";
  Stub() : srv([] {
      http::ServerOptions o;
      o.log = base::Logf::discard();
      return o;
    }()) {
    srv.handle("POST", "/backup/run", [this](const http::ServerRequest& r) {
      std::lock_guard lk(mu);
      runHeader = std::string(r.header.get("X-Merivane"));
      return http::Response::text(runStatus, runAnswer);
    });
    srv.handle("GET", "/backup/snapshots", [this](const http::ServerRequest& r) {
      std::lock_guard lk(mu);
      if (r.header.get("X-Merivane") != "1") return http::Response::text(403, "forbidden");
      return http::Response::text(200, snapshots);
    });
    srv.handle("GET", "/api/v1/backup/snapshots", [this](const http::ServerRequest& r) {
      std::lock_guard lk(mu);
      if (r.header.get("Authorization") != "Bearer mt-1") return http::Response::text(401, "no");
      return http::Response::text(200, snapshots);
    });
    srv.handle("GET", "/status", [this](const http::ServerRequest&) {
      std::lock_guard lk(mu);
      return http::Response::text(200, status);
    });
    EXPECT_TRUE(srv.listen("127.0.0.1:0").has_value());
  }
  ~Stub() { srv.stop(); }
  std::string addr() { return srv.addr(); }
};

class StateDir {
 public:
  explicit StateDir(const std::string& coord) {
    char t[] = "/tmp/backupcmd-XXXXXX";
    path_ = ::mkdtemp(t);
    agent::nodeState s;
    s.privateKey = agent::privateKeyHex(agent::newPrivateKey());
    s.coordURL = coord;
    s.machineToken = "mt-1";
    s.deviceID = "dev1";
    std::ofstream(path_ + "/state.json") << agent::encodeState(s);
  }
  ~StateDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Invoke {
  Captured out, err;
  int code = 0;
  Invoke(std::vector<std::string> args, agent::FileReader read = agent::readStateFile) {
    BackupIO io;
    io.out = out.f;
    io.err = err.f;
    io.read = std::move(read);
    io.terminal = false;
    io.ctx = base::Context::background();
    code = cmdBackup(args, io);
  }
};

base::Result<std::string> noPermission(const std::string& path) {
  return base::fail(base::sysError("open " + path, EACCES));
}

TEST(BackupCommand, UsageAndFlags) {
  Invoke none({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err.text(), kBackupUsage);
  Invoke other({"prune"});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err.text(), "unknown backup command \"prune\"\n");
  Invoke flag({"list", "--nope"});
  EXPECT_EQ(flag.code, 2);
}

TEST(BackupCommand, Now) {
  Stub s;
  Invoke ok({"now", "--api", s.addr()});
  EXPECT_EQ(ok.code, 0) << ok.err.text();
  EXPECT_EQ(ok.out.text(),
            "Backing up (this can take a while the first time)...\nBackup complete. See `merivane backup list`.\n");
  EXPECT_EQ(s.runHeader, "1");
  EXPECT_EQ(ok.err.text(), "");  // no progress line off a terminal

  s.runStatus = 500;
  s.runAnswer = "upload: HTTP 507: disk full\n";
  Invoke failed({"now", "--api", s.addr()});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err.text(), "backup: upload: HTTP 507: disk full (is `merivane up` running?)\n");

  s.runStatus = 503;
  s.runAnswer = "busy";
  Invoke busy({"now", "--api", s.addr()});
  EXPECT_EQ(busy.err.text(), "backup: busy (is `merivane up` running?)\n");

  Invoke away({"now", "--api", "127.0.0.1:1"});
  EXPECT_EQ(away.code, 1);
  EXPECT_TRUE(away.err.text().starts_with("backup: ")) << away.err.text();
  EXPECT_TRUE(away.err.text().ends_with(" (is `merivane up` running?)\n")) << away.err.text();
}

TEST(BackupCommand, ListFromTheStateAndThroughTheAgent) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Stub s;
  s.snapshots = R"([{"id":"20261215T100000Z-ab12","created":"2026-12-15T10:00:00Z","files":1234,"bytes":5242880,"errors":2},)"
                R"({"id":"s1","created":"2026-12-14T09:05:00Z","files":3,"bytes":100,"errors":0}])";
  s.status = R"({"last_snapshot":"20261215T100000Z-ab12","backup_problems":[{"p":"C:\\Users\\ann\\locked.pst","e":"in use"}],)"
             R"("backup_cloud_only":4})";
  StateDir st("http://" + s.addr());
  std::string table =
      "SNAPSHOT               CREATED           FILES  SIZE    ERRORS\n"
      "20261215T100000Z-ab12  2026-12-15 10:00  1234   5.0 MB  2\n"
      "s1                     2026-12-14 09:05  3      100 B   0\n"
      "\n"
      "Not backed up last time (20261215T100000Z-ab12):\n"
      "  C:\\Users\\ann\\locked.pst\n"
      "      in use\n"
      "\n"
      "4 file(s) were skipped because they are only in the cloud (OneDrive and the like) and not downloaded to this "
      "computer.\n";
  Invoke fromState({"list", "--state", st.path(), "--api", s.addr()});
  EXPECT_EQ(fromState.code, 0) << fromState.err.text();
  EXPECT_EQ(fromState.out.text(), table);

  Invoke agentList({"list", "--state", st.path(), "--api", s.addr()}, noPermission);
  EXPECT_EQ(agentList.code, 0) << agentList.err.text();
  EXPECT_EQ(agentList.out.text(), table);

  Invoke noAgent({"list", "--state", st.path(), "--api", "127.0.0.1:1"}, noPermission);
  EXPECT_EQ(noAgent.code, 1);
  EXPECT_TRUE(noAgent.err.text().ends_with(" (is Merivane running? or run this in an administrator window)\n"))
      << noAgent.err.text();
}

TEST(BackupCommand, KeysNeedAnAdministrator) {
  Stub s;
  StateDir st("http://" + s.addr());
  for (std::string sub : {"files", "restore"}) {
    Invoke r({sub, "--state", st.path()}, noPermission);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.text(), "backup " + sub +
                                ": the backup keys of this device can only be read by an administrator: run this in an "
                                "administrator window (Windows: \"Run as administrator\"; Linux and macOS: sudo)\n");
  }
}

TEST(BackupCommand, NoSnapshotsYetAndPlainHTTP) {
  Stub s;
  StateDir st("http://" + s.addr());
  for (std::string sub : {"files", "restore"}) {
    Invoke r({sub, "--state", st.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.text(), "no snapshots yet\n");
  }
  // Nothing listens there: the refusal comes before any request.
  StateDir remote("http://10.255.255.1:9");
  for (std::string sub : {"list", "files", "restore"}) {
    Invoke r({sub, "--state", remote.path(), "--snapshot", "s1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.text(), "backup " + sub + ": " + std::string(backupjob::kInsecureMessage) + "\n");
  }
}

}  // namespace
}  // namespace merivane::cmd
