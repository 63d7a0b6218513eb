/*
 * Tests the terminal functions against a pseudo-terminal and a pipe, each put in place of standard
 * input by StdinFrom for one scope. The pty test types a secret from another thread once echo is
 * off, then reads the master side to check that nothing was echoed and that echo came back. The
 * pipe test checks CRLF line splitting and the EOF error.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace merivane::platform {
namespace {

// Standard input replaced for the test's length.
class StdinFrom {
 public:
  // saved_ holds a duplicate of the real standard input, which the destructor restores and closes.
  // The caller still owns fd.
  explicit StdinFrom(int fd) : saved_(::dup(0)) { ::dup2(fd, 0); }
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

// What the terminal sent back to its master side within a moment.
std::string drain(int master) {
  std::string out;
  pollfd p{master, POLLIN, 0};
  // Collects output until the pty stays quiet for 100 ms. When nothing is pending, poll returns 0
  // and the loop ends.
  while (::poll(&p, 1, 100) > 0) {
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(Terminal, SecretIsNotEchoedAndEchoComesBack) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    StdinFrom in(slave);
    ASSERT_TRUE(isTerminal(StdStream::kIn));
    // Typed once echo is off: turning it off flushes what was typed before.
    std::thread typist([&] {
      termios t{};
      // Checks the slave's flags every 10 ms and gives up after 500 tries (5 s) or a failing
      // tcgetattr, so the thread cannot hang the test.
      for (int i = 0; i < 500 && ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      (void)!::write(master, "hunter22\n", 9);
    });
    auto line = readLineNoEcho();
    typist.join();
    ASSERT_TRUE(line.has_value()) << line.error().message();
    EXPECT_EQ(*line, "hunter22");
    EXPECT_EQ(drain(master).find("hunter22"), std::string::npos) << "the secret was echoed";
    termios t{};
    ASSERT_EQ(::tcgetattr(0, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO) << "echo is on again";
    // An ordinary line is echoed again.
    ASSERT_EQ(::write(master, "plain\n", 6), 6);
    char buf[16];
    // Reading consumes the plain line on the slave side, while its echo goes to the master for
    // drain to find.
    ASSERT_GT(::read(0, buf, sizeof buf), 0);
    EXPECT_NE(drain(master).find("plain"), std::string::npos);
  }
  ::close(slave);
  ::close(master);
}

TEST(Terminal, PipedInputIsReadLineByLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The 13 bytes are "first\r\n" (7) plus "second" (6) with no newline. The second line therefore
  // ends at EOF, and the third read finds nothing.
  ASSERT_EQ(::write(fds[1], "first\r\nsecond", 13), 13);
  ::close(fds[1]);
  StdinFrom in(fds[0]);
  EXPECT_FALSE(isTerminal(StdStream::kIn));
  EXPECT_EQ(readLineNoEcho().value_or("?"), "first");
  EXPECT_EQ(readLineNoEcho().value_or("?"), "second");
  auto end = readLineNoEcho();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "EOF");
  ::close(fds[0]);
}

}  // namespace
}  // namespace merivane::platform
