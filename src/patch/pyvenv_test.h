// A virtual environment for tests: made with the system's python3 (copies,
// not links), with wheels of a tiny library of our own, "merivane-tiny", in
// versions 1.0 and 2.0 in a local folder, and 1.0 installed. No package
// index is involved. Everything is removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/command.h"

namespace merivane::patch::testing {

class TinyVenv {
 public:
  // Why no environment can be made here; empty when one can.
  std::string skip;

  TinyVenv() {
    namespace fs = std::filesystem;
    std::string t = (fs::temp_directory_path() / "tinyvenv-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    std::string py;
    for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
      if (fs::exists(p)) {
        py = p;
        break;
      }
    }
    if (py.empty()) {
      skip = "no python3";
      return;
    }
    fs::create_directories(wheels());
    auto mk = run(py, {"-m", "venv", "--copies", venv().string()});
    if (!mk.ok()) {
      skip = "python3 -m venv: " + mk.output;
      return;
    }
    for (const char* v : {"1.0", "2.0"}) {
      auto w = run(py, {"-c", kMakeWheel, wheels().string(), v});
      if (!w.ok()) {
        skip = "making a wheel: " + w.output;
        return;
      }
    }
    if (auto err = install("1.0")) {
      skip = *err;
      return;
    }
    for (const auto& e : fs::directory_iterator(venv() / "lib")) {
      if (e.path().filename().string().starts_with("python3")) site_ = e.path() / "site-packages";
    }
    if (site_.empty()) skip = "no site-packages in the environment";
  }
  ~TinyVenv() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path venv() const { return root_ / "venv"; }
  std::filesystem::path wheels() const { return root_ / "wheels"; }
  std::filesystem::path site() const { return site_; }
  // The metadata path of a version, as a scanner reports it.
  std::string metadata(const std::string& version) const {
    return (site_ / ("merivane_tiny-" + version + ".dist-info") / "METADATA").string();
  }
  bool has(const std::string& version) const {
    return std::filesystem::exists(site_ / ("merivane_tiny-" + version + ".dist-info"));
  }
  // pip's options that find the wheels.
  std::vector<std::string> index() const { return {"--no-index", "--find-links", wheels().string()}; }

  // Installs a version; the error text when that fails.
  std::optional<std::string> install(const std::string& version) {
    auto r = run((venv() / "bin" / "python3").string(),
                 {"-m", "pip", "install", "--disable-pip-version-check", "--no-index", "--find-links",
                  wheels().string(), "merivane-tiny==" + version});
    if (r.ok()) return std::nullopt;
    return "pip install: " + r.output;
  }

 private:
  static platform::CommandResult run(std::string program, std::vector<std::string> args) {
    platform::Command c{std::move(program), std::move(args)};
    c.timeout = std::chrono::minutes(2);
    return platform::systemRunner()->run(c);
  }

  static constexpr const char* kMakeWheel = R"(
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

  std::filesystem::path root_;
  std::filesystem::path site_;
};

}  // namespace merivane::patch::testing
