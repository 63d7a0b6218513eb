// Vulnerable Python libraries: find the interpreter a library belongs to
// from the metadata path the scanner reported, make sure only
// administrators can change that Python, and upgrade the library with pip
// in isolated mode from a fixed index, wheels only.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "base/text.h"
#include "patch/patch.h"
#include "patch/python.h"
#include "patch/trust.h"

namespace merivane::patch {
namespace fs = std::filesystem;
namespace {

// Upper bound on one pip run; a nearer context deadline shortens it.
constexpr std::chrono::minutes kPipLimit{10};

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// A zero sep in the env means this platform's separator, so tests can use either path style.
char sepOf(const PipEnv& env) { return env.sep ? env.sep : kSep; }

std::vector<std::string> components(std::string_view p, char sep) {
  std::vector<std::string> out;
  for (auto& c : base::split(p, sep)) out.push_back(std::move(c));
  return out;
}

// Joins the first n parts with sep; an empty result with '/' becomes the root "/".
std::string joinPath(const std::vector<std::string>& parts, size_t n, char sep) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += sep;
    out += parts[i];
  }
  if (out.empty() && sep == '/') out = "/";
  return out;
}

// Requires a digit right after the prefix, so "requests_" matches "requests_2_31_0_dist_info" but
// not "requests_toolbelt_1_0_0_dist_info".
bool followedByDigit(std::string_view s, std::string_view prefix) {
  return s.size() > prefix.size() && base::startsWith(s, prefix) && s[prefix.size()] >= '0' &&
         s[prefix.size()] <= '9';
}

// Starts from the real filesystem and keeps each callback the env supplies, so an env may replace
// just one.
PyFiles filled(const PyFiles& f) {
  PyFiles r = realPyFiles();
  if (f.exists) r.exists = f.exists;
  if (f.isDir) r.isDir = f.isDir;
  if (f.list) r.list = f.list;
  return r;
}

}  // namespace

// alreadyUpdatedVersion reads the version back out of this exact text, up to the ';', so both must
// change together.
base::Error AlreadyUpdated(std::string_view version) {
  return base::Error(fmt::format("already updated to {}; Wazuh catches up at its next scan", version))
      .withKind(std::string(kAlreadyUpdatedKind));
}

std::string alreadyUpdatedVersion(const base::Error& e) {
  if (!e.is(kAlreadyUpdatedKind)) return "";
  std::string_view m = e.message();
  constexpr std::string_view kHead = "already updated to ";
  if (!base::startsWith(m, kHead)) return "";
  m.remove_prefix(kHead.size());
  return std::string(m.substr(0, m.find(';')));
}

bool isUserPython(const base::Error& e) { return e.is(kUserPythonKind); }

// Filesystem errors read as false or as an empty list. Listings are sorted, so lookups go through
// entries in a fixed order.
PyFiles realPyFiles() {
  PyFiles f;
  f.exists = [](const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  f.isDir = [](const std::string& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
  };
  f.list = [](const std::string& p) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  return f;
}

// Lowercases and turns each '-' and '.' into '_', so folder names and package names compare alike:
// "Foo.Bar-baz" gives "foo_bar_baz".
std::string pypiNorm(std::string_view name) {
  std::string out = base::toLower(name);
  std::replace(out.begin(), out.end(), '-', '_');
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

// With backslashes, only a drive path such as "C:\x" passes. With '/', the path must start with
// one slash, not two. Any "." or ".." part refuses the path.
bool localAbs(std::string_view p, char sep) {
  if (sep == '\\') {
    if (p.size() < 3 || !std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':' || p[2] != '\\') return false;
    p.remove_prefix(3);
  } else {
    if (p.empty() || p[0] != '/' || base::startsWith(p, "//")) return false;
    p.remove_prefix(1);
  }
  for (const auto& c : base::split(p, sep)) {
    if (c == "." || c == "..") return false;
  }
  return true;
}

bool sameResolved(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  if (ea || eb) return false;
#ifdef _WIN32
  return base::equalFold(ca.string(), cb.string());
#else
  return ca == cb;
#endif
}

// The name must start and end with a letter or digit and the version must start with a digit, so
// neither can begin with '-'. ("requests", "2.32.0") gives "requests>=2.32.0"; an empty fixed
// version gives the bare name.
base::Result<std::string> pipRequirement(std::string_view name, std::string_view fixed) {
  static const std::regex kName(R"(^[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?$)");
  static const std::regex kVersion(R"(^[0-9][0-9A-Za-z.+!]*$)");
  std::string n(name), f(fixed);
  if (!std::regex_match(n, kName)) return base::failf("{} is not a Python package name", base::quote(name));
  if (f.empty()) return n;
  if (!std::regex_match(f, kVersion)) return base::failf("{} is not a version", base::quote(fixed));
  return n + ">=" + f;
}

base::Result<PipLayout> pipLayout(std::string_view name, std::string_view rawPath, const PipEnv& env) {
  const char sep = sepOf(env);
  const PyFiles files = filled(env.files);
  std::string path(rawPath);
  // Forward slashes are turned into backslashes before any check.
  if (sep == '\\') std::replace(path.begin(), path.end(), '/', '\\');
  if (!localAbs(path, sep)) return base::failf("{} isn't a path on this computer", base::quote(path));
  auto parts = components(path, sep);
  const std::string& last = parts.back();
  // More than four parts are needed because the folders back to n-4 are read below.
  if (parts.size() <= 4 || !(base::equalFold(last, "METADATA") || base::equalFold(last, "PKG-INFO"))) {
    return base::fail("Wazuh doesn't say which Python it's installed in");
  }
  const size_t n = parts.size();
  const std::string normName = pypiNorm(name);
  // The folder above the file must be this package's metadata folder:
  // ".../site-packages/requests-2.31.0.dist-info/METADATA" normalizes to
  // "requests_2_31_0_dist_info".
  if (!followedByDigit(pypiNorm(parts[n - 2]), normName + "_")) {
    return base::failf("{} isn't {}'s metadata", path, name);
  }
  const std::string& above = parts[n - 3];
  if (above == "dist-packages") {
    return base::fail("installed by the system's package manager: its update comes from there");
  }
  if (above != "site-packages") return base::failf("not in a Python's site-packages ({})", path);
  const std::string site = joinPath(parts, n - 2, sep);

  // With the file gone, another dist-info of the same package in site means it was upgraded. The
  // version is the stem after its last '-', so "requests-2.32.3.dist-info" gives "2.32.3".
  if (!files.exists(path)) {
    for (const auto& entry : files.list(site)) {
      if (!base::endsWith(entry, ".dist-info")) continue;
      std::string stem = entry.substr(0, entry.size() - std::string_view(".dist-info").size());
      if (!followedByDigit(pypiNorm(stem), normName + "_")) continue;
      return std::unexpected(AlreadyUpdated(stem.substr(stem.rfind('-') + 1)));
    }
    return base::failf("no longer installed ({})", path);
  }

  // The folder above site-packages tells the layout. "Lib" is the Windows form,
  // prefix\Lib\site-packages, with python.exe in the prefix or in its Scripts folder. "pythonX.Y"
  // is the POSIX form, prefix/lib/python3.12/site-packages, with prefix/bin/python3.12 or
  // prefix/bin/python3.
  const std::string& layoutDir = parts[n - 4];
  std::vector<std::string> candidates;
  std::string prefix;
  // Appends each part to prefix with one separator between, adding none after a prefix that
  // already ends in sep.
  auto in = [&](std::initializer_list<std::string_view> rest) {
    std::string p = prefix;
    for (auto r : rest) {
      if (p.empty() || p.back() != sep) p += sep;
      p += r;
    }
    return p;
  };
  if (base::equalFold(layoutDir, "Lib")) {
    prefix = joinPath(parts, n - 4, sep);
    candidates = {in({"python.exe"}), in({"Scripts", "python.exe"})};
  } else if (base::startsWith(layoutDir, "python") && n > 5) {
    prefix = joinPath(parts, n - 5, sep);
    candidates = {in({"bin", layoutDir}), in({"bin", "python3"})};
  } else if (base::startsWith(base::toLower(layoutDir), "python3")) {
    return base::failf("installed with pip --user: run `python -m pip install --upgrade {}` as that user", name);
  }
  // The first candidate that exists and is not a folder wins.
  for (const auto& c : candidates) {
    if (files.exists(c) && !files.isDir(c)) return PipLayout{c, site, prefix};
  }
  return base::failf("can't find the Python that {} belongs to", path);
}

// Checks go through env.trust when it is set. Otherwise the install folders and then the
// interpreter itself must be administrator-only, and the second check runs only after the first
// passes.
base::Status pipAccount(const std::string& python, const std::string& sitePackages, const PipEnv& env) {
  base::Status st;
  if (env.trust) {
    st = env.trust(python, sitePackages);
  } else {
    st = adminOnlyInstall(python, sitePackages);
    // The interpreter itself is what the service runs.
    if (st) st = adminOnly(python, kInstallRights);
  }
  if (st) return {};
  const char sep = sepOf(env);
  // On failure, a Python under the profiles folder is marked as a user's Python. The folder's
  // trailing separator is dropped and one is added back, so "C:\Users2\..." isn't taken as under
  // "C:\Users"; the comparison ignores case.
  std::string profiles = env.profiles ? *env.profiles : profilesDir();
  if (!profiles.empty()) {
    std::string low = base::toLower(python), lp = base::toLower(profiles);
    if (!lp.empty() && lp.back() == sep) lp.pop_back();
    if (base::startsWith(low, lp + sep)) {
      return std::unexpected(
          base::Error(fmt::format("{} ({})", kUserPythonText, st.error().message())).withKind(std::string(kUserPythonKind)));
    }
  }
  return st;
}

// Returns the last non-blank line of output, else the error's message, else empty.
std::string pipLastLine(std::string_view output, const std::optional<base::Error>& err) {
  auto ls = base::split(base::trimSpace(output), '\n');
  for (auto it = ls.rbegin(); it != ls.rend(); ++it) {
    std::string_view t = base::trimSpace(*it);
    if (!t.empty()) return std::string(t);
  }
  return err ? err->message() : "";
}

// A value is empty when pip succeeded and otherwise tells what a person must do. Known pip outputs
// become such texts, checked in this order; anything else is a failure carrying pip's last line.
base::Result<std::string> pipResult(std::string_view name, std::string_view output,
                                    const std::optional<base::Error>& err) {
  if (!err) return std::string();
  if (output.find("externally-managed-environment") != std::string_view::npos) {
    return fmt::format("this Python is managed by the system's package manager: update {} with it", name);
  }
  if (output.find("No module named pip") != std::string_view::npos) {
    return fmt::format("this Python has no pip: install pip, or update {} another way", name);
  }
  if (output.find("No matching distribution") != std::string_view::npos) {
    return fmt::format("no ready-built (wheel) release of a fixed {} for this Python: upgrade it by hand", name);
  }
  return base::fail("pip: " + pipLastLine(output, err));
}

base::Result<std::string> PipUpgrade(const base::Context& ctx, std::string_view name, std::string_view path,
                                     std::string_view fixed, const PipEnv& env) {
  // Name and version are checked before any path is read. Layout errors other than already-updated
  // come back as a text, not a failure.
  auto req = pipRequirement(name, fixed);
  if (!req) return std::unexpected(req.error());
  auto layout = pipLayout(name, path, env);
  if (!layout) {
    const base::Error& e = layout.error();
    if (e.is(kAlreadyUpdatedKind)) {
      std::string installed = alreadyUpdatedVersion(e);
      // With fixed "2.32.0" and "2.31.5" now installed, the result asks to wait for the next scan.
      // With "2.32.3", or a version VersionNewer can't read, the already-updated error passes on.
      if (!fixed.empty() && VersionNewer(fixed, installed)) {
        return fmt::format(
            "changed to {} since Wazuh's last scan, still older than the fixed {}: patch again after Wazuh's next scan",
            installed, fixed);
      }
      return std::unexpected(e);
    }
    return e.message();
  }
  if (auto st = pipAccount(layout->python, layout->sitePackages, env); !st) {
    // A user's Python stays a failure of its own kind. Other ownership failures become a text
    // asking the owner to upgrade.
    if (isUserPython(st.error())) return std::unexpected(st.error());
    return fmt::format(
        "this Python's folders can be changed by others, so Merivane won't run it as an administrator ({}): upgrade {} "
        "as its owner",
        st.error().message(), name);
  }
  platform::Command c;
  c.program = layout->python;
  // -I runs Python isolated from environment variables and user site-packages. --isolated keeps
  // pip from reading its environment and config, and --only-binary :all: allows wheels only.
  c.args = {"-I", "-m", "pip", "--isolated", "install", "--upgrade", "--disable-pip-version-check", "--no-input",
            "--only-binary", ":all:"};
  if (env.index.empty()) {
    c.args.insert(c.args.end(), {"--index-url", std::string(kPackageIndex)});
  } else {
    // An index in the env replaces the default index-url arguments whole.
    c.args.insert(c.args.end(), env.index.begin(), env.index.end());
  }
  c.args.push_back(*req);
  // No user or site configuration.
  c.env = {sepOf(env) == '\\' ? "PIP_CONFIG_FILE=NUL" : "PIP_CONFIG_FILE=/dev/null"};
  c.timeout = kPipLimit;
  // The timeout is the time left before ctx's deadline, held between 1 ms and kPipLimit, so a
  // deadline already past still gives 1 ms.
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Context::Clock::now());
    c.timeout = std::clamp(left, std::chrono::milliseconds(1), c.timeout);
  }
  c.hidden = true;
  auto runner = env.runner ? env.runner : platform::systemRunner();
  auto r = runner->run(c);
  return pipResult(name, r.output, r.err);
}

}  // namespace merivane::patch
