// Python outside the service's own patch run: vulnerable libraries upgraded
// with pip by the service (only when the interpreter and its folders can be
// changed by administrators alone), and whole Python release lines moved to
// a newer one (install the new line, re-install the libraries there, remove
// the old one when no project environment still uses it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "platform/command.h"

namespace merivane::patch {

// The package index pip reads from (its simple API).
inline constexpr std::string_view kPackageIndex = "https://pypi.org/simple";

// The error kinds callers act on.
inline constexpr std::string_view kAlreadyUpdatedKind = "already_updated";
inline constexpr std::string_view kUserPythonKind = "user_python";
inline constexpr std::string_view kUserPythonText = "installed in a user's own Python";

// "already updated to <version>; ...": the library at that path was
// replaced by another version since the scanner looked.
base::Error AlreadyUpdated(std::string_view version);
// The version of an AlreadyUpdated error; empty for any other error.
std::string alreadyUpdatedVersion(const base::Error& e);
bool isUserPython(const base::Error& e);

// The files a library's layout is read from; the defaults read the disk.
struct PyFiles {
  std::function<bool(const std::string&)> exists;
  std::function<bool(const std::string&)> isDir;
  std::function<std::vector<std::string>(const std::string&)> list;  // names in a folder
};
PyFiles realPyFiles();

// What PipUpgrade reaches. Empty members fall back to the machine's.
struct PipEnv {
  std::shared_ptr<platform::CommandRunner> runner;
  // Where pip looks for releases; empty: --index-url kPackageIndex.
  std::vector<std::string> index;
  // Whether the service may run the interpreter; empty: adminOnlyInstall of
  // the interpreter and its site-packages folder, and the interpreter itself.
  std::function<base::Status(const std::string& python, const std::string& sitePackages)> trust;
  std::optional<std::string> profiles;  // the users' profiles folder; unset: the registry's
  PyFiles files;
  char sep = 0;  // path separator; 0: the system's ('\\' on Windows, '/' elsewhere)
};

// ---- Work queued for the signed-in users' trays (node state)

// A library in a user's own Python.
struct PipJob {
  std::string Name{};
  std::string Path{};  // the library's metadata path as the scanner reported it
  std::string Fixed{};
  bool operator==(const PipJob&) const = default;
  static constexpr std::string_view kName = "PipJob";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("name", &PipJob::Name), field("path", &PipJob::Path),
                           field("fixed", &PipJob::Fixed, kOmit));
  }
};
inline constexpr size_t kMaxUserPipJobs = 50;

// A per-user install of a Python line to move to a newer one.
struct PyLineJob {
  std::string Old{};
  std::string New{};
  std::string Name{};
  std::vector<std::string> DoneUsers{};  // never sent to a tray
  bool operator==(const PyLineJob&) const = default;
  static constexpr std::string_view kName = "PyLineJob";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("old", &PyLineJob::Old), field("new", &PyLineJob::New),
                           field("name", &PyLineJob::Name, kOmit), field("done_users", &PyLineJob::DoneUsers, kOmit));
  }
};
inline constexpr size_t kMaxUserPyLineJobs = 10;

// ---- Libraries (pip.cpp)

// "name" or "name>=fixed".
base::Result<std::string> pipRequirement(std::string_view name, std::string_view fixed);

struct PipLayout {
  std::string python;
  std::string sitePackages;
  std::string prefix;
};
// Where the library whose metadata is at path lives, and the interpreter
// that owns it.
base::Result<PipLayout> pipLayout(std::string_view name, std::string_view path, const PipEnv& env = {});
// Whether the service may run python on sitePackages; a Python below the
// users' profiles folder gives the user-Python error.
base::Status pipAccount(const std::string& python, const std::string& sitePackages, const PipEnv& env = {});
// pip's outcome: empty note = upgraded; a note = a person must act.
base::Result<std::string> pipResult(std::string_view name, std::string_view output,
                                    const std::optional<base::Error>& err);
std::string pipLastLine(std::string_view output, const std::optional<base::Error>& err);
// "-" and "." become "_", lower case.
std::string pypiNorm(std::string_view name);
bool localAbs(std::string_view path, char sep);
bool sameResolved(const std::string& a, const std::string& b);

// Upgrades one library to at least fixed (when given): an empty note is
// success, a note means a person must act, an error is a failure (or the
// already-updated / user-Python errors).
base::Result<std::string> PipUpgrade(const base::Context& ctx, std::string_view name, std::string_view path,
                                     std::string_view fixed, const PipEnv& env = {});

// ---- Release lines (pyline.cpp)

// One installed library.
struct pyLib {
  std::string Name;
  std::string Version;
  // name>=version,<major+1 for a plain numeric version, else the name.
  std::string Requirement() const;
  bool operator==(const pyLib&) const = default;
};
// The libraries pip installed in a site-packages folder, sorted by name.
std::vector<pyLib> installedLibs(const std::string& sitePackages);

struct UserPython {
  std::string SID;
  std::string Dir;
  bool operator==(const UserPython&) const = default;
};

// The registry values FindPython reads: the default value of a key under a
// root ("HKLM" or "HKU\\<SID>"), in the 64-bit or the 32-bit view, and the
// loaded user hives.
struct PyRegistry {
  std::function<std::optional<std::string>(const std::string& root, const std::string& key, bool view32)> read;
  std::function<std::vector<std::string>()> userHives;
  std::function<bool(const std::string&)> exists;
};
PyRegistry realPyRegistry();
std::string pythonDirIn(const PyRegistry& reg, const std::string& root, std::string_view line);
struct PythonInstalls {
  std::string machine;
  std::vector<UserPython> users;
};
PythonInstalls FindPython(std::string_view line, const PyRegistry& reg = realPyRegistry());

// How release-line work is carried out.
class PyRunner {
 public:
  virtual ~PyRunner() = default;
  virtual base::Status MayCopyLibs(const std::string& oldDir) = 0;
  virtual platform::CommandResult Pip(const base::Context& ctx, const std::string& python,
                                      const std::vector<std::string>& args) = 0;
  virtual std::string PythonDir(std::string_view line) = 0;
  virtual platform::CommandResult Winget(const base::Context& ctx, const std::vector<std::string>& args) = 0;
};

// The service's runner: machine-wide installs, winget through runner, and
// pip only for interpreters that pass the trust check (remembered per
// interpreter).
std::unique_ptr<PyRunner> ServicePyRunner(std::shared_ptr<platform::CommandRunner> runner,
                                          std::function<std::string()> winget, PyRegistry reg = realPyRegistry(),
                                          std::vector<std::string> index = {});

struct PyLineResult {
  std::string NewDir;
  std::vector<std::string> Moved;
  std::vector<std::string> NotMoved;
  std::vector<std::string> Venvs;
  bool Removed = false;
  std::string Error;
  std::string Old, New, Name;
  bool Machine = false;
  std::vector<std::string> Drives;

  std::string Summary() const;
};

// How long the search for project environments may take.
inline constexpr std::chrono::minutes kVenvSearchLimit{3};

PyLineResult UpgradePythonLine(const base::Context& ctx, PyRunner& runner, std::string_view oldLine,
                               std::string_view newLine, std::string_view name, bool machine,
                               const std::vector<std::string>& drives,
                               std::chrono::nanoseconds venvLimit = kVenvSearchLimit);

// Folders below the drives (9 levels) whose pyvenv.cfg names oldDir as its
// base; finished false when ctx ended or the limit passed first.
std::pair<std::vector<std::string>, bool> venvsUsing(const base::Context& ctx, const std::string& oldDir,
                                                     const std::vector<std::string>& drives,
                                                     std::chrono::nanoseconds limit);

// The first n entries and "and N more".
std::vector<std::string> clipList(const std::vector<std::string>& list, size_t n);
std::string errOr(const std::optional<base::Error>& err);

}  // namespace merivane::patch
