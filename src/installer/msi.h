// The installer step: the Windows installer package runs the executable as
// "merivane msi-setup" with its properties as arguments. msiSetup turns them
// into the arguments of the installation script "install.ps1" beside the
// executable, remembers the server settings between installs, hands an
// enrollment key to the script only through its environment (and only while
// the device is not enrolled), and logs the script's output with the key
// masked.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "platform/command.h"

namespace merivane::installer {

// "msi-settings.json": what the last successful install was given.
struct msiSettings {
  std::string server;
  std::string server_pin;
  std::string device_name;
  bool no_tray = false;

  bool operator==(const msiSettings&) const = default;

  static constexpr std::string_view kName = "msiSettings";
  static constexpr auto fields() {
    using namespace merivane::base::rec;
    return std::make_tuple(field("server", &msiSettings::server, kOmit),
                           field("server_pin", &msiSettings::server_pin, kOmit),
                           field("device_name", &msiSettings::device_name, kOmit),
                           field("no_tray", &msiSettings::no_tray, kOmit));
  }
};

// Cleans the installer's arguments: a flag followed by a value (an argument
// that does not begin with "-", possibly empty) is kept with its value, or
// dropped with it when the value is empty (a property left blank);
// "-MsiNoTray V" becomes "-NoTray" when V is 1, true or yes (any case) and
// nothing otherwise. Everything else stays as it is.
std::vector<std::string> msiArgs(std::span<const std::string> args);

struct preparedMsi {
  std::vector<std::string> args;  // for the script
  std::string key;                // the enrollment key to hand over; empty: none
  msiSettings settings;           // to remember after a successful install
};

// The script's arguments, the enrollment key and the settings to remember,
// from the installer's arguments, whether the device is enrolled already and
// the saved settings (which fill in what this install does not give, except
// for an uninstall).
preparedMsi prepareMsiArgs(std::span<const std::string> args, bool enrolled, const msiSettings& saved);

// An output filter that masks a secret: each occurrence becomes "***". A
// secret split across two writes is masked too: the end of a write that
// could be the start of the secret is held back until the next write (or
// flush) shows whether it is. An empty secret passes everything unchanged.
class redactWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  redactWriter(std::string secret, Sink out) : secret_(std::move(secret)), out_(std::move(out)) {}

  // Passes data on, masked; returns the size of data.
  size_t write(std::string_view data);
  // Passes on what is held back.
  void flush();

 private:
  std::string secret_;
  Sink out_;
  std::string held_;
};

// What msiSetup works with; systemMsiEnv() gives the real ones.
struct msiEnv {
  std::string baseDir;     // ProgramData\Merivane: "device" and "logs" lie in it
  std::string exePath;     // this executable; empty: looked up
  std::string systemRoot;  // the Windows folder; empty: powershell.exe from PATH
  std::shared_ptr<platform::CommandRunner> runner;
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
};

msiEnv systemMsiEnv();

// Runs the installation script; returns the process's exit status: 0 on
// success, the script's exit code when it failed with one (-1 when it ended
// without one), 1 when it could not run.
int msiSetup(std::span<const std::string> args, const msiEnv& env);

// The path of "powershell.exe" under systemRoot (or the bare name).
std::string powershellPath(const std::string& systemRoot);

}  // namespace merivane::installer
