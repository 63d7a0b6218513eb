/*
 * Turns the installer package's arguments into a PowerShell run of install.ps1 beside the
 * executable. msiSetup loads the saved settings, checks for enrollment, and passes both with the
 * arguments to prepareMsiArgs, which first cleans them through msiArgs. It then runs the script
 * through the environment's runner and feeds the output through a redactWriter keyed on the
 * enrollment key into one string, which goes to the log file or else to standard output. Settings
 * are written back only after a successful run that is not an uninstall and has a server.
 */
#include "installer/msi.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "platform/executable.h"
#include "platform/private_file.h"

namespace merivane::installer {
namespace {

#if defined(_WIN32)
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// A separator is added only when dir is non-empty and does not already end in one, so join("",
// "x") is "x" and join("C:\\", "x") is "C:\\x".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += kSep;
  out += name;
  return out;
}

// Accepts either slash style: "a/b/c.exe" gives "a/b", "/c.exe" keeps the root "/", and a bare
// name gives ".".
std::string dirOf(const std::string& path) {
  size_t i = path.find_last_of("/\\");
  if (i == std::string::npos) return ".";
  if (i == 0) return path.substr(0, 1);
  return path.substr(0, i);
}

bool isFlag(std::string_view a) { return a.starts_with("-"); }

// Only ASCII letters are lowercased, so "TRUE" and "Yes" count as true while "0", "" and "on" do
// not.
bool truthy(std::string_view v) {
  std::string l;
  for (char c : v) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return l == "1" || l == "true" || l == "yes";
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void writeStd(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Writes the log, when "logs" is a real folder (a link there is not
// followed), owner-only.
bool writeLog(const std::string& baseDir, std::string_view text) {
  // Any failure returns false, and msiSetup then prints the log text to standard output instead.
  auto dir = base::Dir::open(baseDir);
  if (!dir) return false;
  auto logs = dir->child("logs", false, 0);
  if (!logs) return false;
  auto f = base::AtomicFile::create(*logs, "msi-setup.log");
  return f && f->write(text) && f->commit(0600);
}

}  // namespace

std::vector<std::string> msiArgs(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A flag takes the next argument as its value only when that argument is not a flag itself, so
    // "-MsiNoTray -Server x" keeps "-MsiNoTray" as a lone switch.
    if (isFlag(a) && i + 1 < args.size() && !isFlag(args[i + 1])) {
      const std::string& v = args[i + 1];
      ++i;
      if (a == "-MsiNoTray") {
        if (truthy(v)) out.push_back("-NoTray");
      } else if (!v.empty()) {
        out.push_back(a);
        out.push_back(v);
      }
      continue;
    }
    out.push_back(a);
  }
  return out;
}

preparedMsi prepareMsiArgs(std::span<const std::string> args, bool enrolled, const msiSettings& saved) {
  std::vector<std::string> clean = msiArgs(args);
  preparedMsi p;
  std::set<std::string, std::less<>> given;
  std::string key;
  for (size_t i = 0; i < clean.size(); ++i) {
    const std::string& a = clean[i];
    // The key is taken out here, before anything reaches p.args or given, so the script's
    // arguments never carry it.
    if (a == "-EnrollKey" && i + 1 < clean.size()) {
      key = clean[++i];
      continue;
    }
    p.args.push_back(a);
    if (!isFlag(a)) continue;
    given.insert(a);
    // Only the three named flags also set the settings to remember.
    if (i + 1 < clean.size() && !isFlag(clean[i + 1])) {
      const std::string& v = clean[++i];
      p.args.push_back(v);
      if (a == "-Server") p.settings.server = v;
      if (a == "-ServerPin") p.settings.server_pin = v;
      if (a == "-DeviceName") p.settings.device_name = v;
    }
  }
  p.settings.no_tray = given.contains("-NoTray");
  // An uninstall returns before saved values are filled in and before the key is set, so neither
  // of them reaches the script.
  if (given.contains("-Uninstall")) return p;

  // The reference members let one loop append a missing flag with its saved value and record that
  // value in p.settings.
  struct Saved {
    const char* flag;
    const std::string& value;
    std::string& setting;
  };
  const Saved fill[] = {{"-Server", saved.server, p.settings.server},
                        {"-ServerPin", saved.server_pin, p.settings.server_pin},
                        {"-DeviceName", saved.device_name, p.settings.device_name}};
  for (const auto& f : fill) {
    if (given.contains(f.flag) || f.value.empty()) continue;
    p.args.push_back(f.flag);
    p.args.push_back(f.value);
    f.setting = f.value;
  }
  if (saved.no_tray && !given.contains("-NoTray")) {
    p.args.push_back("-NoTray");
    p.settings.no_tray = true;
  }
  if (!enrolled) p.key = std::move(key);
  return p;
}

size_t redactWriter::write(std::string_view data) {
  // With no secret nothing is held back, so data goes straight through, and an empty write makes
  // no sink call.
  if (secret_.empty()) {
    if (!data.empty()) out_(data);
    return data.size();
  }
  // Text held back from the last write is searched together with the new data; this is how a
  // secret split across writes is found.
  std::string buf = std::move(held_);
  held_.clear();
  buf.append(data);
  std::string out;
  size_t pos = 0;
  for (size_t i; (i = buf.find(secret_, pos)) != std::string::npos; pos = i + secret_.size()) {
    out.append(buf, pos, i - pos);
    out += "***";
  }
  // The longest end of the rest that the secret begins with waits for the
  // next write.
  size_t keep = std::min(secret_.size() - 1, buf.size() - pos);
  // For example, with secret "s3cr3t" and rest "key=s3c", keep starts at 5 and shrinks until the
  // tail "s3c" matches the secret's first 3 bytes, so "key=" passes on and "s3c" waits.
  for (; keep > 0; --keep) {
    if (buf.compare(buf.size() - keep, keep, secret_, 0, keep) == 0) break;
  }
  out.append(buf, pos, buf.size() - pos - keep);
  held_ = buf.substr(buf.size() - keep);
  if (!out.empty()) out_(out);
  return data.size();
}

void redactWriter::flush() {
  if (held_.empty()) return;
  std::string h = std::move(held_);
  held_.clear();
  out_(h);
}

std::string powershellPath(const std::string& systemRoot) {
  if (systemRoot.empty()) return "powershell.exe";
  return join(join(join(join(systemRoot, "System32"), "WindowsPowerShell"), "v1.0"), "powershell.exe");
}

msiEnv systemMsiEnv() {
  msiEnv e;
  std::string pd = env("ProgramData");
#if defined(_WIN32)
  if (pd.empty()) pd = "C:\\ProgramData";
  e.baseDir = join(pd, "Merivane");
#else
  e.baseDir = pd.empty() ? std::string("/var/lib/merivane") : join(pd, "Merivane");
#endif
  e.systemRoot = env("SystemRoot");
  e.runner = platform::systemRunner();
  e.out = [](std::string_view s) { writeStd(stdout, s); };
  e.err = [](std::string_view s) { writeStd(stderr, s); };
  return e;
}

int msiSetup(std::span<const std::string> args, const msiEnv& env) {
  std::string exe = env.exePath;
  if (exe.empty()) {
    auto p = platform::executablePath();
    if (!p) {
      env.err(p.error().message() + "\n");
      return 1;
    }
    exe = *p;
  }

  std::string deviceDir = join(env.baseDir, "device");
  std::string settingsPath = join(deviceDir, "msi-settings.json");
  msiSettings saved;
  if (auto text = base::readFile(settingsPath)) {
    // Text that does not parse resets to empty settings, so a damaged file acts like no file.
    if (!base::rec::fromJSON(*text, saved)) saved = msiSettings{};
  }
  std::error_code ec;
  // With the error_code overload, a failed check counts as not enrolled instead of throwing.
  bool enrolled = std::filesystem::exists(std::filesystem::u8path(join(deviceDir, "state.json")), ec);
  preparedMsi p = prepareMsiArgs(args, enrolled, saved);

  platform::Command c;
  c.program = powershellPath(env.systemRoot);
  c.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", join(dirOf(exe), "install.ps1")};
  c.args.insert(c.args.end(), p.args.begin(), p.args.end());
  if (!p.key.empty()) c.env.push_back("MERIVANE_AUTHKEY=" + p.key);

  // The script's output reaches the log only through the filter.
  std::string logged;
  redactWriter w(p.key, [&](std::string_view s) { logged.append(s); });
  // All script output is filtered after the run ends, and the same writer carries the failure
  // line, so the key is masked there too.
  platform::CommandResult r = env.runner->run(c);
  w.write(r.output);

  int code = 0;
  if (r.ok()) {
    bool uninstall = false;
    for (const auto& a : p.args) uninstall = uninstall || a == "-Uninstall";
    if (!uninstall && !p.settings.server.empty()) {
      if (auto st = platform::writePrivateFile(settingsPath, base::rec::toJSON(p.settings)); !st) {
        env.err(fmt::format("msi-setup: remembering the settings: {}\n", st.error()));
      }
    }
  } else {
    // The newline is added only when the output lacks one, so the msi-setup line always starts on
    // a line of its own.
    if (!r.output.empty() && r.output.back() != '\n') w.write("\n");
    w.write(fmt::format("msi-setup: {}\n", *r.err));
    // An exit code is passed on as it is. An error whose message starts with "signal: " gives -1,
    // and any other error, such as a script that never started, gives 1.
    if (auto x = r.err->exitCode()) {
      code = *x;
    } else if (r.err->message().starts_with("signal: ")) {
      code = -1;
    } else {
      code = 1;
    }
  }
  // The flush must come before the log is written, since it releases any tail held back as a
  // possible start of the key.
  w.flush();

  if (!writeLog(env.baseDir, logged)) env.out(logged);
  return code;
}

}  // namespace merivane::installer
