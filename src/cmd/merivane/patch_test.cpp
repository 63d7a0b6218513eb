// The patch command against a local stand-in for the agent's status API:
// the request it sends and what it prints.
#include <cstdio>
#include <ctime>
#include <mutex>

#include <gtest/gtest.h>

#include "cmd/merivane/patch.h"
#include "http/server.h"

namespace merivane::cmd {
namespace {

// Tests cmdPatch end to end against an in-process HTTP server on a loopback port. Captured hands
// the command a temporary FILE for out and err and reads back everything written to it. Agent
// registers handlers for POST /patch/run and GET /status. Each test sets the answers through
// public fields, and the handlers record the run body and X-Merivane header, taking mu before they
// touch any shared field. Tests that print times set TZ to UTC first, so the formatted times are
// fixed.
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

// Answers with whatever status, runStatus and runAnswer hold at request time, so a test can change
// them between runs on the same server.
struct Agent {
  http::Server srv;
  std::mutex mu;
  std::string runBody, runHeader;
  // Decodes to no policy and no patch, which prints the "off" line and "No patch run yet.".
  std::string status = "{}";
  int runStatus = 200;
  std::string runAnswer;
  Agent() : srv([] {
      http::ServerOptions o;
      // Server logging is dropped so it does not mix with the test output.
      o.log = base::Logf::discard();
      return o;
    }()) {
    srv.handle("POST", "/patch/run", [this](const http::ServerRequest& r) {
      std::lock_guard lk(mu);
      runBody = r.body;
      runHeader = std::string(r.header.get("X-Merivane"));
      return http::Response::text(runStatus, runAnswer);
    });
    srv.handle("GET", "/status", [this](const http::ServerRequest&) {
      std::lock_guard lk(mu);
      return http::Response::text(200, status);
    });
    // Port 0 lets the system pick a free port; addr() then reports the real address to pass as
    // --api.
    EXPECT_TRUE(srv.listen("127.0.0.1:0").has_value());
  }
  ~Agent() { srv.stop(); }
  std::string addr() { return srv.addr(); }
};

int run(std::vector<std::string> args, Captured& out, Captured& err) { return cmdPatch(args, out.f, err.f); }

TEST(PatchCommand, Usage) {
  // Both an empty argument list and an unknown sub-command must print exactly the usage text and
  // return 2.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"later"}}) {
    Captured out, err;
    EXPECT_EQ(run(args, out, err), 2);
    EXPECT_EQ(err.text(), kPatchUsage);
  }
  Captured out, err;
  // An unknown flag on a valid sub-command also returns 2.
  EXPECT_EQ(run({"now", "--nope"}, out, err), 2);
}

TEST(PatchCommand, Now) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Agent a;
  a.runAnswer = R"({"started":"2026-12-15T03:00:00Z","finished":"2026-12-15T03:04:00Z","trigger":"now",)"
                R"("installed":[{"title":"Defender update","kind":"os"}],"remaining":0,"restart_pending":true})";
  Captured out, err;
  // Flags follow the sub-command in any order; the captured err is shown if the command fails.
  ASSERT_EQ(run({"now", "--only", "defender", "--api", a.addr()}, out, err), 0) << err.text();
  // The request body carries only --only, and the header must have reached the agent.
  EXPECT_EQ(a.runBody, R"({"only":"defender"})");
  EXPECT_EQ(a.runHeader, "1");
  EXPECT_EQ(out.text(),
            "Installing updates (this can take a while)...\n"
            "Last run: 2026-12-15 03:04 (now)\n"
            "Installed (1):\n"
            "  Defender update\n"
            "A restart is needed to finish installing updates.\n");

  // Same server, now answering 409, to check that the body text becomes the error line and the
  // exit code is 1.
  a.runStatus = 409;
  a.runAnswer = "a patch run is already running\n";
  Captured out2, err2;
  EXPECT_EQ(run({"now", "--api", a.addr()}, out2, err2), 1);
  EXPECT_EQ(err2.text(), "patch: a patch run is already running\n");

  Captured out3, err3;
  // Nothing listens on port 1 of the loopback address, so the connection fails and the error ends
  // with the running hint.
  EXPECT_EQ(run({"status", "--api", "127.0.0.1:1"}, out3, err3), 1);
  EXPECT_TRUE(err3.text().ends_with("(is Merivane running?)\n")) << err3.text();
}

TEST(PatchCommand, Status) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Agent a;
  Captured out, err;
  ASSERT_EQ(run({"status", "--api", a.addr()}, out, err), 0) << err.text();
  EXPECT_EQ(out.text(),
            "Automatic patching is off for this organization (an administrator turns it on in the console's Setup page).\n"
            "No patch run yet.\n");

  // Policy on, a last run with two updates left, and a restart planned; the report's
  // restart_pending is false while the top-level one is true.
  a.status =
      R"({"patch_policy":{"enabled":true,"scope":"security","apps":true,"window":{"days":[2,4],"start":"02:00","hours":3},"restart":"auto"},)"
      R"("patch":{"started":"2026-12-15T03:00:00Z","finished":"2026-12-15T03:04:00Z","trigger":"window","remaining":2,"restart_pending":false},)"
      R"("restart_pending":true,"restart_at":"2026-12-16T14:30:00Z"})";
  Captured out2, err2;
  ASSERT_EQ(run({"status", "--api", a.addr()}, out2, err2), 0) << err2.text();
  // 14:30 UTC shows as "2:30 PM" because TZ is UTC, and the restart line comes from the top-level
  // flag.
  EXPECT_EQ(out2.text(),
            "Automatic patching is on: security updates, window 02:00 for 3 h.\n"
            "Restart planned for Wed 2:30 PM.\n"
            "Last run: 2026-12-15 03:04 (window)\n"
            "Nothing to install: up to date.\n"
            "2 update(s) still waiting.\n"
            "A restart is needed to finish installing updates.\n");
}

}  // namespace
}  // namespace merivane::cmd
