/*
 * Tests the file helpers in a fresh folder under the system temp folder, which each test gets and
 * removes. The tests cover atomic writes that replace a name, even a link, without touching the
 * link's target; whole reads of any size; placing a file without the folder sync; owner-only
 * temporary files that vanish when not committed; fixed temporary names; and child folders that
 * refuse links. Modes and links are checked less strictly on Windows, where only the read-only
 * attribute exists and links may need a privilege.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace merivane::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Up to 16 random names are tried so that a name already taken (create_directory returns
    // false) does not fail the test; the assert stops the test only if all 16 were taken.
    for (int i = 0; i < 16 && root_.empty(); i++) {
      fs::path p = fs::temp_directory_path() / ("merivane-file-" + std::to_string(rd()));
      if (fs::create_directory(p)) root_ = p;
    }
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  // The file's mode. Windows keeps only whether a file may be written (the
  // read-only attribute), so there the wanted mode is reduced to that.
  static void expectMode(const fs::path& p, unsigned want) {
#if defined(_WIN32)
    auto perms = fs::symlink_status(p).permissions();
    EXPECT_EQ((perms & fs::perms::owner_write) != fs::perms::none, (want & 0222) != 0) << p;
#else
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Only the permission bits (07777) are compared, so the file type bits in st_mode do not
    // matter; lstat looks at a link itself, not at its target.
    EXPECT_EQ(st.st_mode & 07777, want) << p;
#endif
  }
  // Links need a privilege on Windows that a test may not hold.
  static bool makeLink(const fs::path& target, const fs::path& link, bool folder = false) {
    std::error_code ec;
    if (folder) {
      fs::create_directory_symlink(target, link, ec);
    } else {
      fs::create_symlink(target, link, ec);
    }
#if defined(_WIN32)
    // On Windows a failed link returns false so the caller skips its link case; elsewhere a
    // failure fails the test and true is still returned.
    return !ec;
#else
    EXPECT_FALSE(ec) << ec.message();
    return true;
#endif
  }
  // Sorted so that a test can compare the folder's listing with a fixed list whatever order the
  // directory gives.
  std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST_F(FileTest, AtomicWriteReplacesTheNameAndNeverFollowsALink) {
  // An old file is replaced whole; a link in the final place is replaced
  // itself, and what it pointed to is untouched.
  write(root_ / "victim", "precious");
  const bool links = makeLink(root_ / "victim", root_ / "link");
  write(root_ / "old", "old content");
  for (const char* name : {"old", "link", "new"}) {
    SCOPED_TRACE(name);
    if (!links && std::string_view(name) == "link") continue;
    ASSERT_TRUE(writeFileAtomic((root_ / name).string(), "fresh", 0640).has_value());
    EXPECT_EQ(read(root_ / name), "fresh");
    EXPECT_FALSE(fs::is_symlink(root_ / name));
    expectMode(root_ / name, 0640u);
  }
  // victim still holding "precious" shows that the write to "link" replaced the link name itself
  // instead of writing through it.
  EXPECT_EQ(read(root_ / "victim"), "precious");
  if (links) {
    // The listing also shows that none of the three writes left a temporary file behind.
    EXPECT_EQ(names(root_), (std::vector<std::string>{"link", "new", "old", "victim"}));
  }

  auto bad = writeFileAtomic((root_ / "missing" / "x").string(), "x", 0600);
  ASSERT_FALSE(bad.has_value());
  // The folder "missing" is opened before the file, so the error names the folder, not x.
  EXPECT_EQ(bad.error().message(), "open " + (root_ / "missing").string() + ": No such file or directory");
}

TEST_F(FileTest, ReadFileReadsWholeFilesOfAnySize) {
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  // The sizes sit around the 65536-byte read buffer: empty, short, exactly one buffer, and 200000
  // bytes that take several reads; the letters on every 7th byte make a misplaced chunk show.
  for (const std::string& content : {std::string(), std::string("abc"), std::string(65536, 'y'), big}) {
    write(root_ / "f", content);
    auto r = readFile((root_ / "f").string());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, content) << content.size();
  }
#if !defined(_WIN32)
  // A file whose stated size is 0 still reads to its end.
  auto proc = readFile("/proc/self/status");
  ASSERT_TRUE(proc.has_value());
  EXPECT_NE(proc->find("Name:"), std::string::npos);
#endif
  auto missing = readFile((root_ / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + (root_ / "missing").string() + ": No such file or directory");
}

TEST_F(FileTest, PlaceRenamesWithoutTheFolderSync) {
  auto dir = Dir::open(root_.string());
  ASSERT_TRUE(dir.has_value());
  write(root_ / "f", "old");
  auto f = AtomicFile::create(*dir, "f", "f.part");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_TRUE(f->write("new").has_value());
  // place renames the file but leaves the folder sync to the caller, which does it on the next
  // line.
  ASSERT_TRUE(f->place(0640).has_value());
  ASSERT_TRUE(dir->sync().has_value());
  EXPECT_EQ(read(root_ / "f"), "new");
  expectMode(root_ / "f", 0640u);
  // Only "f" remains: the fixed temporary name "f.part" was renamed away.
  EXPECT_EQ(names(root_), std::vector<std::string>{"f"});
  // After place, a second commit on the same object fails.
  EXPECT_FALSE(f->commit(0600).has_value()) << "placed once only";
  // Two handles of one folder are one folder; another folder is not.
  auto again = Dir::open(root_.string());
  fs::create_directory(root_ / "sub");
  auto sub = Dir::open((root_ / "sub").string());
  ASSERT_TRUE(again.has_value() && sub.has_value());
  // identity compares as a (device, inode) pair: two handles of root match, root and sub do not.
  EXPECT_EQ(*dir->identity(), *again->identity());
  EXPECT_NE(*dir->identity(), *sub->identity());
}

TEST_F(FileTest, TemporaryFileIsOwnerOnlyUntilCommitAndGoesWhenAbandoned) {
  write(root_ / "f", "old");
  {
    auto f = AtomicFile::create((root_ / "f").string());
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_TRUE(f->write("half a fi").has_value());
    // The temporary file is 0600 while it is written, before commit gives it its final mode.
    expectMode(f->tempPath(), 0600u);
    EXPECT_EQ(read(root_ / "f"), "old");  // readers never see the new content early
  }  // not committed
  // Leaving the scope without a commit ran the destructor, which removed the temporary file.
  EXPECT_EQ(names(root_), std::vector<std::string>{"f"});
  EXPECT_EQ(read(root_ / "f"), "old");

  auto f = AtomicFile::create((root_ / "f").string());
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write("new").has_value());
  Time t = Time::fromUnix(1700000000, 123456789);
  ASSERT_TRUE(f->setTimes(t).has_value());
  ASSERT_TRUE(f->commit(0755).has_value());
  EXPECT_EQ(read(root_ / "f"), "new");
  expectMode(root_ / "f", 0755u);
  auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(root_ / "f"));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
#if defined(_WIN32)
  // The C++ library reads Windows file times in whole seconds.
  EXPECT_EQ(ns / 1000000000, 1700000000);
#else
  // The nanoseconds given to setTimes survive exactly on POSIX: 1700000000 seconds and 123456789
  // nanoseconds read back as one count.
  EXPECT_EQ(ns, 1700000000'123456789);
#endif
  EXPECT_EQ(names(root_), std::vector<std::string>{"f"});
}

TEST_F(FileTest, FixedTemporaryNameReplacesALeftoverButNotThroughALink) {
  auto dir = Dir::open(root_.string());
  ASSERT_TRUE(dir.has_value());
  write(root_ / "victim", "precious");
  // Without links (Windows without the privilege) a plain leftover.
  const bool links = makeLink(root_ / "victim", root_ / "f.part");
  if (!links) write(root_ / "f.part", "leftover");
  // With a fixed temporary name, an existing "f.part" is removed first; when it is a link, the
  // link goes and victim is never written through it.
  auto f = AtomicFile::create(*dir, "f", "f.part");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->tempPath(), (root_ / "f.part").string());
  ASSERT_TRUE(f->write("data").has_value());
  ASSERT_TRUE(f->commit(0600).has_value());
  EXPECT_EQ(read(root_ / "f"), "data");
  EXPECT_EQ(read(root_ / "victim"), "precious");
  // Only f and victim remain, so the link at f.part is gone.
  EXPECT_EQ(names(root_), (std::vector<std::string>{"f", "victim"}));

  // Names are plain names inside the folder.
  EXPECT_FALSE(AtomicFile::create(*dir, "").has_value());
  // ".", ".." and a name with a slash are refused both as the final name and as the temporary
  // name.
  for (const char* bad : {".", "..", "a/b"}) {
    EXPECT_FALSE(AtomicFile::create(*dir, bad).has_value()) << bad;
    EXPECT_FALSE(AtomicFile::create(*dir, "g", bad).has_value()) << bad;
  }
}

TEST_F(FileTest, ChildFoldersAreNeverReachedThroughALink) {
  fs::create_directories(root_ / "real" / "sub");
  const bool links = makeLink(root_ / "real", root_ / "link", true);
  write(root_ / "file", "x");
  auto dir = Dir::open(root_.string());
  ASSERT_TRUE(dir.has_value());

  auto real = dir->child("real", false, 0755);
  ASSERT_TRUE(real.has_value()) << real.error().message();
  EXPECT_TRUE(real->child("sub", false, 0755).has_value());
  for (const char* name : {"link", "file"}) {
    if (!links && std::string_view(name) == "link") continue;
    auto c = dir->child(name, true, 0755);
    ASSERT_FALSE(c.has_value()) << name;
    // A link to a folder and a plain file fail alike, even with create set: child follows no link
    // and makes no folder over something that is already there.
    EXPECT_EQ(c.error().message(), (root_ / name).string() + " is not a folder (links are not followed)");
  }
  auto missing = dir->child("new", false, 0755);
  ASSERT_FALSE(missing.has_value());
  // Without create, a missing child fails with ENOENT in sysErrno.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  auto made = dir->child("new", true, 0710);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->path(), (root_ / "new").string());
#if !defined(_WIN32)
  // The umask is read by setting it to 0 and putting the old value back; the folder's mode is the
  // requested 0710 with the umask bits cleared, e.g. umask 022 leaves 0710 and umask 077 gives
  // 0700.
  expectMode(root_ / "new", 0710u & ~static_cast<unsigned>([] {
                              mode_t m = ::umask(0);
                              ::umask(m);
                              return m;
                            }()));
#endif
  EXPECT_TRUE(made->sync().has_value());

  // openOrCreate makes the missing parents a and b as well as c.
  auto deep = Dir::openOrCreate((root_ / "a" / "b" / "c").string(), 0700);
  ASSERT_TRUE(deep.has_value()) << deep.error().message();
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
  EXPECT_TRUE(syncDir((root_ / "a").string()).has_value());
}

}  // namespace
}  // namespace merivane::base
