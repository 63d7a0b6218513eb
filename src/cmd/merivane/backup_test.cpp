// The backup command against local stand-ins for the agent's status API and
// the coordination server's snapshot list: its messages and exit codes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/state.h"
#include "backupjob/backupjob.h"
#include "cmd/merivane/backup.h"
#include "http/server.h"

namespace merivane::cmd {
namespace {

namespace fs = std::filesystem;

// Collects what the command writes to one of its streams in an unnamed temporary file, closed when
// the object goes. text() flushes, rewinds and reads everything written so far, so it is called
// only after the command has returned.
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
  // One local server answers both sides: the /backup/... and /status paths as the agent's status
  // API, /api/v1/backup/snapshots as the coordination server. The fields below set its answers,
  // and the handlers read them under mu.
  http::Server srv;
  std::mutex mu;
  // Status and body that POST /backup/run answers with; runHeader records the X-Merivane header
  // the command sent with it.
  int runStatus = 200;
  std::string runAnswer = "ok";
  std::string runHeader;
  // JSON returned by both snapshot lists and by /status; "[]" means no snapshots and "{}" no
  // status fields.
  std::string snapshots = "[]";
  std::string status = "{}";
  // The run waits until the command asked for progress (terminal tests).
  bool holdRun = false;
  // Set by the first progress poll. With holdRun on, the run only answers after this is true (or
  // after 20 seconds), so the terminal test always sees at least one drawn line.
  bool progressAsked = false;
  std::condition_variable cv;
  // The server's own log is discarded, so the test output shows only the command's failures.
  Stub() : srv([] {
      http::ServerOptions o;
      o.log = base::Logf::discard();
      return o;
    }()) {
    srv.handle("GET", "/backup/progress", [this](const http::ServerRequest& r) {
      std::lock_guard lk(mu);
      // The agent's endpoints refuse requests without X-Merivane: 1, so the progress and list
      // tests also check that the command sends it.
      if (r.header.get("X-Merivane") != "1") return http::Response::text(403, "forbidden");
      progressAsked = true;
      cv.notify_all();
      // Fixed progress of 3 files and 1048576 bytes, which the terminal test expects as "3
      // file(s), 1.0 MB".
      return http::Response::text(200, R"({"running":true,"started":"2026-12-15T10:00:00Z","files":3,"bytes":1048576})");
    });
    srv.handle("POST", "/backup/run", [this](const http::ServerRequest& r) {
      std::unique_lock lk(mu);
      if (holdRun) cv.wait_for(lk, std::chrono::seconds(20), [&] { return progressAsked; });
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
      // Only the machine token that StateDir writes is accepted; any other token gets 401.
      if (r.header.get("Authorization") != "Bearer mt-1") return http::Response::text(401, "no");
      return http::Response::text(200, snapshots);
    });
    srv.handle("GET", "/status", [this](const http::ServerRequest&) {
      std::lock_guard lk(mu);
      return http::Response::text(200, status);
    });
    // Port 0 lets the system pick a free port; addr() then gives the real address.
    EXPECT_TRUE(srv.listen("127.0.0.1:0").has_value());
  }
  ~Stub() { srv.stop(); }
  std::string addr() { return srv.addr(); }
};

class StateDir {
 public:
  explicit StateDir(const std::string& coord) {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char t[] = "/tmp/backupcmd-XXXXXX";
    path_ = ::mkdtemp(t);
    // A state with a fresh private key, the coordination URL under test, the token the server
    // accepts and a device ID, written as state.json in the new directory.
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
  // terminal defaults to false, so no progress line is drawn unless a test asks for one. The
  // background context means no interrupt-cancelled context is set up for the test process.
  Invoke(std::vector<std::string> args, agent::FileReader read = agent::readStateFile, bool terminal = false) {
    BackupIO io;
    io.out = out.f;
    io.err = err.f;
    io.read = std::move(read);
    io.terminal = terminal;
    io.ctx = base::Context::background();
    code = cmdBackup(args, io);
  }
};

// Fails the way opening a file without permission does, to drive the paths the command takes when
// the state file cannot be read.
base::Result<std::string> noPermission(const std::string& path) {
  return base::fail(base::sysError("open " + path, EACCES));
}

// No subcommand, an unknown one and an unknown flag all exit 2; the first two print the usage text
// on the error stream.
TEST(BackupCommand, UsageAndFlags) {
  Invoke none({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err.text(), kBackupUsage);
  Invoke other({"prune"});
  EXPECT_EQ(other.code, 2);
  EXPECT_EQ(other.err.text(), "unknown backup command \"prune\"\n" + std::string(kBackupUsage));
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

  // A failing run reports the agent's answer with its trailing newline dropped, then the hint to
  // start the agent, and exits 1.
  s.runStatus = 500;
  s.runAnswer = "upload: HTTP 507: disk full\n";
  Invoke failed({"now", "--api", s.addr()});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err.text(), "backup: upload: HTTP 507: disk full (is `merivane up` running?)\n");

  s.runStatus = 503;
  s.runAnswer = "busy";
  Invoke busy({"now", "--api", s.addr()});
  EXPECT_EQ(busy.err.text(), "backup: busy (is `merivane up` running?)\n");

  // Nothing listens on port 1, so the request itself fails. Only the prefix and the hint are
  // fixed; the system's error text between them varies.
  Invoke away({"now", "--api", "127.0.0.1:1"});
  EXPECT_EQ(away.code, 1);
  EXPECT_TRUE(away.err.text().starts_with("backup: ")) << away.err.text();
  EXPECT_TRUE(away.err.text().ends_with(" (is `merivane up` running?)\n")) << away.err.text();
}

TEST(BackupCommand, NowShowsTheAgentsProgressOnATerminal) {
  Stub s;
  s.holdRun = true;
  // holdRun makes the run wait for a progress poll, so at least one line is drawn before the
  // command finishes.
  Invoke ok({"now", "--api", s.addr()}, agent::readStateFile, true);
  EXPECT_EQ(ok.code, 0) << ok.err.text();
  std::string err = ok.err.text();
  // Drawn in place, then wiped; the rate depends on timing and is not checked.
  EXPECT_TRUE(err.starts_with("\rbacking up: 3 file(s), 1.0 MB")) << err;
  // A newline would mean a line had been ended rather than only redrawn with "\r".
  EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  size_t last = err.rfind('\r');
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(last, err.size() - 1) << "the line is wiped at the end";
  EXPECT_EQ(ok.out.text(),
            "Backing up (this can take a while the first time)...\nBackup complete. See `merivane backup list`.\n");
}

TEST(BackupProgress, Texts) {
  using namespace std::chrono_literals;
  struct Case {
    std::string got, want;
  };
  // Rates: 3 GB in 10 s is 3072 MB / 10 = 307.2 MB/s; 1000 B in 2 s is 500 B/s; 4 MB in 2 s is 2.0
  // MB/s. The 100 ms and 0 s cases show no rate because less than half a second has passed. A
  // nullopt file count means the agent has reported nothing yet.
  const Case cases[] = {
      {backupProgressText(std::nullopt, 0, 3s), "backing up: starting"},
      {backupProgressText(0, 0, 100ms), "backing up: 0 file(s), 0 B"},
      {backupProgressText(1234, int64_t{3} << 30, 10s), "backing up: 1234 file(s), 3.0 GB, 307.2 MB/s"},
      {backupProgressText(7, 1000, 2s), "backing up: 7 file(s), 1000 B, 500 B/s"},
      {restoreProgressText(0, 10, 0, 9 << 20, 0s), "restoring: file 0 of 10, 0 B of 9.0 MB"},
      {restoreProgressText(3, 10, 4 << 20, 9 << 20, 2s), "restoring: file 3 of 10, 4.0 MB of 9.0 MB, 2.0 MB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(BackupProgress, OneLineInPlaceAndNothingOffATerminal) {
  Captured on, off;
  {
    ProgressLine l(on.f, true);
    l.show("backing up: 10 file(s)", true);
    l.show("short", true);
    ProgressLine quiet(off.f, false);
    quiet.show("backing up: 10 file(s)", true);
    quiet.clear();
  }  // wiped when it goes
  // The 22-character first line is followed by "short" and 17 spaces that cover its remaining
  // characters. The destructor then writes "\r", 5 spaces and "\r" to wipe the 5-character line.
  EXPECT_EQ(on.text(), "\rbacking up: 10 file(s)\rshort" + std::string(17, ' ') + "\r     \r");
  EXPECT_EQ(off.text(), "");
}

// UTC makes the creation times appear in the table as they are written in the JSON.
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
  // The state is readable, so the list comes from the coordination server using the state's token.
  Invoke fromState({"list", "--state", st.path(), "--api", s.addr()});
  EXPECT_EQ(fromState.code, 0) << fromState.err.text();
  EXPECT_EQ(fromState.out.text(), table);

  // The same table when the state cannot be read, now built from the agent's /backup/snapshots and
  // /status.
  Invoke agentList({"list", "--state", st.path(), "--api", s.addr()}, noPermission);
  EXPECT_EQ(agentList.code, 0) << agentList.err.text();
  EXPECT_EQ(agentList.out.text(), table);

  // With neither the state nor the agent reachable, the command fails with the hint to start it or
  // to use an administrator window.
  Invoke noAgent({"list", "--state", st.path(), "--api", "127.0.0.1:1"}, noPermission);
  EXPECT_EQ(noAgent.code, 1);
  EXPECT_TRUE(noAgent.err.text().ends_with(" (is Merivane running? or run this in an administrator window)\n"))
      << noAgent.err.text();
}

TEST(BackupCommand, KeysNeedAnAdministrator) {
  Stub s;
  StateDir st("http://" + s.addr());
  // files and restore need the device's backup keys from the state, so an unreadable state fails
  // with the administrator hint instead of asking the agent.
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
  // The state points at the server, whose snapshot list is "[]", so neither command finds a
  // snapshot to use.
  for (std::string sub : {"files", "restore"}) {
    Invoke r({sub, "--state", st.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.text(), "no snapshots yet\n");
  }
  // Nothing listens there: the refusal comes before any request.
  StateDir remote("http://10.255.255.1:9");
  // Unlike the loopback server above, this plain-http address is refused for every subcommand
  // before any request is made, even with --snapshot given.
  for (std::string sub : {"list", "files", "restore"}) {
    Invoke r({sub, "--state", remote.path(), "--snapshot", "s1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.text(), "backup " + sub + ": " + std::string(backupjob::kInsecureMessage) + "\n");
  }
}

}  // namespace
}  // namespace merivane::cmd
