// A local apt repository for tests: a tiny package of our own installed in
// version 1 with version 2 offered from a folder, apt pointed at that folder
// only (its own source list, lists and cache), and everything removed
// afterwards. Needs root, dpkg-deb and apt-get; no network.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace merivane::patch::testing {

class LocalAptRepo {
 public:
  static bool usable() {
    return ::geteuid() == 0 && std::system("command -v dpkg-deb >/dev/null && command -v apt-get >/dev/null") == 0;
  }

  explicit LocalAptRepo(std::string suite = "stable-security")
      : pkg_(fmt::format("merivane-patch-probe-{}", ::getpid())),
        dir_(std::filesystem::temp_directory_path() / fmt::format("merivane-aptrepo-{}", ::getpid())) {
    namespace fs = std::filesystem;
    fs::remove_all(dir_);
    for (const char* d : {"repo", "lists/partial", "cache/archives/partial", "etc"}) fs::create_directories(dir_ / d);
    for (const char* v : {"1.0", "2.0"}) {
      fs::path src = dir_ / fmt::format("src-{}", v);
      fs::create_directories(src / "DEBIAN");
      std::ofstream(src / "DEBIAN" / "control") << fmt::format(
          "Package: {}\nVersion: {}\nArchitecture: all\nMaintainer: Merivane tests <tests@example.invalid>\n"
          "Description: a package that patch tests upgrade\n",
          pkg_, v);
      fs::path deb = dir_ / (std::string(v) == "1.0" ? "old.deb" : "repo/new.deb");
      sh(fmt::format("dpkg-deb -Zgzip --build {} {} >/dev/null", src.string(), deb.string()));
    }
    sh(fmt::format("cd {} && dpkg-scanpackages . /dev/null > Packages 2>/dev/null", (dir_ / "repo").string()));
    std::ofstream(dir_ / "repo" / "Release") << fmt::format("Origin: Merivane tests\nSuite: {}\nCodename: probe\n", suite);
    std::ofstream(dir_ / "etc" / "sources.list") << fmt::format("deb [trusted=yes] file:{} ./\n", (dir_ / "repo").string());
    sh(fmt::format("dpkg -i {} >/dev/null", (dir_ / "old.deb").string()));
  }
  ~LocalAptRepo() {
    sh(fmt::format("dpkg -r {} >/dev/null 2>&1", pkg_));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& package() const { return pkg_; }
  // apt options that make it see this repository only.
  std::vector<std::string> options() const {
    return {"-o", "Dir::Etc::SourceList=" + (dir_ / "etc" / "sources.list").string(),
            "-o", "Dir::Etc::SourceParts=" + (dir_ / "none").string(),
            "-o", "Dir::State::Lists=" + (dir_ / "lists").string(),
            "-o", "Dir::Cache=" + (dir_ / "cache").string()};
  }
  // The installed version, empty when none.
  std::string installed() const {
    std::string out;
    FILE* f = ::popen(fmt::format("dpkg-query -W -f='${{Version}}' {} 2>/dev/null", pkg_).c_str(), "r");
    if (!f) return out;
    char buf[128];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
    return out;
  }

 private:
  static void sh(const std::string& cmd) { (void)std::system(cmd.c_str()); }
  std::string pkg_;
  std::filesystem::path dir_;
};

}  // namespace merivane::patch::testing
