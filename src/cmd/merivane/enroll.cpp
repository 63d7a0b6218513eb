/*
 * Runs enroll: defines its flags with defaults taken from environment variables, parses the
 * arguments, checks that a coordination URL and an org or an auth key are present, then builds an
 * agent from the config and enrolls it under a deadline. On success it prints the device's
 * address, network and state directory. Failures are logged and give exit 1.
 */
#include "cmd/merivane/enroll.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/context.h"
#include "base/log.h"
#include "cmd/merivane/up.h"

namespace merivane::cmd {
namespace {

// An unset variable gives an empty string, so the flag's default is empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

void defineEnrollFlags(base::FlagSet& fs, EnrollArgs& out) {
  agent::Config& c = out.cfg;
  fs.stringVar(&c.CoordURL, "coord", env("MERIVANE_COORD"), "coordination server URL");
  fs.stringVar(&c.Org, "org", env("MERIVANE_ORG"),
               "organization name: sign in with SSO / Active Directory in the browser");
  fs.stringVar(&c.AuthKey, "authkey", env("MERIVANE_AUTHKEY"), "enrollment key (alternative to --org)");
  fs.stringVar(&c.StateDir, "state", defaultStateDir(), "state directory the service will use");
  fs.stringVar(&c.Hostname, "hostname", "", "name shown to other devices (default: OS hostname)");
  fs.boolVar(&c.OpenBrowser, "open-browser", true, "open the sign-in page automatically");
  fs.durationVar(&out.timeout, "timeout", std::chrono::minutes(10),
                 "give up after this long (sign-in included)");
}

int cmdEnroll(std::span<const std::string> args) {
  EnrollArgs ea;
  base::FlagSet fs("enroll");
  defineEnrollFlags(fs, ea);
  std::string flagText;
  switch (fs.parse(args, flagText)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      std::fputs(flagText.c_str(), stderr);
      return 0;
    case base::FlagSet::Outcome::kError:
      std::fputs(flagText.c_str(), stderr);
      return 2;
  }
  agent::Config& cfg = ea.cfg;
  // Missing settings exit 1, not 2: the flags parsed, only the combination is incomplete.
  if (cfg.CoordURL.empty() || (cfg.Org.empty() && cfg.AuthKey.empty())) {
    base::logLine(kEnrollUsage);
    return 1;
  }

  auto a = agent::New(cfg);
  // The timeout covers the whole Enroll call, browser sign-in included; the context is cancelled
  // once Enroll has returned.
  base::Context ctx = base::Context::background().withTimeout(ea.timeout);
  auto res = a->Enroll(ctx);
  ctx.cancel();
  if (!res) {
    base::logf("enroll: {}", res.error());
    return 1;
  }
  std::string line = fmt::format("enrolled: this device is {} in network {} (state in {})\n",
                                 res->Address, res->Network, cfg.StateDir);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace merivane::cmd
