/*
 * Tests the command runner against real processes: exit status with interleaved output, arguments
 * passed without a shell, refusal of a user account, environment merging, empty standard input,
 * the time limit, a background child left running, and missing programs. Each system test builds a
 * Command, either directly or through sh, runs it with systemRunner() and inspects the
 * CommandResult. The last test checks the recording runner's canned answers and its log of calls.
 */
#include "platform/command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include <unistd.h>

#include "platform/recording_runner.h"

namespace merivane::platform {
namespace {

using namespace std::chrono_literals;

// Wraps a script as /bin/sh -c script, so shell features are available only through this helper;
// env and the time limit go straight into the Command fields.
Command sh(std::string script, std::vector<std::string> env = {}, std::chrono::milliseconds t = 0ms) {
  return Command{"/bin/sh", {"-c", std::move(script)}, std::move(env), t};
}

TEST(SystemRunner, ExitStatusAndCombinedOutput) {
  struct Case {
    std::string script;
    std::string output;
    int code;
    std::string err;  // empty: none
  } cases[] = {
      {"echo hello", "hello\n", 0, ""},
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", 0, ""},
      {"printf partial; exit 3", "partial", 3, "exit status 3"},
      {"exit 255", "", 255, "exit status 255"},
      {"kill -TERM $$", "", -1, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = systemRunner()->run(sh(c.script));
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exitCode, c.code);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err.has_value()) << r.err->message();
    } else {
      ASSERT_TRUE(r.err.has_value());
      EXPECT_EQ(r.err->message(), c.err);
      // Only a positive code is compared with the error's exitCode(); the signal case has -1 and
      // no exit code detail.
      if (c.code > 0) {
        EXPECT_EQ(r.err->exitCode(), c.code);
      }
    }
  }
}

TEST(SystemRunner, ArgumentsAreNotInterpretedByAShell) {
  auto r = systemRunner()->run(Command{"printf", {"%s|", "a b", "$HOME", ";echo x", "'q'"}});
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.output, "a b|$HOME|;echo x|'q'|");
}

// Nothing runs in a user's context on the service's behalf: the command is
// refused before anything starts.
TEST(SystemRunner, RefusesToRunAsAUser) {
  // A fresh path is made and then removed, so if the file exists afterwards, touch ran despite the
  // refusal.
  char marker[] = "/tmp/merivane-asuser-XXXXXX";
  int fd = ::mkstemp(marker);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::unlink(marker);
  Command c = sh(std::string("touch ") + marker);
  c.user = "ann";
  auto r = systemRunner()->run(c);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message(), "the service doesn't run programs as a user on Windows");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_NE(::access(marker, F_OK), 0);
}

TEST(SystemRunner, ExtraEnvironmentAddsAndOverrides) {
  ::setenv("MERIVANE_CMD_TEST_A", "inherited", 1);
  // A is inherited as "inherited" and overridden by the extra entry, B comes only from the extra
  // list, and the PATH check shows that the inherited environment is kept rather than replaced.
  auto r = systemRunner()->run(sh("echo \"$MERIVANE_CMD_TEST_A $MERIVANE_CMD_TEST_B\"; test -n \"$PATH\" && echo path",
                                  {"MERIVANE_CMD_TEST_A=over", "MERIVANE_CMD_TEST_B=new"}));
  ::unsetenv("MERIVANE_CMD_TEST_A");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.output, "over new\npath\n");
}

TEST(SystemRunner, StdinIsEmpty) {
  // cat reads standard input, so it ends at once with no output only because the runner gives it
  // /dev/null.
  auto r = systemRunner()->run(Command{"cat", {}});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.output, "");
}

TEST(SystemRunner, TimeLimitKillsTheProgramAndWhatItStarted) {
  // The shell stays as the parent of sleep; both must go, and the output so
  // far is kept.
  auto r = systemRunner()->run(sh("echo started; sleep 30; echo never", {}, 200ms));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "signal: killed");
  EXPECT_TRUE(r.err->is("timeout"));
  EXPECT_EQ(r.exitCode, -1);
  // Output written before the kill stays in the result.
  EXPECT_EQ(r.output, "started\n");
}

TEST(SystemRunner, ProgramLeftRunningDoesNotHoldTheResult) {
  // A background child keeps the output pipe open after the program exits.
  auto r = systemRunner()->run(sh("sleep 30 & echo $!", {}, 20000ms));
  EXPECT_FALSE(r.err);
  // The background sleep's pid is read from the output so the test can kill it; run returned even
  // though that sleep still holds the pipe.
  int bg = std::atoi(r.output.c_str());
  ASSERT_GT(bg, 1) << r.output;
  ::kill(bg, SIGKILL);
}

TEST(SystemRunner, MissingProgram) {
  auto r = systemRunner()->run(Command{"merivane-no-such-program", {}});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exec: \"merivane-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(r.err->is("not_found"));
  EXPECT_EQ(r.exitCode, -1);

  // A path with a slash skips the PATH search and fails in posix_spawn with ENOENT, which gives a
  // different message from the name that was not found.
  r = systemRunner()->run(Command{"/nonexistent/prog", {}});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "fork/exec /nonexistent/prog: No such file or directory");
  EXPECT_TRUE(r.err->is("not_found"));
}

TEST(RecordingRunner, RecordsAndAnswers) {
  RecordingRunner rr;
  auto ok = rr.run(Command{"ip", {"link"}});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.exitCode, 0);
  // Every call from here on answers exit 2 with output "bad\n"; the first call got the default
  // answer, exit 0.
  rr.respond = [](const Command&) { return RecordingRunner::failure(2, "bad\n"); };
  auto bad = rr.run(Command{"ip", {"addr"}, {"A=1"}});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->message(), "exit status 2");
  EXPECT_EQ(bad.err->exitCode(), 2);
  ASSERT_EQ(rr.calls.size(), 2u);
  EXPECT_EQ(commandLine(rr.calls[1]), "ip addr");
  EXPECT_EQ(rr.calls[1].env, std::vector<std::string>{"A=1"});
}

}  // namespace
}  // namespace merivane::platform
