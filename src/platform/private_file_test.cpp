/*
 * Checks writePrivateFile in a fresh temporary folder. A missing parent is created owner-only, and
 * a second write replaces the content whole and leaves no temporary file behind. An existing
 * folder keeps its mode, and a path that runs through a regular file fails.
 */
#include "platform/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace merivane::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFile, OwnerOnlyFolderAndFileReplacedWhole) {
  // The process id keeps concurrent runs apart, and remove_all clears what an earlier run left.
  fs::path dir = fs::temp_directory_path() / ("private-file-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string path = (dir / "sub" / "admin.json").string();
  ::umask(022);
  ASSERT_TRUE(writePrivateFile(path, "first").has_value());
  ASSERT_TRUE(writePrivateFile(path, "second").has_value());
  std::ifstream f(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), "second");
  // With umask 022 the defaults would be 0644 and 0755, so 0600 and 0700 show that the modes are
  // set explicitly.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(dir / "sub").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1) << "no temporary file";
  // A folder that exists keeps its permissions.
  fs::permissions(dir / "sub", fs::perms(0755));
  ASSERT_TRUE(writePrivateFile(path, "third").has_value());
  EXPECT_EQ(fs::status(dir / "sub").permissions() & fs::perms::all, fs::perms(0755));
  // A file where the folder should be.
  auto bad = writePrivateFile((dir / "sub" / "admin.json" / "x").string(), "x");
  ASSERT_FALSE(bad.has_value());
  // admin.json is a regular file, so making a folder under it fails with the not-a-directory
  // error.
  EXPECT_NE(bad.error().message().find("not a directory"), std::string::npos) << bad.error().message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace merivane::platform
