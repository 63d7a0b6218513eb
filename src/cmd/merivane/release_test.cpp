/*
 * Tests the release command through dispatch, inside a temporary directory that becomes the
 * working directory and holds a 24-byte fake binary, agent.bin. run sets or clears
 * MERIVANE_RELEASE_PASSPHRASE, puts "release" in front of the arguments, and captures stdout and
 * stderr with googletest's capture helpers. The round trip makes a key, reads its public key,
 * signs, verifies, and checks file modes, exact output, and that replacing a package through a
 * link leaves the linked file alone. Refusals checks each error's exit code and message and that
 * stdout stays empty; the last test checks that keygen fails without a console or the variable.
 */
#include "cmd/merivane/release.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/merivane/cmd.h"
#include "release/release.h"

namespace merivane::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Reads the whole file in binary mode, so package bytes come back unchanged.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs "merivane release ..." through the dispatch, in dir.
class ReleaseCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps parallel test processes apart; remove_all clears what a
    // crashed earlier run left behind.
    dir_ = fs::temp_directory_path() / ("release_cmd_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    // Changing into the directory makes default output names such as merivane-release.key land
    // there.
    fs::current_path(dir_);
    // The literal is split after "\x7f" so the following E is not read as part of the hex escape;
    // 1 plus 23 characters gives the 24 bytes that verify reports.
    std::ofstream("agent.bin", std::ios::binary) << std::string("\x7f" "ELF binary of the agent", 24);
  }
  void TearDown() override {
    ::unsetenv("MERIVANE_RELEASE_PASSPHRASE");
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // The default passphrase is 21 characters, over the 12 minimum; nullptr clears the variable, so
  // any passphrase would have to come from the console.
  Outcome run(std::vector<std::string> args, const char* pass = "correct horse battery") {
    if (pass) {
      ::setenv("MERIVANE_RELEASE_PASSPHRASE", pass, 1);
    } else {
      ::unsetenv("MERIVANE_RELEASE_PASSPHRASE");
    }
    args.insert(args.begin(), "release");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = dispatch(args);
    Outcome r{code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
    return r;
  }
  // Masked to the permission bits so the comparisons ignore anything else in the status.
  static fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

  fs::path dir_, old_;
};

TEST_F(ReleaseCommand, KeygenSignVerifyRoundTrip) {
  Outcome k = run({"keygen"});
  ASSERT_EQ(k.code, 0) << k.err;
  ASSERT_TRUE(fs::exists("merivane-release.key"));
  EXPECT_EQ(mode("merivane-release.key"), fs::perms(0600));
  Outcome p = run({"pubkey"});
  ASSERT_EQ(p.code, 0) << p.err;
  // Drops the trailing newline pubkey prints, leaving the bare encoded key.
  std::string pub = p.out.substr(0, p.out.size() - 1);
  auto pubKey = release::ParsePublic(pub);
  ASSERT_TRUE(pubKey.has_value());
  std::string id = release::KeyID(*pubKey);
  EXPECT_EQ(k.out, "Created merivane-release.key (key " + id +
                       ").\n\nPublic key (paste into Console → Updates → Signing key):\n  " + pub +
                       "\n\nKeep the key file and its passphrase offline (e.g. on an admin laptop or USB stick), "
                       "NOT on the Merivane server.\n");

  // Uses the default key, component, OS and architecture, which give the package name checked
  // next.
  Outcome s = run({"sign", "--version", "1.0.18", "--file", "agent.bin", "--notes", "hotfix"});
  ASSERT_EQ(s.code, 0) << s.err;
  std::string pkg = "merivane-1.0.18-windows-amd64.mvrel";
  ASSERT_TRUE(fs::exists(pkg));
  EXPECT_EQ(mode(pkg), fs::perms(0644));
  auto parsed = release::ReadPackage(readAll(pkg));
  ASSERT_TRUE(parsed.has_value());
  auto m = release::Verify(parsed->sig, {*pubKey});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->notes, "hotfix");
  EXPECT_FALSE(m->allow_downgrade);
  EXPECT_EQ(s.out, "Signed merivane 1.0.18 for windows/amd64 (sha256 " + m->sha256.substr(0, 16) + "…) with key " + id +
                       "\n→ " + pkg + "\nUpload it in Console → Updates, or: merivane admin upload-release --file " +
                       pkg + "\n");

  // nullptr shows that verify needs no passphrase.
  Outcome v = run({"verify", "--file", pkg, "--public-key", pub}, nullptr);
  ASSERT_EQ(v.code, 0) << v.err;
  EXPECT_EQ(v.out, "OK: merivane 1.0.18 for windows/amd64, 24 bytes, signed by " + id + "\n");

  // Flags choose the target and the output file.
  Outcome s2 = run({"sign", "--version=0.9", "--file=agent.bin", "--os", "linux", "--allow-downgrade", "--out", "x.mvrel"});
  ASSERT_EQ(s2.code, 0) << s2.err;
  // The --flag=value form works too, and --os linux with the default architecture gives
  // "linux/amd64".
  auto m2 = release::Verify(release::ReadPackage(readAll("x.mvrel"))->sig, {*pubKey});
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ(m2->Platform(), "linux/amd64");
  EXPECT_TRUE(m2->allow_downgrade);

  // A package that is there already is replaced whole, never written into:
  // whatever else shares it (a link, a copy being uploaded) keeps the old
  // bytes.
  std::string old = readAll("x.mvrel");
  // A symlink and a hard link both point at x.mvrel; signing to either must replace that name, not
  // write through it.
  fs::create_symlink("x.mvrel", "y.mvrel");
  fs::create_hard_link("x.mvrel", "z.mvrel");
  for (const char* name : {"y.mvrel", "z.mvrel"}) {
    SCOPED_TRACE(name);
    Outcome s3 = run({"sign", "--version=0.9.1", "--file=agent.bin", "--out", name});
    ASSERT_EQ(s3.code, 0) << s3.err;
    // The symlink has been replaced by a regular file with the package mode.
    EXPECT_FALSE(fs::is_symlink(name));
    EXPECT_EQ(mode(name), fs::perms(0644));
    EXPECT_EQ(release::Verify(release::ReadPackage(readAll(name))->sig, {*pubKey})->version, "0.9.1");
    // x.mvrel still holds its old bytes, so the new package did not go through either link.
    EXPECT_EQ(readAll("x.mvrel"), old);
  }
}

TEST_F(ReleaseCommand, Refusals) {
  // Two keys: the good package is signed with a, and b serves as the wrong key.
  ASSERT_EQ(run({"keygen", "--out", "a.key"}).code, 0);
  ASSERT_EQ(run({"sign", "--key", "a.key", "--version", "2.0", "--file", "agent.bin", "--out", "good.mvrel"}).code, 0);
  ASSERT_EQ(run({"keygen", "--out", "b.key"}).code, 0);
  std::string pubA = run({"pubkey", "--key", "a.key"}).out;
  std::string pubB = run({"pubkey", "--key", "b.key"}).out;
  std::string good = readAll("good.mvrel");
  std::string keyA = readAll("a.key");

  // Tampered packages: one byte of the binary, one byte of the record.
  std::string badBin = good;
  // Flips the low bit of the final byte; the case list expects this to surface as a binary hash
  // mismatch.
  badBin.back() ^= 1;
  std::ofstream("badbin.mvrel", std::ios::binary) << badBin;
  std::string badRec = good;
  size_t brace = badRec.find("\"key_id\"");
  badRec[brace + 1] = 'K';  // still decodes (keys match without case); the signature does not change
  std::ofstream("relabel.mvrel", std::ios::binary) << badRec;
  std::string badSig = good;
  // 13 is the length of "\"signature\":\"", so sig indexes the first signature character, which is
  // swapped between A and B so it always changes.
  size_t sig = badSig.find("\"signature\":\"") + 13;
  badSig[sig] = badSig[sig] == 'A' ? 'B' : 'A';
  std::ofstream("badsig.mvrel", std::ios::binary) << badSig;
  // Nine bytes are too few to hold a whole package.
  std::ofstream("short.mvrel", std::ios::binary) << good.substr(0, 9);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    const char* pass;
    int code;
    std::string err;
  };
  // For each case the exit code, a substring of stderr, and an empty stdout are checked.
  const Case cases[] = {
      {"existing key file", {"keygen", "--out", "a.key"}, "correct horse battery", 1,
       "a.key already exists; refusing to overwrite a signing key"},
      {"short passphrase", {"keygen", "--out", "c.key"}, "elevenchars", 1, "use a passphrase of at least 12 characters"},
      {"sign without version", {"sign", "--key", "a.key", "--file", "agent.bin"}, "correct horse battery", 1,
       "--version and --file are required"},
      {"wrong passphrase", {"sign", "--key", "a.key", "--version", "3.0", "--file", "agent.bin", "--out", "w.mvrel"},
       "correct horse battery!", 1, "wrong passphrase"},
      {"tampered binary", {"verify", "--file", "badbin.mvrel", "--public-key", pubA}, nullptr, 1,
       "binary hash does not match the signed manifest"},
      {"tampered signature", {"verify", "--file", "badsig.mvrel", "--public-key", pubA}, nullptr, 1,
       "release signature is not valid for the trusted key"},
      {"other key", {"verify", "--file", "good.mvrel", "--public-key", pubB}, nullptr, 1,
       "release signature is not valid for the trusted key"},
      {"cut package", {"verify", "--file", "short.mvrel", "--public-key", pubA}, nullptr, 1, "corrupt release package"},
      {"not a package", {"verify", "--file", "agent.bin", "--public-key", pubA}, nullptr, 1,
       "not an Merivane release package"},
      {"bad public key", {"verify", "--file", "good.mvrel", "--public-key", "abc"}, nullptr, 1,
       "invalid release public key (want base64 Ed25519)"},
      {"unknown sub-command", {"publish"}, nullptr, 2, "unknown release command \"publish\""},
      {"bad flag", {"sign", "--nope"}, nullptr, 2, "nope"},
      {"no sub-command", {}, nullptr, 2, "merivane release verify --file PACKAGE --public-key KEY"},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.args, c.pass);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
  // Refused keygen and sign runs leave no output file behind.
  EXPECT_FALSE(fs::exists("c.key"));
  EXPECT_FALSE(fs::exists("w.mvrel"));
  // The refused keygen did not touch the existing key.
  EXPECT_EQ(readAll("a.key"), keyA);
  // The record's key ID is only a label.
  EXPECT_EQ(run({"verify", "--file", "relabel.mvrel", "--public-key", pubA}, nullptr).code, 0);
}

TEST_F(ReleaseCommand, PassphraseNeedsAConsole) {
  // Skipped when stdin is a terminal, because the command would then wait for typed input.
  if (::isatty(0)) GTEST_SKIP() << "standard input is a terminal";
  // No variable and no terminal, so the passphrase read must fail.
  Outcome r = run({"keygen"}, nullptr);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Passphrase for the new signing key (12+ characters): "));
  EXPECT_THAT(r.err, HasSubstr("read passphrase: "));
  EXPECT_THAT(r.err, HasSubstr(" (or set MERIVANE_RELEASE_PASSPHRASE)"));
  // The failed read stops keygen before any key file is written.
  EXPECT_FALSE(fs::exists("merivane-release.key"));
}

}  // namespace
}  // namespace merivane::cmd
