// A stand-in for the installed SIEM agent in tests: the package "download"
// is a real temporary file with the content the test sets, the install marks
// the agent installed, and the configuration, key line, state and service
// calls live in memory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "wazuh/system.h"

namespace merivane::wazuh::testing {

inline constexpr std::string_view kSampleConf =
    "<ossec_config>\n"
    "  <client>\n"
    "    <server>\n"
    "      <address>siem.example</address>\n"
    "      <port>1514</port>\n"
    "    </server>\n"
    "  </client>\n"
    "</ossec_config>\n";

class FakeInstaller : public wazuhInstaller {
 public:
  FakeInstaller() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mvwzfake-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~FakeInstaller() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs f under the lock (what the test reads or sets while the agent runs).
  template <class F>
  auto locked(F&& f) -> decltype(f()) {
    std::lock_guard lk(mu);
    return f();
  }
  std::mutex mu;

  // What the test sets.
  std::string packageContent = "package";
  std::string conf = std::string(kSampleConf);
  std::string agentState;
  bool installed = false;
  std::optional<base::Error> downloadErr, installErr, restartErr, stopErr;

  // What the keeper did.
  std::string writtenConf, writtenKeyLine;
  int downloads = 0, installs = 0, restarts = 0, stops = 0;
  std::string lastDownload;

  std::string AgentState() override { return locked([&] { return agentState; }); }
  base::Result<std::string> Download(const base::Context&, const Package&) override {
    std::lock_guard lk(mu);
    ++downloads;
    if (downloadErr) return base::fail(*downloadErr);
    lastDownload = dir_ + "/merivane-wazuh-" + std::to_string(downloads) + ".msi";
    std::ofstream(lastDownload, std::ios::binary) << packageContent;
    return lastDownload;
  }
  base::Status Install(const base::Context&, const std::string& file, const Package&) override {
    std::lock_guard lk(mu);
    ++installs;
    if (!std::filesystem::exists(file)) return base::fail("msiexec.exe: no such file");
    if (installErr) return base::fail(*installErr);
    installed = true;
    return {};
  }
  bool Installed() override { return locked([&] { return installed; }); }
  base::Result<std::string> ReadConf() override { return locked([&] { return conf; }); }
  base::Status WriteConf(std::string_view c, std::string_view keyLine) override {
    std::lock_guard lk(mu);
    conf = writtenConf = std::string(c);
    writtenKeyLine = std::string(keyLine);
    return {};
  }
  base::Status Restart() override {
    std::lock_guard lk(mu);
    ++restarts;
    if (restartErr) return base::fail(*restartErr);
    return {};
  }
  base::Status Stop() override {
    std::lock_guard lk(mu);
    ++stops;
    if (stopErr) return base::fail(*stopErr);
    return {};
  }

 private:
  std::string dir_;
};

}  // namespace merivane::wazuh::testing
