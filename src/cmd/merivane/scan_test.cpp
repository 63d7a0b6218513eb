// The scan command's printed report, and its fix flow answered through a
// pseudo-terminal as a person would.
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/merivane/scan.h"

namespace merivane::cmd {
namespace {

using ::testing::HasSubstr;

// Detail and Remediation are derived from the ID ("seen ID", "fix ID"), so expected output can be
// written from the ID alone.
posture::Finding finding(std::string id, std::string title, std::string status, std::string sev, std::string cmd,
                         bool admin = false) {
  posture::Finding f;
  f.ID = std::move(id);
  f.Title = std::move(title);
  f.Status = std::move(status);
  f.Severity = std::move(sev);
  f.FixCommand = std::move(cmd);
  f.NeedsAdmin = admin;
  f.Detail = "seen " + f.ID;
  f.Remediation = "fix " + f.ID;
  return f;
}

// Three failures of different kinds (admin-only with a command, a plain command, no command), one
// pass and one unknown; Elevated is left unset, and the fix-flow test relies on it reading false.
posture::Report sample() {
  posture::Report r;
  r.Hostname = "pc1";
  r.OSName = "Debian GNU/Linux";
  r.OSVersion = "12";
  r.Score = 62;
  r.Notes = {"not elevated: some checks were skipped"};
  r.Findings = {finding("firewall", "Firewall is on", "fail", "high", "ufw enable", true),
                finding("ssh-root", "SSH refuses root", "fail", "critical", "sed -i x /etc/ssh/sshd_config"),
                finding("disk-encryption", "Disk is encrypted", "fail", "medium", ""),
                finding("av", "Antivirus", "pass", "high", ""), finding("updates", "Updates", "unknown", "low", "")};
  return r;
}

// Failures appear in report order, HIGH as 1 and CRITICAL as 2; the low count is 0 because the
// only low finding is unknown, not failed.
TEST(ScanCommand, PrintedReport) {
  EXPECT_EQ(printScanReport(sample(), true),
            "\npc1 · Debian GNU/Linux 12\nSecurity score: 62/100   (1 critical, 1 high, 1 medium, 0 low)\n"
            "note: not elevated: some checks were skipped\n"
            "\n1. [HIGH] Firewall is on  (id: firewall)\n   Problem: seen firewall\n   Fix:     fix firewall\n"
            "   (needs an administrator terminal)\n   Command: ufw enable\n   or run:  merivane scan --fix firewall\n"
            "\n2. [CRITICAL] SSH refuses root  (id: ssh-root)\n   Problem: seen ssh-root\n   Fix:     fix ssh-root\n"
            "   Command: sed -i x /etc/ssh/sshd_config\n   or run:  merivane scan --fix ssh-root\n"
            "\n3. [MEDIUM] Disk is encrypted  (id: disk-encryption)\n   Problem: seen disk-encryption\n"
            "   Fix:     fix disk-encryption\n"
            "\nPassed:\n   ✓ Antivirus  seen av\n   ? Updates  seen updates\n\n");
  // A report with no findings at all takes the branch where the counter stays 0.
  posture::Report clean;
  clean.Hostname = "pc2";
  clean.Score = 100;
  EXPECT_THAT(printScanReport(clean, false), HasSubstr("\nNo problems found.\n"));
}

// Flushes and rewinds first because the same FILE was just written by applyFixes.
std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  return s;
}

// noRun fails the test if any fix is invoked. The first call covers case-insensitive matching and
// the remediation shown for a finding without a command; the second covers an ID that matches
// nothing.
TEST(ScanCommand, NothingToFix) {
  auto noRun = [](const posture::Finding&) -> posture::FixResult {
    ADD_FAILURE() << "no fix should run";
    return {};
  };
  std::FILE* out = std::tmpfile();
  applyFixes(sample(), "DISK-ENCRYPTION", false, stdin, out, noRun);
  EXPECT_EQ(readAll(out), "\"Disk is encrypted\" has no automatic fix. What to do:\n  fix disk-encryption\n");
  std::fclose(out);
  out = std::tmpfile();
  applyFixes(sample(), "nope", false, stdin, out, noRun);
  EXPECT_EQ(readAll(out), "Nothing to fix for \"nope\".\n");
  std::fclose(out);
}

// The fix flow on a terminal: "all" shows each fix; the admin-only one is
// only explained (the scan was not elevated); the first question is
// answered "y" and runs the fix, a second finding's is answered "n".
TEST(ScanCommand, FixAllThroughTerminal) {
  posture::Report r = sample();
  // Adds a fourth fixable failure, so "all" yields firewall (admin-only, never asked), ssh-root
  // and guest, the last two each prompted.
  r.Findings.push_back(finding("guest", "Guest account is off", "fail", "low", "usermod -L guest"));
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Both streams use dup'ed descriptors of the slave side, so fclose closes only the copies and
  // slave is closed separately afterwards.
  std::FILE* in = ::fdopen(::dup(slave), "r");
  std::FILE* out = ::fdopen(::dup(slave), "w");
  std::vector<std::string> ran;
  // applyFixes blocks in fgetc, so it runs on its own thread while this thread plays the person at
  // the master side.
  std::thread flow([&] {
    applyFixes(r, "all", false, in, out, [&](const posture::Finding& f) {
      ran.push_back(f.ID);
      return posture::FixResult{"line one\nline two\n", std::nullopt};
    });
  });
  std::string seen;
  int answered = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until the closing line appears or 20 seconds pass; polling in 200 ms slices keeps read
  // from blocking forever.
  while (seen.find("again to verify.") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, size_t(n));
    // Recounts every prompt seen so far and answers only the new ones, since one read may hold
    // part of a prompt or several prompts.
    size_t prompts = 0;
    for (size_t at = seen.find("Apply this fix? [y/N] "); at != std::string::npos;
         at = seen.find("Apply this fix? [y/N] ", at + 1)) {
      prompts++;
    }
    if (prompts > size_t(answered)) {
      // The first answer has spaces and a capital to exercise trimming and lower-casing; the
      // second declines.
      const char* answer = answered == 0 ? " Y \n" : "n\n";
      ASSERT_GT(::write(master, answer, std::strlen(answer)), 0);
      answered++;
    }
  }
  flow.join();
  std::fclose(in);
  std::fclose(out);
  ::close(slave);
  ::close(master);
  // The terminal turns output newlines into CR LF by default, so carriage returns are dropped
  // before matching.
  std::erase(seen, '\r');
  EXPECT_EQ(answered, 2);
  // Only ssh-root ran: firewall needs admin rights the scan lacked, and guest was answered "n".
  EXPECT_EQ(ran, std::vector<std::string>{"ssh-root"});
  EXPECT_THAT(seen, HasSubstr("\n[HIGH] Firewall is on\n  fix firewall\n  Will run: ufw enable\n  Needs administrator "
                              "rights: re-run from an elevated terminal (Windows) or with sudo-capable account.\n"));
  EXPECT_THAT(seen, HasSubstr("\n[CRITICAL] SSH refuses root\n  fix ssh-root\n  Will run: sed -i x "
                              "/etc/ssh/sshd_config\n  Apply this fix? [y/N] "));
  EXPECT_THAT(seen, HasSubstr("  line one\n  line two\n  done\n"));
  EXPECT_THAT(seen, HasSubstr("[LOW] Guest account is off"));
  EXPECT_THAT(seen, HasSubstr("  skipped\n"));
  EXPECT_THAT(seen, HasSubstr("\nRun `merivane scan` again to verify.\n"));
}

}  // namespace
}  // namespace merivane::cmd
