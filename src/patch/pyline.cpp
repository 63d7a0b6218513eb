// Moving a Python install to a newer release line: install the new line
// with winget, re-install the old line's libraries there (staying on their
// major versions), and remove the old line unless a project environment is
// still based on it.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "base/file.h"
#include "base/text.h"
#include "patch/patch.h"
#include "patch/python.h"
#include "patch/trust.h"
#include "platform/machine.h"

namespace merivane::patch {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::minutes kWingetLimit{20};
constexpr std::chrono::minutes kPipLimit{10};
constexpr int kVenvDepth = 9;

// Accepts a single letter or digit, or a name that starts and ends with a letter or digit and has
// only letters, digits, '.', '_' and '-' between; for example "zope.interface" passes and "-x" or
// "a_" fails.
bool validName(const std::string& n) {
  static const std::regex kName(R"(^[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?$)");
  return std::regex_match(n, kName);
}

// Gives pip's last meaningful line from the output or error, falling back to a fixed text so that
// messages never end in an empty reason.
std::string lastOf(const platform::CommandResult& r) {
  std::string l = pipLastLine(r.output, r.err);
  return l.empty() ? "no error reported" : l;
}

// Folds a path for comparison: normalizes it lexically, drops trailing separators while keeping at
// least one character, and lower-cases it, so "C:\Python311\" and "c:\python311" compare equal.
std::string cleanFold(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return base::toLower(s);
}

// Matches a folder name case-insensitively against a fixed list, so the search prunes these
// folders at any depth.
bool skipFolder(const std::string& name) {
  static const char* const kSkip[] = {"node_modules", ".git",     "windows",      "$recycle.bin",
                                      "program files", "program files (x86)", "programdata", "temp",
                                      "system volume information"};
  std::string low = base::toLower(name);
  return std::any_of(std::begin(kSkip), std::end(kSkip), [&](const char* s) { return low == s; });
}

}  // namespace

std::string errOr(const std::optional<base::Error>& err) { return err ? err->message() : "no error reported"; }

// Keeps the first n entries and adds a count of the rest; with n=4 and six entries the result is
// four entries plus "and 2 more".
std::vector<std::string> clipList(const std::vector<std::string>& list, size_t n) {
  if (list.size() <= n) return list;
  std::vector<std::string> out(list.begin(), list.begin() + static_cast<ptrdiff_t>(n));
  out.push_back(fmt::format("and {} more", list.size() - n));
  return out;
}

// A version that fails the pattern gives the bare name. Otherwise the leading digits are the major
// version: "2.31.0" gives "requests>=2.31.0,<3", "2024.1" gives "<2025", and "10a1" gives the bare
// name because a non-'.' follows the digits.
std::string pyLib::Requirement() const {
  static const std::regex kVersion(R"(^[0-9][0-9A-Za-z.+!]*$)");
  if (!std::regex_match(Version, kVersion)) return Name;
  size_t i = 0;
  uint64_t major = 0;
  while (i < Version.size() && Version[i] >= '0' && Version[i] <= '9' && i < 18) major = major * 10 + (Version[i++] - '0');
  if (i == 0 || (i < Version.size() && Version[i] != '.')) return Name;
  return fmt::format("{}>={},<{}", Name, Version, major + 1);
}

// Finds *.dist-info folders and sorts them so that duplicates resolve the same way on every run.
std::vector<pyLib> installedLibs(const std::string& sitePackages) {
  std::vector<pyLib> out;
  std::set<std::string> seen;
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (fs::directory_iterator it(sitePackages, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && base::endsWith(it->path().filename().string(), ".dist-info")) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    std::string stem = d.filename().string();
    stem.resize(stem.size() - std::string_view(".dist-info").size());
    // The folder stem splits at its last '-': "requests-2.31.0" gives name "requests" and version
    // "2.31.0". A stem without '-' is skipped.
    size_t dash = stem.rfind('-');
    if (dash == std::string::npos) continue;
    pyLib lib{stem.substr(0, dash), stem.substr(dash + 1)};
    std::string norm = pypiNorm(lib.Name);
    // Drops pip, setuptools and wheel, compared by normalized name, and names the validator
    // rejects.
    if (norm == "pip" || norm == "setuptools" || norm == "wheel" || !validName(lib.Name)) continue;
    // Libraries with a direct_url.json are skipped, and so are libraries whose INSTALLER file
    // names anything but pip. A library with no INSTALLER file is kept.
    if (fs::exists(d / "direct_url.json", ec)) continue;
    if (auto inst = base::readFile((d / "INSTALLER").string())) {
      if (base::trimSpace(*inst) != "pip") continue;
    }
    // Names that differ only in '-', '.' or case count as one library; the first one in sorted
    // folder order wins.
    if (!seen.insert(norm).second) continue;
    out.push_back(std::move(lib));
  }
  // The order is case-sensitive byte order of Name, not normalized order.
  std::sort(out.begin(), out.end(), [](const pyLib& a, const pyLib& b) { return a.Name < b.Name; });
  return out;
}

PyRegistry realPyRegistry() {
  PyRegistry r;
  // Reads the key's default (unnamed) value; exists accepts only regular files.
  r.read = [](const std::string& root, const std::string& key, bool view32) -> std::optional<std::string> {
    return platform::registryText(root, key, "", view32);
  };
  r.userHives = [] { return platform::loadedUserHives(); };
  r.exists = [](const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  return r;
}

// Returns the first candidate whose InstallPath value is non-empty and whose folder holds
// python.exe. The candidates are tried in this order: the line's key in the 64-bit view, then its
// "-32" key in the 32-bit view, then the "-32" key in the 64-bit view. Trailing backslashes are
// removed first. The result is empty when no candidate fits.
std::string pythonDirIn(const PyRegistry& reg, const std::string& root, std::string_view line) {
  const std::string base = "SOFTWARE\\Python\\PythonCore\\";
  const struct {
    std::string key;
    bool view32;
  } tries[] = {{base + std::string(line) + "\\InstallPath", false},
               {base + std::string(line) + "-32\\InstallPath", true},
               {base + std::string(line) + "-32\\InstallPath", false}};
  for (const auto& t : tries) {
    auto v = reg.read(root, t.key, t.view32);
    if (!v || v->empty()) continue;
    std::string dir = *v;
    while (!dir.empty() && dir.back() == '\\') dir.pop_back();
    if (!dir.empty() && reg.exists(dir + "\\python.exe")) return dir;
  }
  return "";
}

PythonInstalls FindPython(std::string_view line, const PyRegistry& reg) {
  PythonInstalls out;
  out.machine = pythonDirIn(reg, "HKLM", line);
  for (const auto& sid : reg.userHives()) {
    // Only hives whose SID has one of these two prefixes are searched, and "_Classes" hives are
    // skipped.
    if (!(base::startsWith(sid, "S-1-5-21-") || base::startsWith(sid, "S-1-12-1-")) || base::endsWith(sid, "_Classes")) {
      continue;
    }
    std::string dir = pythonDirIn(reg, "HKU\\" + sid, line);
    if (!dir.empty()) out.users.push_back(UserPython{sid, dir});
  }
  return out;
}

namespace {

class servicePyRunner final : public PyRunner {
 public:
  // A null runner falls back to the system runner.
  servicePyRunner(std::shared_ptr<platform::CommandRunner> r, std::function<std::string()> winget, PyRegistry reg,
                  std::vector<std::string> index)
      : runner_(r ? std::move(r) : platform::systemRunner()),
        winget_(std::move(winget)),
        reg_(std::move(reg)),
        index_(std::move(index)) {}

  // Copying libraries requires the old interpreter and its folder to pass adminOnlyInstall. The
  // failure reason is wrapped so that it can be shown against each library.
  base::Status MayCopyLibs(const std::string& oldDir) override {
    if (auto st = adminOnlyInstall((fs::path(oldDir) / "python.exe").string(), oldDir); !st) {
      return base::failf("others can change the old Python ({}), so its list of libraries isn't trusted",
                         st.error().message());
    }
    return {};
  }

  platform::CommandResult Pip(const base::Context& ctx, const std::string& python,
                              const std::vector<std::string>& args) override {
    // Each interpreter is checked once, keyed by the exact path string, and the outcome, success
    // or error, is cached. A different spelling of the same path is checked again.
    auto it = checked_.find(python);
    if (it == checked_.end()) {
      fs::path p(python);
      auto st = adminOnlyInstall(python, p.parent_path().string());
      it = checked_.emplace(python, st ? std::optional<base::Error>{} : std::optional<base::Error>(st.error())).first;
    }
    // An interpreter that failed the check is never run. The returned result carries only the
    // error.
    if (it->second) {
      platform::CommandResult r;
      r.err = base::Error(fmt::format("the new Python can be changed by others: {}", it->second->message()));
      return r;
    }
    platform::Command c;
    c.program = python;
    // -I and --isolated keep pip away from environment variables, user site-packages and user
    // configuration. PIP_CONFIG_FILE=NUL also keeps pip from reading a config file.
    c.args = {"-I", "-m", "pip", "--isolated"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    // The index options go after the caller's arguments; with no configured index, pip is pointed
    // at kPackageIndex.
    if (index_.empty()) {
      c.args.insert(c.args.end(), {"--index-url", std::string(kPackageIndex)});
    } else {
      c.args.insert(c.args.end(), index_.begin(), index_.end());
    }
    c.env = {"PIP_CONFIG_FILE=NUL"};
    c.timeout = limited(ctx, kPipLimit);
    c.hidden = true;
    return runner_->run(c);
  }

  // Reads only HKLM, so this runner sees machine-wide installs only.
  std::string PythonDir(std::string_view line) override { return pythonDirIn(reg_, "HKLM", line); }

  platform::CommandResult Winget(const base::Context& ctx, const std::vector<std::string>& args) override {
    std::string w = winget_ ? winget_() : "";
    if (w.empty()) {
      platform::CommandResult r;
      r.err = base::Error("winget is not installed");
      return r;
    }
    platform::Command c{w, args};
    c.timeout = limited(ctx, kWingetLimit);
    c.hidden = true;
    return runner_->run(c);
  }

 private:
  // Clamps the time left before ctx's deadline to between 1 ms and limit. With 3 minutes left and
  // a 10-minute limit the timeout is 3 minutes; a deadline already past gives 1 ms.
  static std::chrono::milliseconds limited(const base::Context& ctx, std::chrono::milliseconds limit) {
    if (auto dl = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Context::Clock::now());
      return std::clamp(left, std::chrono::milliseconds(1), limit);
    }
    return limit;
  }

  std::shared_ptr<platform::CommandRunner> runner_;
  std::function<std::string()> winget_;
  PyRegistry reg_;
  std::vector<std::string> index_;
  std::map<std::string, std::optional<base::Error>> checked_;  // newChecked: per interpreter
};

}  // namespace

std::unique_ptr<PyRunner> ServicePyRunner(std::shared_ptr<platform::CommandRunner> runner,
                                          std::function<std::string()> winget, PyRegistry reg,
                                          std::vector<std::string> index) {
  return std::make_unique<servicePyRunner>(std::move(runner), std::move(winget), std::move(reg), std::move(index));
}

std::pair<std::vector<std::string>, bool> venvsUsing(const base::Context& ctx, const std::string& oldDir,
                                                     const std::vector<std::string>& drives,
                                                     std::chrono::nanoseconds limit) {
  // One deadline covers all drives together, not each drive.
  const auto end = base::Context::Clock::now() + limit;
  const std::string want = cleanFold(oldDir);
  std::set<std::string> found;
  bool finished = true;
  for (const auto& drive : drives) {
    std::error_code ec;
    fs::recursive_directory_iterator it(drive, fs::directory_options::skip_permission_denied, ec), stop;
    // An iteration error ends only that drive's walk, and finished stays true.
    for (; !ec && it != stop; it.increment(ec)) {
      // A cancelled context or the passed deadline stops every remaining drive and reports
      // finished as false.
      if (ctx.done() || base::Context::Clock::now() > end) {
        finished = false;
        break;
      }
      std::error_code e2;
      if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
      if (skipFolder(it->path().filename().string())) {
        it.disable_recursion_pending();
        continue;
      }
      // depth() is 0 for a drive's direct children, so folders at depth 8 are still checked for
      // pyvenv.cfg but are not descended into. That gives nine levels at most.
      if (it.depth() + 1 >= kVenvDepth) it.disable_recursion_pending();
      if (!fs::is_regular_file(it->path() / "pyvenv.cfg", e2)) continue;
      auto home = pyvenvHome(it->path().string());
      // An environment counts when its recorded home folds to the old install folder. The std::set
      // keeps the result sorted and without duplicates.
      if (home && cleanFold(*home) == want) found.insert(it->path().string());
    }
    if (!finished) break;
  }
  return {std::vector<std::string>(found.begin(), found.end()), finished};
}

PyLineResult UpgradePythonLine(const base::Context& ctx, PyRunner& runner, std::string_view oldLine,
                               std::string_view newLine, std::string_view name, bool machine,
                               const std::vector<std::string>& drives, std::chrono::nanoseconds venvLimit) {
  PyLineResult res;
  res.Old = oldLine;
  res.New = newLine;
  res.Name = name;
  res.Machine = machine;
  res.Drives = drives;
  static const std::regex kLine(R"(^3\.[0-9]{1,2}$)");
  std::string o(oldLine), n(newLine);
  // Both lines must look like "3.x" or "3.xx", and the new line must be newer, for example "3.11"
  // to "3.12".
  if (!std::regex_match(o, kLine) || !std::regex_match(n, kLine) || !VersionNewer(n, o)) {
    res.Error = "not a move to a newer Python line";
    return res;
  }
  std::string oldDir = runner.PythonDir(o);
  if (oldDir.empty()) {
    res.Error = "Python " + o + " isn't installed here (for this scope)";
    return res;
  }
  const std::string scope = machine ? "machine" : "user";
  const std::string flag = machine ? "1" : "0";
  res.NewDir = runner.PythonDir(n);
  if (res.NewDir.empty()) {
    // InstallAllUsers and InstallLauncherAllUsers follow the scope, "1" for machine and "0" for
    // user.
    auto r = runner.Winget(ctx, {"install", "--id", "Python.Python." + n, "--exact", "--silent", "--scope", scope,
                                 "--accept-package-agreements", "--accept-source-agreements",
                                 "--disable-interactivity", "--override",
                                 "/quiet InstallAllUsers=" + flag + " PrependPath=1 Include_launcher=1 "
                                 "InstallLauncherAllUsers=" + flag});
    // Whether the install worked is decided by looking the line up again, not by winget's result.
    // r only supplies the failure reason.
    res.NewDir = runner.PythonDir(n);
    if (res.NewDir.empty()) {
      res.Error = "installing Python " + n + " failed: " + lastOf(r);
      return res;
    }
  }

  auto libs = installedLibs((fs::path(oldDir) / "Lib" / "site-packages").string());
  // When the old install fails the trust check, every library is still listed as not moved with
  // the reason, and none is installed.
  if (auto st = runner.MayCopyLibs(oldDir); !st) {
    for (const auto& l : libs) res.NotMoved.push_back(l.Name + " (not copied: " + st.error().message() + ")");
    libs.clear();
  }
  const std::string newPython = (fs::path(res.NewDir) / "python.exe").string();
  for (const auto& l : libs) {
    // A cancelled context returns before the old line can be removed.
    if (ctx.done()) {
      res.Error = "stopped";
      return res;
    }
    // Only ready-built packages are allowed. The requirement keeps each library on the major
    // version it had.
    auto r = runner.Pip(ctx, newPython,
                        {"install", "--upgrade", "--disable-pip-version-check", "--no-input", "--only-binary", ":all:",
                         l.Requirement()});
    if (r.ok()) {
      res.Moved.push_back(l.Name);
    } else {
      std::string why = r.output.find("No matching distribution") != std::string::npos
                            ? "no ready-built release for Python " + n
                            : lastOf(r);
      res.NotMoved.push_back(l.Name + " (" + why + ")");
    }
  }

  // Removal is held back if any environment is found, if the search did not finish, or if any
  // library was not moved. Venvs then holds a reason in place of paths.
  auto [venvs, finished] = venvsUsing(ctx, oldDir, drives, venvLimit);
  if (!venvs.empty()) {
    res.Venvs = venvs;
  } else if (!finished) {
    res.Venvs = {"possibly more (the search for them didn't finish in time)"};
  } else if (!res.NotMoved.empty()) {
    res.Venvs = {"its libraries that couldn't be moved"};
  }
  if (!res.Venvs.empty()) return res;

  std::vector<std::string> args{"uninstall", "--id", "Python.Python." + o, "--exact", "--silent", "--scope", scope,
                                "--accept-source-agreements", "--disable-interactivity"};
  auto r = runner.Winget(ctx, args);
  // The uninstall by id is checked by looking the line up again. If the line is still there, and
  // the given name belongs to the old line, the uninstall is retried by name; r keeps the last
  // attempt for the error text.
  if (!runner.PythonDir(o).empty() && !name.empty() && PyLineOf(name) == o) {
    args[1] = "--name";
    args[2] = std::string(name);
    r = runner.Winget(ctx, args);
  }
  // Removed depends only on whether the old line can still be found.
  if (runner.PythonDir(o).empty()) {
    res.Removed = true;
  } else {
    res.Error = "Python " + n + " is installed, but removing " + o + " failed: " + lastOf(r) +
                "; remove it in Settings > Apps";
  }
  return res;
}

std::string PyLineResult::Summary() const {
  // An error replaces the whole summary. Otherwise NotMoved is shortened to 6 entries and Venvs to
  // 4.
  if (!Error.empty()) return fmt::format("moving Python {} to {}: {}", Old, New, Error);
  std::string s = fmt::format("Python {} installed ({})", New, NewDir);
  if (!Moved.empty()) s += fmt::format(", {} librar{} moved to it", Moved.size(), Moved.size() == 1 ? "y" : "ies");
  if (!NotMoved.empty()) s += "; not moved: " + fmt::format("{}", fmt::join(clipList(NotMoved, 6), ", "));
  if (Removed) {
    s += fmt::format("; Python {} removed", Old);
  } else if (!Venvs.empty()) {
    s += fmt::format("; Python {} kept: project environments still use it ({}): recreate them with {}, then patch again",
                     Old, fmt::join(clipList(Venvs, 4), ", "), New);
  }
  return s;
}

}  // namespace merivane::patch
