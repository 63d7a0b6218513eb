// An agent in TUN mode that replaces its key every --every: the up command
// has no setting for the period, so the lab test of rotations between
// talking devices runs the agent through this small program instead.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/agent.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"

using namespace merivane;

int main(int argc, char** argv) {
  agent::Config c;
  const char* key = std::getenv("MERIVANE_AUTHKEY");
  base::FlagSet fs("rotating_agent");
  fs.stringVar(&c.CoordURL, "coord", "", "coordination server URL");
  fs.stringVar(&c.AuthKey, "authkey", key ? key : "", "auth key (default: MERIVANE_AUTHKEY)");
  fs.stringVar(&c.StateDir, "state", "", "state directory");
  fs.stringVar(&c.Hostname, "hostname", "", "name shown to other devices");
  fs.stringVar(&c.TUNName, "tun", "", "adapter name");
  fs.stringVar(&c.StatusAddr, "api", "", "local status API address (empty: none)");
  fs.durationVar(&c.KeyRotateEvery, "every", std::chrono::seconds(20), "how often the key is replaced");
  std::vector<std::string> args(argv + 1, argv + argc);
  fs.parseOrExit(args);
  if (c.CoordURL.empty()) {
    std::fprintf(stderr, "rotating_agent: --coord is required\n");
    return 2;
  }
  c.AllowInsecureHTTP = true;
  c.DisablePolicies = true;
  base::setLogPrefix(base::timeOfDayPrefix);

  // Signals are taken by a waiting thread, which ends the run.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  base::Context ctx = base::Context::background().withCancel();
  std::thread([set, ctx]() mutable {
    int sig = 0;
    sigwait(&set, &sig);
    ctx.cancel();
  }).detach();

  auto a = agent::New(c);
  auto st = a->Run(ctx);
  if (!st) {
    base::logLine(st.error().message());
    return 1;
  }
  return 0;
}
