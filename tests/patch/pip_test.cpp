// PipUpgrade with the real pip: a virtual environment with an old release
// of a tiny library of our own, upgraded from a local folder of wheels; the
// same environment made writable by everyone is refused.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "patch/python.h"
#include "platform/command.h"

namespace merivane::patch {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds a pure-Python wheel of "merivane-tiny" in a version.
constexpr const char* kMakeWheel = R"(
import base64, hashlib, os, sys, zipfile
out, ver = sys.argv[1], sys.argv[2]
dist = "merivane_tiny-%s.dist-info" % ver
files = {
    "merivane_tiny/__init__.py": "VERSION = %r\n" % ver,
    dist + "/METADATA": "Metadata-Version: 2.1\nName: merivane-tiny\nVersion: %s\n" % ver,
    dist + "/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = []
for k, v in files.items():
    d = base64.urlsafe_b64encode(hashlib.sha256(v.encode()).digest()).rstrip(b"=").decode()
    record.append("%s,sha256=%s,%d" % (k, d, len(v.encode())))
record.append(dist + "/RECORD,,")
files[dist + "/RECORD"] = "\n".join(record) + "\n"
with zipfile.ZipFile(os.path.join(out, "merivane_tiny-%s-py3-none-any.whl" % ver), "w") as z:
    for k, v in files.items():
        z.writestr(k, v)
)";

platform::CommandResult run(std::string program, std::vector<std::string> args) {
  platform::Command c{std::move(program), std::move(args)};
  c.timeout = std::chrono::minutes(2);
  return platform::systemRunner()->run(c);
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "piptest-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string python3() {
  for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    if (fs::exists(p)) return p;
  }
  return "";
}

TEST(PipUpgrade, RealPipInVirtualEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "the trust check wants a root-owned environment";
  std::string py = python3();
  if (py.empty()) GTEST_SKIP() << "no python3";
  TempDir tmp;
  fs::path venv = tmp.path / "venv", wheels = tmp.path / "wheels";
  fs::create_directories(wheels);
  // Copies, not links: the trust check refuses links on the way to the
  // interpreter.
  auto mk = run(py, {"-m", "venv", "--copies", venv.string()});
  if (!mk.ok()) GTEST_SKIP() << "python3 -m venv: " << mk.output;
  for (const char* v : {"1.0", "2.0"}) {
    auto w = run(py, {"-c", kMakeWheel, wheels.string(), v});
    ASSERT_TRUE(w.ok()) << w.output;
  }
  const std::string vpy = (venv / "bin" / "python3").string();
  auto install = [&](const char* spec) {
    auto r = run(vpy, {"-m", "pip", "install", "--disable-pip-version-check", "--no-index", "--find-links",
                       wheels.string(), spec});
    ASSERT_TRUE(r.ok()) << r.output;
  };
  install("merivane-tiny==1.0");

  fs::path site;
  for (const auto& e : fs::directory_iterator(venv / "lib")) {
    if (e.path().filename().string().starts_with("python3")) site = e.path() / "site-packages";
  }
  ASSERT_FALSE(site.empty());
  const std::string meta = (site / "merivane_tiny-1.0.dist-info" / "METADATA").string();
  ASSERT_TRUE(fs::exists(meta));

  PipEnv env;
  env.index = {"--no-index", "--find-links", wheels.string()};
  env.profiles = "/home";
  auto up = PipUpgrade(base::Context::background(), "merivane-tiny", meta, "2.0", env);
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_EQ(*up, "");
  EXPECT_TRUE(fs::exists(site / "merivane_tiny-2.0.dist-info"));
  EXPECT_FALSE(fs::exists(meta));

  // The scanner's old path now: already updated.
  auto again = PipUpgrade(base::Context::background(), "merivane-tiny", meta, "2.0", env);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "already updated to 2.0; Wazuh catches up at its next scan");

  // Back to 1.0, and the environment's folder writable by everyone: pip is
  // not run as the service.
  install("merivane-tiny==1.0");
  ASSERT_EQ(::chmod(venv.c_str(), 0777), 0);
  auto refused = PipUpgrade(base::Context::background(), "merivane-tiny", meta, "2.0", env);
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_THAT(*refused, HasSubstr("this Python's folders can be changed by others, so Merivane won't run it as an "
                                  "administrator ("));
  EXPECT_THAT(*refused, HasSubstr(venv.string() + " can be changed by S-1-1-0"));
  EXPECT_TRUE(fs::exists(meta));
  EXPECT_FALSE(fs::exists(site / "merivane_tiny-2.0.dist-info"));
}

}  // namespace
}  // namespace merivane::patch
