/*
 * Implements the files and drive commands. Each checks its sub-command name, parses flags, then
 * dispatches. For files, cmdFiles builds a Files value whose fields the flag set fills in.
 * Files::run then resolves credentials from the device state, the environment token or the saved
 * session, with --coord overriding the address. It makes one FilesClient call per sub-command and
 * prints rows or a one-line summary. cmdDrive instead talks to the agent's drive address, listing
 * shares or handing mount and unmount to a command runner; exit codes are 0 on success, 1 on a
 * failed operation and 2 on usage or flag errors.
 */
#include "cmd/merivane/files.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/login.h"
#include "agent/state.h"
#include "base/flags.h"
#include "base/text.h"
#include "cmd/merivane/backup.h"
#include "cmd/merivane/up.h"
#include "drives/drive.h"
#include "drives/files.h"
#include "platform/terminal.h"
#include "service/service.h"

namespace merivane::cmd {
namespace {

constexpr std::string_view kFilesUsage =
    "merivane files: shared files in your organization's storage cluster\n"
    "\n"
    "  merivane files login --coord URL --org ORG    sign in with your work account\n"
    "  merivane files shares                         the shares you can use\n"
    "  merivane files ls SHARE[:/folder]             list a folder\n"
    "  merivane files get SHARE:/path/file [LOCAL]   download a file\n"
    "  merivane files put LOCAL SHARE:/path/file     upload a file (a path ending in / keeps the name)\n"
    "  merivane files mkdir SHARE:/folder            create a folder\n"
    "  merivane files rm SHARE:/path                 delete a file or a folder\n"
    "  merivane files mv SHARE:/from /to             move or rename\n"
    "\n"
    "  --as-device: use the computer's own identity (for servers); the share must grant\n"
    "  its device:, tag: or kind: name.\n";

constexpr std::string_view kDriveUsage =
    "merivane drive: shared folders as network drives\n"
    "\n"
    "  merivane drive list                  shares this computer can open\n"
    "  merivane drive mount SHARE [Z:]      map a share as a drive (Windows: a drive letter; macOS: a volume)\n"
    "  merivane drive unmount Z:|SHARE      remove the mapping\n"
    "\n"
    "The Merivane agent serves the drives on 127.0.0.1:5005 under /dav/ with the computer's\n"
    "identity; access follows the share's grants for the user or the computer. --drives\n"
    "changes the address.\n";

// Flushes after every write so that text on out and err appears in call order, even when both are
// files or pipes.
void write(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Prints the usage text and returns 2, the usage exit code, so callers can write return
// usage(...).
int usage(std::FILE* err, std::string_view text) {
  write(err, text);
  return 2;
}

std::string trimSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Per-invocation state of the files command. coord, org, stateDir and asDevice are filled by flag
// parsing in cmdFiles before run is called. io refers to cmdFiles' own copy of FilesIO, which
// outlives this value.
struct Files {
  FilesIO& io;
  base::Context ctx;
  std::string coord, org, stateDir;
  bool asDevice = false;

  // Prints the error's message on err and maps every failure to exit code 1.
  int fail(const base::Error& e) {
    write(io.err, e.message() + "\n");
    return 1;
  }
  // An explicit io.terminal wins; otherwise progress drawing follows whether standard error is a
  // terminal.
  bool terminal() const { return io.terminal.value_or(platform::isTerminal(platform::StdStream::kErr)); }
  // Uses the injected lookup when one is set so tests can supply their own environment; an unset
  // variable reads as "".
  std::string env(const std::string& k) const {
    if (io.env) return io.env(k);
    const char* v = std::getenv(k.c_str());
    return v ? v : "";
  }

  struct Creds {
    std::string coord, token;
  };
  // Picks the address and token in a fixed priority. With --as-device it uses the agent state in
  // stateDir. Otherwise a non-empty MERIVANE_FILES_TOKEN is used with MERIVANE_COORD. Failing
  // both, it uses the session saved by login. A non-empty --coord then replaces the address from
  // any of the three sources.
  base::Result<Creds> creds() {
    Creds c;
    if (asDevice) {
      auto s = agent::LoadState(stateDir);
      // A state that fails to load is passed on unchanged, so run prints its message and exits 1.
      if (!s) return std::unexpected(s.error());
      c = {trimSlash(s->coordURL), s->machineToken};
    } else if (std::string tok = env("MERIVANE_FILES_TOKEN"); !tok.empty()) {
      c = {trimSlash(env("MERIVANE_COORD")), tok};
    } else {
      // The session file is looked up in io.stateDir, not in the --state value, which only the
      // device path reads.
      auto fc = drives::loadFilesCreds(drives::filesCredsPath(io.stateDir));
      if (!fc) return base::fail("not signed in: run `merivane files login --coord https://... --org yourorg`");
      c = {fc->coord, fc->token};
    }
    if (!coord.empty()) c.coord = trimSlash(coord);
    return c;
  }

  // Needs both --coord and --org. It then runs the sign-in with purpose "files" and saves the
  // coordinator address (trailing slashes removed), token and user before greeting. Nothing is
  // saved when sign-in fails or returns an empty token.
  int login() {
    if (coord.empty() || org.empty()) return fail(base::Error("--coord and --org are required"));
    proto::LoginStartRequest req;
    req.network = org;
    req.purpose = "files";
    auto res = io.orgLogin(ctx, coord, req);
    if (!res) return fail(res.error());
    if (res->api_token.empty()) return fail(base::Error("sign-in: the server sent no API token"));
    if (auto st = drives::saveFilesCreds(drives::filesCredsPath(io.stateDir), {trimSlash(coord), res->api_token, res->user});
        !st) {
      return fail(st.error());
    }
    write(io.out, fmt::format("Signed in as {}.\n", res->user));
    return 0;
  }

  // The progress callback of one transfer.
  drives::Progress progress(ProgressLine& line, std::string name) {
    // The returned callback holds line by reference, so it must not be called after line is
    // destroyed. start is taken here, so the rate counts from when the callback is made.
    auto start = std::chrono::steady_clock::now();
    return [&line, name = std::move(name), start](int64_t done, int64_t total) {
      // A negative total means the size is unknown, and the " of ..." part is left out.
      std::string of = total >= 0 ? " of " + drives::humanSize(total) : "";
      // The second argument to show is true only while no bytes have moved yet.
      line.show(fmt::format("{}: 1 file, {}{}{}", name, drives::humanSize(done), of,
                            progressRate(done, std::chrono::steady_clock::now() - start)),
                done == 0);
    };
  }

  // Any sub-command not matched below is mv, since cmdFiles admits only the known names. Its
  // second argument is a plain path inside the same share, not SHARE:/path.
  int run(const std::string& sub, const std::vector<std::string>& a) {
    if (sub == "login") return login();
    // Credentials are resolved for every sub-command but login, so a missing session fails before
    // any positional argument is read.
    auto c = creds();
    if (!c) return fail(c.error());
    drives::FilesClient fc(c->coord, c->token, ctx);
    if (sub == "shares") {
      auto list = fc.shares();
      if (!list) return fail(list.error());
      if (list->empty()) write(io.out, "Nothing is shared with you yet.\n");
      for (const auto& s : *list) write(io.out, drives::shareRow(s) + "\n");
      return 0;
    }
    // put is the only sub-command whose share argument comes second, after LOCAL. argsFit has
    // already ensured that a holds enough elements for each sub-command reaching this line, and
    // login and shares returned above.
    auto arg = drives::parseShareArg(sub == "put" ? a[1] : a[0]);
    if (!arg) return fail(arg.error());
    if (sub == "ls") {
      auto list = fc.list(*arg);
      if (!list) return fail(list.error());
      for (const auto& e : *list) write(io.out, drives::entryRow(e) + "\n");
      return 0;
    }
    if (sub == "get") {
      // Without LOCAL, the file is saved under the path's last name in the current directory; the
      // test expects "Finance:/reports/" to be saved as "reports".
      std::string local = a.size() > 1 ? a[1] : drives::baseName(arg->path);
      int64_t n;
      {
        ProgressLine line(io.err, terminal());
        auto r = fc.get(*arg, local, progress(line, local));
        if (!r) {
          line.clear();
          return fail(r.error());
        }
        n = *r;
      }
      write(io.out, fmt::format("{} -> {} ({})\n", a[0], local, drives::humanSize(n)));
      return 0;
    }
    if (sub == "put") {
      drives::ShareArg to = *arg;
      // A destination ending in "/" keeps the local file's name: "a.txt" sent to "Finance:/in/"
      // uploads to "/in/a.txt".
      if (to.path.ends_with('/')) to.path += drives::baseName(a[0]);
      int64_t n;
      {
        ProgressLine line(io.err, terminal());
        auto r = fc.put(a[0], to, progress(line, a[0]));
        if (!r) {
          line.clear();
          return fail(r.error());
        }
        n = *r;
      }
      write(io.out, fmt::format("{} -> {} ({})\n", a[0], to.path, drives::humanSize(n)));
      return 0;
    }
    if (sub == "mkdir") {
      if (auto st = fc.mkdir(*arg); !st) return fail(st.error());
      return 0;
    }
    if (sub == "rm") {
      auto n = fc.remove(*arg);
      if (!n) return fail(n.error());
      // Prints the count the server reports for the removal.
      write(io.out, fmt::format("deleted {} item(s)\n", *n));
      return 0;
    }
    // mv
    if (auto st = fc.move(arg->share, arg->path, a[1]); !st) return fail(st.error());
    return 0;
  }
};

// The positional arguments each sub-command needs (at least, at most).
bool argsFit(const std::string& sub, size_t n) {
  // login and shares accept any number of positionals; ls, mkdir, rm and get need one; put and mv
  // need two; unknown names never fit.
  if (sub == "login" || sub == "shares") return true;
  if (sub == "ls" || sub == "mkdir" || sub == "rm") return n >= 1;
  if (sub == "get") return n >= 1;
  if (sub == "put" || sub == "mv") return n >= 2;
  return false;
}

}  // namespace

// Usage is checked before any state directory or context is set up, so help forms and unknown
// names exit 2 without touching either.
int cmdFiles(std::span<const std::string> args, FilesIO io) {
  if (args.empty()) return usage(io.err, kFilesUsage);
  const std::string sub = args[0];
  if (sub == "-h" || sub == "--help" || sub == "help") return usage(io.err, kFilesUsage);
  static const std::vector<std::string> known = {"login", "shares", "ls", "get", "put", "mkdir", "rm", "mv"};
  if (std::find(known.begin(), known.end(), sub) == known.end()) return usage(io.err, kFilesUsage);

  // io is a copy, so filling in defaults here does not change the caller's FilesIO.
  if (io.stateDir.empty()) io.stateDir = defaultStateDir();
  std::optional<service::ProcessContext> pc;
  // When no context is given, one is made for this command and stopped at the end on every path
  // below, including flag errors.
  if (!io.ctx) {
    pc.emplace(service::Context());
    io.ctx = pc->ctx;
  }
  Files f{io, *io.ctx, "", "", "", false};
  base::FlagSet fs("files " + sub);
  fs.stringVar(&f.coord, "coord", "", "coordination server URL");
  fs.stringVar(&f.org, "org", "", "organization");
  fs.boolVar(&f.asDevice, "as-device", false, "use this device's identity");
  // --state defaults to the state directory resolved above.
  fs.stringVar(&f.stateDir, "state", io.stateDir, "agent state directory (with --as-device)");
  std::string ferr;
  auto outcome = fs.parse(args.subspan(1), ferr);
  int code;
  // A parse that is not kOk, whether from -h or a bad flag, exits 2 with the flag set's text on
  // err.
  if (outcome != base::FlagSet::Outcome::kOk) {
    write(io.err, ferr);
    code = 2;
  } else if (!argsFit(sub, fs.args().size())) {
    code = usage(io.err, kFilesUsage);
  } else {
    // The real sign-in is attached only when a sub-command is about to run.
    if (!io.orgLogin) {
      io.orgLogin = [](const base::Context& ctx, const std::string& coord, const proto::LoginStartRequest& req) {
        return agent::Login(ctx, coord, true, base::Logf(), req);
      };
    }
    code = f.run(sub, fs.args());
  }
  if (pc) pc->stop();
  return code;
}

int cmdDrive(std::span<const std::string> args, FilesIO io) {
  if (args.empty()) return usage(io.err, kDriveUsage);
  const std::string sub = args[0];
  // Anything else, including -h and help, prints the drive usage and exits 2.
  if (sub != "list" && sub != "mount" && sub != "unmount") return usage(io.err, kDriveUsage);
  std::string addr;
  base::FlagSet fs("drive " + sub);
  fs.stringVar(&addr, "drives", std::string(drives::kDefaultDrivesAddr), "where the agent serves the drives");
  std::string ferr;
  if (fs.parse(args.subspan(1), ferr) != base::FlagSet::Outcome::kOk) {
    write(io.err, ferr);
    return 2;
  }
  const auto& a = fs.args();
  auto out = [&io](std::string_view s) { write(io.out, s); };
  // The system runner is used only when the caller supplied none.
  if (!io.runner) io.runner = platform::systemRunner();
  if (sub == "list") {
    // Only list uses a context: the given one, or a background one.
    base::Context ctx = io.ctx.value_or(base::Context::background());
    auto list = drives::listDrives(addr, ctx);
    if (!list) {
      write(io.err, list.error().message() + "\n");
      return 1;
    }
    if (list->empty()) write(io.out, "No shared folders are shared with this computer or its user.\n");
    for (const auto& s : *list) write(io.out, drives::driveRow(s, drives::driveBaseURL(addr)) + "\n");
    return 0;
  }
  if (sub == "mount") {
    if (a.empty()) {
      write(io.err, "usage: merivane drive mount SHARE [Z:]\n");
      return 2;
    }
    // A missing drive letter is passed as "". The test expects this to map the share as "*".
    if (auto st = drives::mountDrive(*io.runner, addr, a[0], a.size() > 1 ? a[1] : "", out); !st) {
      write(io.err, st.error().message() + "\n");
      return 1;
    }
    return 0;
  }
  // Without a target, unmount prints its own usage. unmountDrive's result is not checked, so the
  // exit code is 0 even when net fails, as the test's last case expects.
  if (a.empty()) {
    write(io.err, "usage: merivane drive unmount Z:|SHARE\n");
    return 2;
  }
  drives::unmountDrive(*io.runner, a[0], out);
  return 0;
}

}  // namespace merivane::cmd
