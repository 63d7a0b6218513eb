// The files and drive commands against a stand-in for the server's files
// API and the agent's drive listing, and with a recording command runner:
// each sub-command's messages, requests, exit codes and command lines.
#include "cmd/merivane/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "drives/files.h"
#include "http/server.h"
#include "platform/recording_runner.h"

namespace merivane::cmd {
namespace {

namespace fs = std::filesystem;

// Collects a stream's output in a temporary file. text rewinds and reads everything written so
// far, and the file is closed when the capture is destroyed.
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

// The files API: answers by method and target; records the last request.
struct Stub {
  // The server is built with logging discarded, so test output holds only test messages.
  http::Server srv{[] {
    http::ServerOptions o;
    o.log = base::Logf::discard();
    return o;
  }()};
  std::mutex mu;
  std::map<std::string, http::Response> answers;  // "METHOD target"
  std::string lastTarget, lastMethod, lastAuth, lastBody;
  int64_t lastLength = -1;
  Stub() {
    // Reads the whole body before taking the lock, then records the request. It answers with the
    // canned response for "METHOD target", or a 404 with a JSON error when none was set.
    srv.handleStreaming("", "/", [this](const http::ServerRequest& r) {
      std::string body;
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        auto n = r.bodyReader(buf);
        if (!n || *n == 0) break;
        body.append(buf.begin(), buf.begin() + *n);
      }
      std::lock_guard lk(mu);
      lastTarget = r.target;
      lastMethod = r.method;
      lastAuth = r.header.get("Authorization");
      lastBody = body;
      // lastLength stays -1 when the request carries no Content-Length header.
      lastLength = r.header.has("Content-Length") ? std::stoll(r.header.get("Content-Length")) : -1;
      auto it = answers.find(r.method + " " + r.target);
      if (it == answers.end()) return http::Response::text(404, "{\"error\":\"no such thing\"}");
      return it->second;
    });
    // Port 0 lets the system pick a free port; url reads the chosen one back through addr.
    EXPECT_TRUE(srv.listen("127.0.0.1:0"));
  }
  std::string url() { return "http://" + srv.addr(); }
  void answer(const std::string& key, int status, std::string body) {
    std::lock_guard lk(mu);
    answers[key] = http::Response::text(status, std::move(body));
  }
};

class FilesCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name holds the process id and test name so runs and tests don't collide. It is
    // removed first in case an earlier run left it behind.
    dir = fs::temp_directory_path() / fs::path("files-cmd-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    env["MERIVANE_FILES_TOKEN"] = "ft-1";
    // The trailing slash checks trimSlash: the canned targets carry no doubled slash, so an
    // untrimmed address would miss every answer.
    env["MERIVANE_COORD"] = stub.url() + "/";
  }
  void TearDown() override {
    // GetAndPut and DownloadCutShort change into dir, so the working directory moves away before
    // dir is removed.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir);
  }

  // Each call makes fresh captures, so out->text and err->text show only the latest command's
  // output.
  int run(std::vector<std::string> args) {
    out = std::make_unique<Captured>();
    err = std::make_unique<Captured>();
    FilesIO io;
    io.out = out->f;
    io.err = err->f;
    // A missing key reads as "", the same as an unset variable.
    io.env = [this](const std::string& k) { return env.count(k) ? env[k] : ""; };
    io.stateDir = (dir / "state").string();
    io.terminal = false;
    io.ctx = base::Context::background();
    // Stands in for the browser sign-in. It records the address and request and always succeeds
    // with a fixed user and token ft-9.
    io.orgLogin = [this](const base::Context&, const std::string& coord, const proto::LoginStartRequest& req)
        -> base::Result<proto::LoginPollResponse> {
      loginCoord = coord;
      loginReq = req;
      proto::LoginPollResponse r;
      r.status = "done";
      r.user = "ann@example.com";
      r.api_token = "ft-9";
      return r;
    };
    // runner is a member so DriveMountAndUnmountCommandLines can replace it before each call.
    io.runner = runner;
    // The first word picks the command and is removed, since both commands take the arguments
    // after their own name.
    bool drive = args.front() == "drive";
    args.erase(args.begin());
    return drive ? cmdDrive(args, io) : cmdFiles(args, io);
  }

  Stub stub;
  fs::path dir;
  std::map<std::string, std::string> env;
  std::unique_ptr<Captured> out, err;
  std::string loginCoord;
  proto::LoginStartRequest loginReq;
  std::shared_ptr<platform::RecordingRunner> runner = std::make_shared<platform::RecordingRunner>();
};

// Every case must exit 2 and begin err with the files usage. The cases are: no sub-command, the
// help forms, an unknown name, and too few positionals for get, put and mv.
TEST_F(FilesCmd, UsageExitsTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{"files"},
                                        {"files", "-h"},
                                        {"files", "help"},
                                        {"files", "nonsense"},
                                        {"files", "get"},
                                        {"files", "put", "a.txt"},
                                        {"files", "mv", "Finance:/a"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(run(args), 2);
    EXPECT_TRUE(err->text().starts_with("merivane files: shared files in your organization's storage cluster\n"));
  }
  // The drive usage is checked by fragments, for no sub-command, the help forms and an unknown
  // name.
  for (std::vector<std::string> args : {std::vector<std::string>{"drive"}, {"drive", "-h"}, {"drive", "help"},
                                        {"drive", "format"}}) {
    EXPECT_EQ(run(args), 2);
    std::string e = err->text();
    EXPECT_NE(e.find("list "), std::string::npos);
    EXPECT_NE(e.find("shares this computer can open"), std::string::npos);
    EXPECT_NE(e.find("127.0.0.1:5005"), std::string::npos);
  }
  // mount and unmount without a target print their own one-line usage instead of the full text.
  EXPECT_EQ(run({"drive", "mount"}), 2);
  EXPECT_EQ(err->text(), "usage: merivane drive mount SHARE [Z:]\n");
  EXPECT_EQ(run({"drive", "unmount"}), 2);
  EXPECT_EQ(err->text(), "usage: merivane drive unmount Z:|SHARE\n");
}

// A missing --coord fails with 1 before any sign-in. A successful sign-in writes files.json under
// the state directory with the address trimmed and owner-only read and write permissions.
TEST_F(FilesCmd, LoginWritesThePrivateSession) {
  EXPECT_EQ(run({"files", "login", "--org", "acme"}), 1);
  EXPECT_EQ(err->text(), "--coord and --org are required\n");
  ASSERT_EQ(run({"files", "login", "--coord", "https://coord.example.com/", "--org", "acme"}), 0) << err->text();
  EXPECT_EQ(out->text(), "Signed in as ann@example.com.\n");
  EXPECT_EQ(loginReq.network, "acme");
  EXPECT_EQ(loginReq.purpose, "files");
  auto path = dir / "state" / "files.json";
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "{\"coord\":\"https://coord.example.com\",\"token\":\"ft-9\",\"user\":\"ann@example.com\"}\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Without the environment token the session is used; --coord replaces
  // its address.
  env.clear();
  // Both environment variables are cleared, so the saved token ft-9 must appear in the
  // Authorization header.
  stub.answer("GET /api/v1/files", 200, "[]");
  ASSERT_EQ(run({"files", "shares", "--coord", stub.url() + "/"}), 0) << err->text();
  EXPECT_EQ(stub.lastAuth, "Bearer ft-9");
  // With the session removed and no environment token, no credentials remain.
  fs::remove(path);
  EXPECT_EQ(run({"files", "shares"}), 1);
  EXPECT_EQ(err->text(), "not signed in: run `merivane files login --coord https://... --org yourorg`\n");
}

TEST_F(FilesCmd, SharesAndListings) {
  // An empty share list prints the nothing-shared line; the token comes from MERIVANE_FILES_TOKEN
  // in SetUp.
  stub.answer("GET /api/v1/files", 200, "[]");
  ASSERT_EQ(run({"files", "shares"}), 0);
  EXPECT_EQ(out->text(), "Nothing is shared with you yet.\n");
  EXPECT_EQ(stub.lastAuth, "Bearer ft-1");
  // The first entry's keys differ in case from the second's, yet the expected rows read both the
  // same way.
  stub.answer("GET /api/v1/files", 200,
              R"([{"Name":"Finance","ACCESS":"write","files":12,"used":5242880},{"name":"HR","access":"read","files":0,"used":0}])");
  ASSERT_EQ(run({"files", "shares"}), 0);
  EXPECT_EQ(out->text(),
            "Finance                  write      12 files  5.0 MB\n"
            "HR                       read        0 files  0 B\n");

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // With TZ set to UTC above, the +02:00 time prints as 07:05. A share without a folder is
  // requested with path=%2F, the root.
  stub.answer("GET /api/v1/files/Finance?path=%2F", 200,
              R"([{"path":"/reports/","dir":true,"mtime":"2026-03-05T14:07:09Z"},
                  {"path":"/q1 plan.xlsx","size":1536,"mtime":"2026-03-05T09:05:00+02:00"}])");
  ASSERT_EQ(run({"files", "ls", "Finance"}), 0) << err->text();
  EXPECT_EQ(out->text(),
            "            2026-03-05 14:07  reports/\n"
            "    1.5 KB  2026-03-05 07:05  q1 plan.xlsx\n");
  // The space in the share name is percent-escaped in the path, while the query writes it as "+".
  // A single-object answer prints one row.
  stub.answer("GET /api/v1/files/My%20Share?path=%2Fa+b.txt", 200,
              R"({"path":"/a b.txt","size":3,"mtime":"2026-01-02T03:04:05Z"})");
  ASSERT_EQ(run({"files", "ls", "My Share:/a b.txt"}), 0) << err->text();
  EXPECT_EQ(out->text(), "       3 B  2026-01-02 03:04  a b.txt\n");

  // An empty share name is rejected with exit 1 before any request.
  EXPECT_EQ(run({"files", "ls", ":/x"}), 1);
  EXPECT_EQ(err->text(), "give SHARE or SHARE:/path\n");
  stub.answer("GET /api/v1/files/HR?path=%2F", 403, R"({"error":"no access to HR"})");
  EXPECT_EQ(run({"files", "ls", "HR"}), 1);
  EXPECT_EQ(err->text(), "no access to HR (HTTP 403)\n");
  // A non-JSON error body leaves the message empty, so only the status follows.
  stub.answer("GET /api/v1/files/HR?path=%2F", 500, "oops");
  EXPECT_EQ(run({"files", "ls", "HR"}), 1);
  EXPECT_EQ(err->text(), " (HTTP 500)\n");
}

TEST_F(FilesCmd, GetAndPut) {
  fs::current_path(dir);
  // A path ending in "/" is fetched as given and saved locally as its last name without the slash.
  stub.answer("GET /api/v1/files/Finance/content?path=%2Freports%2F", 200, "report body");
  ASSERT_EQ(run({"files", "get", "Finance:/reports/"}), 0) << err->text();
  EXPECT_EQ(out->text(), "Finance:/reports/ -> reports (11 B)\n");
  std::ifstream f(dir / "reports");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "report body");
  // The temporary ".merivane-download" name no longer exists after a successful download.
  EXPECT_FALSE(fs::exists(dir / "reports.merivane-download"));

  // A failed download leaves nothing under either name.
  stub.answer("GET /api/v1/files/Finance/content?path=%2Fgone", 404, R"({"error":"no such file"})");
  EXPECT_EQ(run({"files", "get", "Finance:/gone", "kept.txt"}), 1);
  EXPECT_EQ(err->text(), "no such file (HTTP 404)\n");
  EXPECT_FALSE(fs::exists(dir / "kept.txt"));
  EXPECT_FALSE(fs::exists(dir / "kept.txt.merivane-download"));

  {
    std::ofstream a(dir / "a.txt");
    a << "hello there";
  }
  // Uploading to a folder path adds the local name; the body and Content-Length must match the
  // file's 11 bytes.
  stub.answer("PUT /api/v1/files/Finance/content?path=%2Fin%2Fa.txt", 200, "{}");
  ASSERT_EQ(run({"files", "put", "a.txt", "Finance:/in/"}), 0) << err->text();
  EXPECT_EQ(out->text(), "a.txt -> /in/a.txt (11 B)\n");
  EXPECT_EQ(stub.lastBody, "hello there");
  EXPECT_EQ(stub.lastLength, 11);
  // A missing local file fails with exit 1 and the open error text.
  EXPECT_EQ(run({"files", "put", "missing.txt", "Finance:/in/"}), 1);
  EXPECT_EQ(err->text(), "open missing.txt: No such file or directory\n");
}

// A server that states more bytes than it sends: the download fails and
// leaves no file.
TEST_F(FilesCmd, DownloadCutShort) {
  // The server declares 10 bytes, sends 4, then its reader fails, so the download ends early.
  fs::current_path(dir);
  http::Server liar;
  liar.handle("GET", "/api/v1/files/Finance/content", [](const http::ServerRequest&) {
    http::Response r;
    auto sent = std::make_shared<bool>(false);
    r.contentLength = 10;
    r.bodyReader = [sent](std::span<uint8_t> b) -> base::Result<size_t> {
      if (*sent) return base::fail("gone");
      *sent = true;
      std::memcpy(b.data(), "abcd", 4);
      return size_t{4};
    };
    return r;
  });
  ASSERT_TRUE(liar.listen("127.0.0.1:0"));
  // MERIVANE_COORD now points at this server instead of the stub.
  env["MERIVANE_COORD"] = "http://" + liar.addr();
  EXPECT_EQ(run({"files", "get", "Finance:/x.bin"}), 1);
  EXPECT_NE(err->text(), "");
  EXPECT_FALSE(fs::exists(dir / "x.bin"));
  EXPECT_FALSE(fs::exists(dir / "x.bin.merivane-download"));
}

TEST_F(FilesCmd, MkdirRmMv) {
  // mkdir prints nothing on success, rm prints the server's deleted count, and mv sends from and
  // to as query parameters with POST.
  stub.answer("POST /api/v1/files/Finance/mkdir?path=%2Fnew+folder", 200, "{}");
  ASSERT_EQ(run({"files", "mkdir", "Finance:/new folder"}), 0) << err->text();
  EXPECT_EQ(out->text(), "");
  stub.answer("DELETE /api/v1/files/Finance?path=%2Fold", 200, R"({"deleted": 3})");
  ASSERT_EQ(run({"files", "rm", "Finance:/old"}), 0) << err->text();
  EXPECT_EQ(out->text(), "deleted 3 item(s)\n");
  stub.answer("POST /api/v1/files/Finance/move?from=%2Fa.txt&to=%2Fdone%2Fa.txt", 200, "{}");
  ASSERT_EQ(run({"files", "mv", "Finance:/a.txt", "/done/a.txt"}), 0) << err->text();
  EXPECT_EQ(out->text(), "");
  EXPECT_EQ(stub.lastMethod, "POST");
}

TEST_F(FilesCmd, DriveList) {
  // The stub also serves /dav/, so its address stands in for the agent's drive address.
  std::string addr = stub.srv.addr();
  stub.answer("GET /dav/", 200, R"([{"name":"Finance","access":"write","description":"money"}])");
  ASSERT_EQ(run({"drive", "list", "--drives", addr}), 0) << err->text();
  EXPECT_EQ(out->text(), "Finance                  write  http://" + addr + "/dav/Finance\n");
  stub.answer("GET /dav/", 200, "[]");
  ASSERT_EQ(run({"drive", "list", "--drives", addr}), 0);
  EXPECT_EQ(out->text(), "No shared folders are shared with this computer or its user.\n");
  // The 502 body is not shown; only the status appears in the message.
  stub.answer("GET /dav/", 502, "can't reach the Merivane server: ...");
  EXPECT_EQ(run({"drive", "list", "--drives", addr}), 1);
  EXPECT_EQ(err->text(), "listing shares: HTTP 502\n");
  // With no agent expected at this address, the not-serving message is followed by the transport
  // error.
  EXPECT_EQ(run({"drive", "list", "--drives", "127.0.0.1:1"}), 1);
  EXPECT_TRUE(err->text().starts_with(
      "the Merivane agent isn't serving drives on 127.0.0.1:1 (is `merivane up` running?): "))
      << err->text();
}

TEST_F(FilesCmd, DriveMountAndUnmountCommandLines) {
  using platform::RecordingRunner;
  // Each case scripts the runner's answers and lists the expected command lines, standard output,
  // exit code and standard error.
  struct Case {
    std::vector<std::string> args;
    std::string scQuery;              // output of "sc query WebClient"
    std::optional<std::string> scStartFails;  // output of a failed "sc start"
    bool netFails;
    std::vector<std::string> want;  // command lines
    std::string out;
    int code;
    std::string err;
  };
  // Status texts the runner returns for "sc query WebClient".
  const std::string running = "STATE              : 4  RUNNING";
  const std::string stopped = "STATE              : 1  STOPPED";
  // The cases cover these points. A given letter is upper-cased with a colon added. No letter maps
  // "*". A stopped WebClient is started first. One failed start prints nothing more and net use
  // still runs, while the next one is reported with advice. A failing net use exits 1. unmount
  // exits 0 even when net fails.
  const Case cases[] = {
      {{"drive", "mount", "Finance", "z"}, running, std::nullopt, false,
       {"sc query WebClient", "net use Z: http://127.0.0.1:5005/dav/Finance /persistent:yes"}, "", 0, ""},
      {{"drive", "mount", "Finance"}, running, std::nullopt, false,
       {"sc query WebClient", "net use * http://127.0.0.1:5005/dav/Finance /persistent:yes"}, "", 0, ""},
      {{"drive", "mount", "--drives", "127.0.0.1:6000", "HR", "q:"}, stopped, std::nullopt, false,
       {"sc query WebClient", "sc start WebClient", "net use Q: http://127.0.0.1:6000/dav/HR /persistent:yes"},
       "Starting the Windows WebDAV client (WebClient service)...\n", 0, ""},
      {{"drive", "mount", "HR", "Q"}, stopped, "[SC] StartService FAILED 1056:\n\nAn instance is running.", false,
       {"sc query WebClient", "sc start WebClient", "net use Q: http://127.0.0.1:5005/dav/HR /persistent:yes"},
       "Starting the Windows WebDAV client (WebClient service)...\n", 0, ""},
      {{"drive", "mount", "HR", "Q"}, stopped, "[SC] StartService FAILED 5:\n\nAccess is denied.\n", true,
       {"sc query WebClient", "sc start WebClient", "net use Q: http://127.0.0.1:5005/dav/HR /persistent:yes"},
       "Starting the Windows WebDAV client (WebClient service)...\n"
       "Couldn't start it ([SC] StartService FAILED 5:\n\nAccess is denied.). In an administrator terminal run: "
       "sc config WebClient start= auto && sc start WebClient\n"
       "System error 67 has occurred.\n",
       1, "net use failed: exit status 2\n"},
      {{"drive", "unmount", "Z:"}, running, std::nullopt, true, {"net use Z: /delete /y"},
       "System error 67 has occurred.\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    runner = std::make_shared<RecordingRunner>();
    // Answers sc query with the case's status, any other sc call with the scripted start failure
    // if set, and net with a failure if netFails; everything else succeeds.
    runner->respond = [&c](const platform::Command& cmd) {
      if (cmd.program == "sc" && cmd.args[0] == "query") return RecordingRunner::success(c.scQuery);
      if (cmd.program == "sc" && c.scStartFails) return RecordingRunner::failure(1, *c.scStartFails);
      if (cmd.program == "net" && c.netFails) return RecordingRunner::failure(2, "System error 67 has occurred.\n");
      return RecordingRunner::success();
    };
    EXPECT_EQ(run(c.args), c.code);
    std::vector<std::string> got;
    // Each recorded command is rendered as a single command line for comparison with want.
    for (const auto& cmd : runner->snapshot()) got.push_back(platform::commandLine(cmd));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(out->text(), c.out);
    EXPECT_EQ(err->text(), c.err);
  }
}

}  // namespace
}  // namespace merivane::cmd
