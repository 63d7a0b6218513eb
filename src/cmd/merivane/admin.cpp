/*
 * Runs an admin sub-command: it finds the command by name, parses its flags, then hands
 * admin::Execute an IO built from the process's standard streams, terminal checks, environment and
 * login. Output is written and flushed at once. Exit codes are 0 for done or help, 1 for a failed
 * command, and 2 for usage or flag errors.
 */
#include "cmd/merivane/admin.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "admin/admin.h"
#include "agent/login.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/merivane/up.h"
#include "platform/terminal.h"
#include "service/service.h"

namespace merivane::cmd {
namespace {

// Flushes after each write, so stdout and stderr text keep their order when both go to one
// terminal.
void write(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

std::optional<std::string> getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // An unset variable gives nullopt, which tells it apart from a variable set to empty.
  if (!v) return std::nullopt;
  return std::string(v);
}

int usage() {
  write(stderr, admin::usageText());
  return 2;
}

}  // namespace

int cmdAdmin(std::span<const std::string> args) {
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") return usage();
  const admin::Command* c = admin::findCommand(args[0]);
  if (!c) {
    usage();
    // Usage is printed first, then the logged complaint naming the quoted command.
    base::logf("unknown admin command {} (run `merivane admin` for help)", base::quote(args[0]));
    return 2;
  }
  admin::Flags flags(getEnv);
  std::string text;
  switch (flags.parse(args.subspan(1), text)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      write(stderr, "usage: merivane admin " + admin::commandLine(*c) + "\n\n" + flags.defaults());
      return 0;
    case base::FlagSet::Outcome::kError:
      write(stderr, text);
      return 2;
  }

  admin::IO io;
  io.out = [](std::string_view s) { write(stdout, s); };
  io.err = [](std::string_view s) { write(stderr, s); };
  io.readLine = []() -> base::Result<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return base::fail("EOF");
    // Drops a trailing carriage return, so CRLF input reads like LF input.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  io.readSecret = [] { return platform::readLineNoEcho(); };
  io.stdinTerminal = platform::isTerminal(platform::StdStream::kIn);
  io.errTerminal = platform::isTerminal(platform::StdStream::kErr);
  io.env = getEnv;
  io.stateDir = defaultStateDir();
  io.orgLogin = [](const base::Context& ctx, const std::string& coord, const proto::LoginStartRequest& req) {
    return agent::Login(ctx, coord, true, base::Logf(), req);
  };

  base::Status st;
  if (c->special == admin::Special::kRestore) {
    // An interrupt cancels the restore, which then removes what it wrote.
    auto [ctx, stop] = service::Context();
    io.ctx = ctx;
    st = admin::Execute(*c, flags, io);
    // stop runs once Execute returns. Other commands get no io.ctx here.
    stop();
  } else {
    st = admin::Execute(*c, flags, io);
  }
  if (!st) {
    base::logLine(st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace merivane::cmd
