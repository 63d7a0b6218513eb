// A stand-in for "merivane up" in the update tests, until the agent's run
// loop drives updates itself. Without MERIVANE_WORKER=1 it is the update
// supervisor (timings shortened by --health-timeout); as the worker it
// enrolls, polls network maps and calls the agent's update functions in the
// order the run loop does: the startup result at start; for every map the
// update key, after the first map the health mark and the startup report,
// then the offer. It ends with the exit code an update asks for.
//
// Its version and behaviour are read from the end of its own executable file
// ("\nUPDATEWORKER version=V mode=M\n"; default: the program's version,
// mode healthy), so a copy with another trailer is another release:
//   healthy   marks itself healthy after the first map
//   nohealth  never does, nor reports how its start went
//   exit=N    exits with N at once
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/flags.h"
#include "base/log.h"
#include "service/service.h"
#include "service/version.h"
#include "updater/updater.h"

using namespace merivane;

namespace {

std::string trailerField(const std::string& trailer, const std::string& key) {
  size_t p = trailer.find(key + "=");
  if (p == std::string::npos) return {};
  p += key.size() + 1;
  size_t e = trailer.find_first_of(" \n", p);
  return trailer.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

}  // namespace

int main(int argc, char** argv) {
  base::setLogPrefix(base::timeOfDayPrefix);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "up") {
    base::logLine("usage: update_worker up --coord URL --authkey KEY --state DIR [--health-timeout D]");
    return 2;
  }
  agent::Config cfg;
  std::chrono::nanoseconds healthTimeout{0};
  base::FlagSet fs("up");
  fs.stringVar(&cfg.CoordURL, "coord", "", "coordination server URL");
  fs.stringVar(&cfg.AuthKey, "authkey", "", "auth key");
  fs.stringVar(&cfg.StateDir, "state", "", "state directory");
  fs.durationVar(&healthTimeout, "health-timeout", std::chrono::nanoseconds(0), "supervisor health time-out");
  fs.parseOrExit(std::span(args).subspan(1));

  auto [ctx, stop] = service::Context();
  if (!updater::IsWorker()) {
    updater::Options o;
    o.args = args;
    o.stateDir = cfg.StateDir;
    o.healthTimeout = healthTimeout;
    o.tick = std::chrono::milliseconds(50);
    o.backoffUnit = std::chrono::milliseconds(100);
    o.stopWait = std::chrono::seconds(5);
    int code = updater::Supervise(ctx, o);
    stop();
    return code;
  }

  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  std::string trailer;
  if (size_t p = data.rfind("\nUPDATEWORKER "); p != std::string::npos && data.size() - p < 200) trailer = data.substr(p);
  std::string version = trailerField(trailer, "version");
  std::string mode = trailerField(trailer, "mode");
  if (version.empty()) version = std::string(service::kVersion);
  if (mode.empty()) mode = "healthy";
  base::logf("worker: version {} mode {}", version, mode);
  if (mode.starts_with("exit=")) return std::atoi(mode.c_str() + 5);

  cfg.Hostname = "update-test";
  auto a = agent::New(cfg);
  a->setRunningVersion(version);
  a->markStartupResult();
  if (auto e = a->Enroll(ctx); !e) {
    base::logf("worker: enroll: {}", e.error());
    return 1;
  }
  std::thread startupReport;
  uint64_t since = 0;
  bool first = true;
  int code = 0;
  while (!ctx.done()) {
    if (auto ex = a->exitRequested()) {
      code = ex->Code;
      base::logf("agent: {}", ex->Reason);
      break;
    }
    proto::NetMap nm;
    auto st = a->call(ctx.withTimeout(std::chrono::seconds(2)), "GET", "/api/v1/netmap?since=" + std::to_string(since),
                      a->store().token(), nullptr, &nm);
    if (!st) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    since = nm.version;
    a->handleUpdateKey(nm.update_key);
    // A "nohealth" version behaves as one that never gets its first map
    // applied: no health mark, no startup report.
    if (first && mode != "nohealth") {
      first = false;
      updater::MarkHealthy(version);
      startupReport = std::thread([&a] { a->reportStartupResult(); });
    }
    a->offerUpdate(nm.update);
  }
  if (startupReport.joinable()) startupReport.join();
  a.reset();  // waits for offers in progress
  stop();
  return code;
}
