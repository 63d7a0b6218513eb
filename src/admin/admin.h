// The admin command: runs one sub-command of the command table with its
// parsed flags. What it needs from the process (standard streams, the
// environment, the state folder, the browser sign-in) comes in through IO,
// so that the executable only parses and prints, and tests run it whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "admin/commands.h"
#include "admin/flags.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "proto/messages.h"

namespace merivane::admin {

// The browser sign-in of an organization's administrator: starts the
// sign-in at the URL with the request, shows the page and waits.
using OrgLogin = std::function<base::Result<proto::LoginPollResponse>(
    const base::Context& ctx, const std::string& coord, const proto::LoginStartRequest& req)>;

struct IO {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error: prompts and progress
  std::function<base::Result<std::string>()> readLine;    // a line of standard input
  std::function<base::Result<std::string>()> readSecret;  // the same without echo
  bool stdinTerminal = false;
  bool errTerminal = false;  // progress lines are drawn only on a terminal
  EnvFn env;
  std::string stateDir;  // holds the session file
  base::Context ctx = base::Context::background();
  base::Logf logf;  // the backup engine's and the browser sign-in's lines
  OrgLogin orgLogin;
  std::function<base::Time()> now = [] { return base::Time::nowUTC(); };
  size_t maxAnswer = 64u << 20;  // larger answers fail instead of filling memory
};

// Runs c with the parsed flags. The error is the one line to show (exit 1).
base::Status Execute(const Command& c, Flags& f, IO& io);

// The request body of c from the flags (after secrets were read); nullopt
// for a command without one.
base::Result<std::optional<std::string>> requestBody(const Command& c, const Flags& f);
// c's path with the flags put in, escaped for a path (or a query).
std::string requestPath(const Command& c, const Flags& f);

}  // namespace merivane::admin
