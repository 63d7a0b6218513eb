/*
 * Installs and manages the SIEM agent on this host: layoutFor picks each system's install
 * directory, file names and service, and systemWazuh resolves every file against the configured
 * directory. Download fetches a package over HTTPS into a randomly named file in the temporary
 * directory and returns its path, which Install then hands to msiexec, dpkg or rpm. ReadConf and
 * WriteConf read and replace the agent's configuration and key file, keeping their owner, and
 * Restart and Stop drive the service. Every command goes through the runner in the options, so it
 * can be replaced.
 */
#include "wazuh/system.h"

#include <openssl/rand.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "http/client.h"

namespace merivane::wazuh {
namespace {

#if defined(_WIN32)
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif


// Adds a separator only when dir has no trailing one: join("/var/ossec", "etc/ossec.conf") gives
// "/var/ossec/etc/ossec.conf", and an empty dir gives the name alone.
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += kSep;
  out += name;
  return out;
}

// Trims surrounding whitespace, then keeps what follows the last newline: "x\nfailed: y \r\n"
// gives "failed: y", and output of only whitespace gives "".
std::string lastLine(std::string_view out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '\t')) {
    out.remove_suffix(1);
  }
  while (!out.empty() && (out.front() == '\n' || out.front() == '\r' || out.front() == ' ' || out.front() == '\t')) {
    out.remove_prefix(1);
  }
  size_t nl = out.find_last_of('\n');
  std::string_view l = nl == std::string_view::npos ? out : out.substr(nl + 1);
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
  return std::string(l);
}

platform::Command cmd(std::string program, std::vector<std::string> args) {
  platform::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  // Every command built here is marked hidden.
  c.hidden = true;
  return c;
}

}  // namespace

std::optional<agentLayout> layoutFor(std::string_view os) {
  if (os == "windows") {
    // Windows file names are plain names inside the directory, while Linux ones are relative paths
    // below /var/ossec.
    return agentLayout{"C:\\Program Files (x86)\\ossec-agent", "ossec.conf", "client.keys", "wazuh-agent.state",
                       "WazuhSvc", true};
  }
  if (os == "linux") {
    return agentLayout{"/var/ossec", "etc/ossec.conf", "etc/client.keys", "var/run/wazuh-agentd.state",
                       "wazuh-agent", false};
  }
  return std::nullopt;
}

std::string_view thisOS() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

// An empty string means there is no package: Windows has only amd64, and Linux prefers dpkg to
// rpm, so ("linux", "arm64", true, true) gives "linux/arm64/deb".
std::string packageKey(std::string_view os, std::string_view arch, bool dpkg, bool rpm) {
  if (os == "windows") return arch == "amd64" ? "windows/amd64" : "";
  if (os != "linux" || (arch != "amd64" && arch != "arm64")) return "";
  if (dpkg) return fmt::format("linux/{}/deb", arch);
  if (rpm) return fmt::format("linux/{}/rpm", arch);
  return "";
}

std::string thisPackageKey() {
#if defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#else
  constexpr std::string_view arch = "amd64";
#endif
#if defined(_WIN32)
  return packageKey(thisOS(), arch, false, false);
#else
  std::error_code ec;
  // An error while checking counts as the file being absent.
  bool dpkg = std::filesystem::exists("/usr/bin/dpkg", ec);
  bool rpm = std::filesystem::exists("/usr/bin/rpm", ec);
  return packageKey(thisOS(), arch, dpkg, rpm);
#endif
}

systemWazuh::systemWazuh(systemWazuhOptions o) : o_(std::move(o)) {
  if (o_.os.empty()) o_.os = std::string(thisOS());
  // layoutFor knows every system this program is built for.
  layout_ = layoutFor(o_.os).value_or(agentLayout{});
  if (o_.dir.empty()) o_.dir = layout_.dir;
  if (!o_.runner) o_.runner = platform::systemRunner();
  if (o_.tempDir.empty()) {
    std::error_code ec;
    auto t = std::filesystem::temp_directory_path(ec);
    auto u8 = t.u8string();
    // u8string yields char8_t, hence the copy through iterators; if the temporary directory cannot
    // be found, the current one is used.
    o_.tempDir = ec ? std::string(".") : std::string(u8.begin(), u8.end());
  }
}

std::string systemWazuh::path(std::string_view name) const { return join(o_.dir, name); }

bool systemWazuh::Installed() {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::u8path(path(layout_.conf)), ec);
}

std::string systemWazuh::AgentState() {
  auto text = base::readFile(path(layout_.state));
  return text ? ParseAgentState(*text) : std::string();
}

base::Result<std::string> systemWazuh::Download(const base::Context& ctx, const Package& p) {
  // Only over a checked TLS connection: the checksum guards the content, the
  // transport keeps the fetch from being steered.
  if (!p.URL.starts_with("https://")) return base::failf("download: {} is not an HTTPS address", p.URL);
  http::ClientOptions co;
  co.timeout = o_.downloadTimeout;
  co.maxBodyBytes = o_.maxDownloadBytes;
  co.maxIdlePerHost = 0;
  co.tls = o_.tls;
  http::Client client(co);
  auto resp = client.get(p.URL, ctx);
  if (!resp) return wrapErr("download", resp.error());
  if (resp->status != 200) return base::failf("download: {}", resp->statusLine());

  unsigned char rnd[8];
  // Aborts rather than fall back to a name that could be guessed; the 8 bytes give 16 hex digits,
  // as in "merivane-wazuh-<16 hex>.deb".
  if (RAND_bytes(rnd, sizeof rnd) != 1) std::abort();
  std::string name = "merivane-wazuh-";
  for (unsigned char c : rnd) name += fmt::format("{:02x}", c);
  name += "." + p.Kind;
  auto dir = base::Dir::open(o_.tempDir);
  if (!dir) return wrapErr("download", dir.error());
  auto f = base::AtomicFile::create(*dir, name);
  if (!f) return wrapErr("download", f.error());
  if (auto st = f->write(resp->body); !st) return wrapErr("download", st.error());
  // Mode 0600 leaves the downloaded package readable only by its owner.
  if (auto st = f->commit(0600); !st) return wrapErr("download", st.error());
  return dir->pathOf(name);
}

base::Status systemWazuh::Install(const base::Context& ctx, const std::string& file, const Package& p) {
  platform::Command c;
  if (layout_.windows) {
    c = cmd("msiexec.exe", {"/i", file, "/qn", "/norestart"});
  } else if (p.Kind == "deb") {
    c = cmd("dpkg", {"-i", file});
  } else if (p.Kind == "rpm") {
    c = cmd("rpm", {"-i", file});
  } else {
    return base::failf("\"{}\" packages cannot be installed on this system", p.Kind);
  }
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Context::Clock::now());
    // The timeout is at least 1 ms, so a deadline already passed by 3 s gives 1 ms rather than a
    // negative or zero value.
    c.timeout = std::max(left, std::chrono::milliseconds(1));
  }
  platform::CommandResult r = o_.runner->run(c);
  // installError puts the program first, as in "dpkg: <error>".
  if (!r.ok()) return base::fail(installError{c.program, *r.err, r.output}.error());
  return {};
}

base::Result<std::string> systemWazuh::ReadConf() { return base::readFile(path(layout_.conf)); }

base::Status systemWazuh::WriteConf(std::string_view conf, std::string_view keyLine) {
  // The conf is written first; if that fails, the key file is left as it was.
  if (auto st = writeReplace(path(layout_.conf), conf, 0640); !st) return st;
  return writeReplace(path(layout_.keys), keyLine, 0640);
}

base::Result<std::string> systemWazuh::runOut(platform::Command c) {
  platform::CommandResult r = o_.runner->run(c);
  if (r.ok()) return std::move(r.output);
  // A failure is reported by the output's last line when there is one, as "systemctl: <line>", or
  // else by the runner's error.
  std::string last = lastLine(r.output);
  if (last.empty()) return base::fail(*r.err);
  return base::failf("{}: {}", c.program, last);
}

base::Status systemWazuh::Restart() {
  const std::string& svc = layout_.service;
  base::Result<std::string> r;
  if (layout_.windows) {
    // The result of each of these preparatory commands is ignored; only the final start decides
    // the status.
    o_.runner->run(cmd("sc.exe", {"config", svc, "start=", "auto"}));
    o_.runner->run(cmd("net.exe", {"stop", svc}));
    r = runOut(cmd("net.exe", {"start", svc}));
  } else {
    // Enabling may fail without failing the restart; only the restart's result is returned.
    o_.runner->run(cmd("systemctl", {"enable", svc}));
    r = runOut(cmd("systemctl", {"restart", svc}));
  }
  if (!r) return base::fail(r.error());
  return {};
}

base::Status systemWazuh::Stop() {
  const std::string& svc = layout_.service;
  base::Result<std::string> r;
  if (layout_.windows) {
    // The stop's result is ignored, since the service may not be running; disabling it decides the
    // status.
    o_.runner->run(cmd("net.exe", {"stop", svc}));
    r = runOut(cmd("sc.exe", {"config", svc, "start=", "disabled"}));
  } else {
    o_.runner->run(cmd("systemctl", {"stop", svc}));
    r = runOut(cmd("systemctl", {"disable", svc}));
  }
  if (!r) return base::fail(r.error());
  return {};
}

base::Error installError::error() const { return base::Error(command + ": " + err.message()); }

base::Status writeReplace(const std::string& path, std::string_view data, uint32_t mode) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
#if !defined(_WIN32)
  struct stat old{};
  // The old owner is recorded before the replacement, because the new file takes the owner of the
  // process that writes it.
  bool existed = ::stat(path.c_str(), &old) == 0;
#endif
  auto f = base::AtomicFile::create(path, name + ".merivane-new");
  if (!f) return base::fail(f.error());
  if (auto st = f->write(data); !st) return st;
  if (auto st = f->commit(mode); !st) return st;
#if !defined(_WIN32)
  struct stat now{};
  // Only when the file existed before and its owner or group changed is chown called, so a file
  // owned by the agent's group keeps that group after being replaced.
  if (existed && ::stat(path.c_str(), &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::chown(path.c_str(), old.st_uid, old.st_gid) != 0) {
    return base::failf("{}: keeping its owner: {}", path, std::generic_category().message(errno));
  }
#endif
  return {};
}

}  // namespace merivane::wazuh
