/*
 * Tests enroll's flags and the whole command. The flag test shows that environment defaults are
 * taken when the flags are defined and that flags given on the command line override them. The
 * command tests run cmdEnroll with stdout and stderr captured, against a local HTTP server that
 * accepts one auth key, starts a browser sign-in and answers every poll as pending. They check
 * exit codes, the printed line, that a second enroll with the same state directory does not
 * register again, and the logged errors.
 */
#include "cmd/merivane/enroll.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/record.h"
#include "http/server.h"
#include "proto/messages.h"

namespace merivane::cmd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mvenroll-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

http::Response json(int status, std::string body) {
  http::Response r = http::Response::text(status, std::move(body));
  r.header.set("Content-Type", "application/json");
  return r;
}

struct Outcome {
  int code;
  std::string out, err;
};

// Uses gtest's capture of the process's stdout and stderr, because cmdEnroll writes to them
// directly.
Outcome runEnroll(std::vector<std::string> args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = cmdEnroll(args);
  Outcome r{code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return r;
}

TEST(EnrollFlags, DefaultsFromTheEnvironment) {
  ::setenv("MERIVANE_COORD", "https://env-coord", 1);
  ::setenv("MERIVANE_ORG", "env-org", 1);
  ::setenv("MERIVANE_AUTHKEY", "env-key", 1);
  EnrollArgs a;
  base::FlagSet fs("enroll");
  defineEnrollFlags(fs, a);
  ::unsetenv("MERIVANE_COORD");
  ::unsetenv("MERIVANE_ORG");
  ::unsetenv("MERIVANE_AUTHKEY");
  std::string err;
  // Single-dash and name=value forms are accepted as well as "--name value".
  std::vector<std::string> args{"--authkey", "flag-key", "-hostname=box", "-open-browser=false",
                                "--timeout", "90s", "--state", "/tmp/s"};
  ASSERT_EQ(fs.parse(args, err), base::FlagSet::Outcome::kOk) << err;
  EXPECT_EQ(a.cfg.CoordURL, "https://env-coord");
  EXPECT_EQ(a.cfg.Org, "env-org");
  EXPECT_EQ(a.cfg.AuthKey, "flag-key");
  EXPECT_EQ(a.cfg.Hostname, "box");
  EXPECT_FALSE(a.cfg.OpenBrowser);
  EXPECT_EQ(a.timeout, std::chrono::seconds(90));
  EXPECT_EQ(a.cfg.StateDir, "/tmp/s");

  EnrollArgs d;
  base::FlagSet fd("enroll");
  defineEnrollFlags(fd, d);
  ASSERT_EQ(fd.parse(std::vector<std::string>{}, err), base::FlagSet::Outcome::kOk);
  EXPECT_TRUE(d.cfg.OpenBrowser);
  EXPECT_EQ(d.timeout, std::chrono::minutes(10));
  std::string help = fd.defaults();
  for (const char* h : {"coordination server URL",
                        "organization name: sign in with SSO / Active Directory in the browser",
                        "enrollment key (alternative to --org)", "state directory the service will use",
                        "name shown to other devices (default: OS hostname)",
                        "open the sign-in page automatically", "give up after this long (sign-in included)"}) {
    EXPECT_THAT(help, HasSubstr(h));
  }
}

TEST(EnrollCommand, UsageAndFlagErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string errEnd;
  };
  const std::string usage =
      "usage: merivane enroll --coord URL (--org NAME | --authkey KEY) [--state DIR] [--hostname NAME]\n";
  // A missing URL or missing credentials still parse, then exit 1 with the usage. Bad flags exit 2
  // during parsing, before that check, so "bad duration" fails on its value even though no URL is
  // given.
  const Case cases[] = {
      {"no URL", {"--authkey", "k"}, 1, usage},
      {"no credentials", {"--coord", "https://c"}, 1, usage},
      {"bad duration", {"--timeout", "soon"}, 2, ""},
      {"unknown flag", {"--nope"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = runEnroll(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    if (!c.errEnd.empty()) {
      EXPECT_THAT(r.err, EndsWith(" " + c.errEnd));
    }
  }
}

class EnrollCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only "key-1" registers; each success is counted under mu_.
    srv_.handle("POST", "/api/v1/register", [this](const http::ServerRequest& r) {
      auto req = base::rec::fromJSON<proto::RegisterRequest>(r.body);
      if (!req || req->auth_key != "key-1") return json(403, R"({"error":"invalid auth key"})");
      std::lock_guard lk(mu_);
      ++registered_;
      return json(200, R"({"device_id":"dev-1","machine_token":"tok","address":"100.64.0.1",)"
                       R"("cidr":"100.64.0.0/10","network":"acme"})");
    });
    // Sign-in starts with a URL on port 9 and every poll stays pending, so an org sign-in never
    // completes and only the timeout ends it.
    srv_.handle("POST", "/api/v1/login/start", [](const http::ServerRequest&) {
      return json(200, R"({"login_id":"L","url":"http://127.0.0.1:9/login","poll_secret":"S","expires_in":600})");
    });
    srv_.handle("POST", "/api/v1/login/poll", [](const http::ServerRequest&) {
      return json(200, R"({"status":"pending"})");
    });
    ASSERT_TRUE(srv_.listen("127.0.0.1:0").has_value());
    url_ = "http://" + srv_.addr();
  }

  http::Server srv_;
  std::string url_;
  TempDir dir_;
  std::mutex mu_;
  int registered_ = 0;
};

TEST_F(EnrollCommandTest, EnrollsOnceAndKeepsTheIdentity) {
  const std::string state = dir_.path() + "/device";
  // The second run with the same state directory must reuse the saved identity, so the register
  // count stays at 1.
  for (int i = 0; i < 2; ++i) {
    Outcome r = runEnroll({"--coord", url_, "--authkey", "key-1", "--state", state});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "enrolled: this device is 100.64.0.1 in network acme (state in " + state + ")\n");
  }
  std::lock_guard lk(mu_);
  EXPECT_EQ(registered_, 1);
  EXPECT_TRUE(std::filesystem::exists(state + "/state.json"));
}

// The 300 ms limit ends the pending sign-in, and it is reported as the context's deadline error.
TEST_F(EnrollCommandTest, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string errEnd;
  };
  const Case cases[] = {
      {"refused", {"--authkey", "wrong"}, "enroll: register: HTTP 403: invalid auth key\n"},
      {"sign-in past the time limit", {"--org", "acme", "--open-browser=false", "--timeout", "300ms"},
       "enroll: context deadline exceeded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own state directory named after it, so no identity from an earlier case
    // is reused.
    std::vector<std::string> args{"--coord", url_, "--state", dir_.path() + "/" + c.name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = runEnroll(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, EndsWith(" " + c.errEnd));
  }
}

}  // namespace
}  // namespace merivane::cmd
