// merivane admin against a loopback server: how long from starting the
// process to its first request (aim: under 20 ms), and how long listing
// 10,000 devices takes from start to exit (aim: well under a second). Both
// are measured against curl doing the same requests in the same run.
//
//   build/bench/admin_bench [--runs N]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace merivane;

std::atomic<int64_t> g_firstRequest{0};  // steady clock, nanoseconds; 0 until a request arrives

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

std::string devicesJSON(int n) {
  std::string out = "[";
  for (int i = 0; i < n; i++) {
    if (i) out += ",";
    out += fmt::format(
        R"({{"device_id":"dev-{:05}","hostname":"host-{}","user":"user{}@example.com","kind":"{}","status":"{}",)"
        R"("version":"1.0.{}","posture_score":{},"address":"100.64.{}.{}"}})",
        i, i, i % 300, i % 7 ? "client" : "server", i % 3 ? "online" : "offline", i % 20, (i * 37) % 101,
        i / 250, i % 250 + 1);
  }
  return out + "]";
}

// Runs argv with output to /dev/null; the time from just before the start to
// the first request the server saw, and to the process's exit (ms).
struct Timing {
  double firstRequest = 0;
  double exit = 0;
  double cpu = 0;  // user and system time of the process
  int code = -1;
};

Timing runOnce(std::vector<std::string> argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& s : envCopy) e.push_back(s.data());
  e.push_back(nullptr);
  g_firstRequest = 0;
  int64_t start = nowNs();
  pid_t pid = ::fork();
  if (pid == 0) {
    int nul = ::open("/dev/null", O_RDWR);
    ::dup2(nul, 0);
    ::dup2(nul, 1);
    ::dup2(nul, 2);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  int64_t end = nowNs();
  Timing t;
  t.exit = static_cast<double>(end - start) / 1e6;
  int64_t first = g_firstRequest.load();
  t.firstRequest = first ? static_cast<double>(first - start) / 1e6 : -1;
  t.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
  t.cpu = ms(ru.ru_utime) + ms(ru.ru_stime);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string findCurl() {
  for (const char* p : {"/usr/bin/curl", "/bin/curl", "/usr/local/bin/curl"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string devices = devicesJSON(10000);
  http::Server srv;
  auto answer = [](std::string body) {
    return [body = std::move(body)](const http::ServerRequest&) {
      int64_t zero = 0;
      g_firstRequest.compare_exchange_strong(zero, nowNs());
      http::Response r;
      r.header.set("Content-Type", "application/json");
      r.body = body;
      return r;
    };
  };
  srv.handle("GET", "/api/v1/networks", answer("[]"));
  srv.handle("GET", "/api/v1/networks/acme/devices", answer(devices));
  if (auto st = srv.listen("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "admin_bench: %s\n", st.error().message().c_str());
    return 1;
  }
  std::string url = "http://" + srv.addr();
  std::string curl = findCurl();
  if (curl.empty()) {
    std::fprintf(stderr, "admin_bench: curl not found (scripts/setup installs it)\n");
    return 1;
  }
  char home[] = "/tmp/admin-bench-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  std::vector<std::string> env = {std::string("HOME=") + home, "PATH=/usr/bin:/bin"};

  // Medians of the wall time (to the first request, or to the exit) and of
  // the CPU time, which a busy machine disturbs less.
  struct Result {
    double wall, cpu;
  };
  auto measure = [&](std::vector<std::string> cmd, bool first) {
    std::vector<double> wall, cpu;
    runOnce(cmd, env);  // warm the page cache
    for (int i = 0; i < runs; i++) {
      Timing t = runOnce(cmd, env);
      if (t.code != 0) {
        std::fprintf(stderr, "admin_bench: %s exited with %d\n", cmd[0].c_str(), t.code);
        std::exit(1);
      }
      wall.push_back(first ? t.firstRequest : t.exit);
      cpu.push_back(t.cpu);
    }
    return Result{median(wall), median(cpu)};
  };

  std::vector<std::string> ours = {MERIVANE_EXE, "admin", "list", "--coord", url, "--token", "bench"};
  std::vector<std::string> ref = {curl, "-s", "-H", "Authorization: Bearer bench", url + "/api/v1/networks"};
  Result startOurs = measure(ours, true);
  Result startRef = measure(ref, true);
  std::printf("start-up to first request: merivane admin %.2f ms, curl %.2f ms, ratio %.2f (aim: under 20 ms)\n",
              startOurs.wall, startRef.wall, startOurs.wall / startRef.wall);
  std::printf("  CPU time of the whole run: merivane admin %.1f ms, curl %.1f ms, ratio %.2f\n", startOurs.cpu,
              startRef.cpu, startOurs.cpu / startRef.cpu);

  std::vector<std::string> list = {MERIVANE_EXE, "admin", "devices", "--network", "acme", "--coord", url, "--token",
                                   "bench"};
  std::vector<std::string> listRef = {curl, "-s", "-H", "Authorization: Bearer bench",
                                      url + "/api/v1/networks/acme/devices"};
  Result listOurs = measure(list, false);
  Result listRef2 = measure(listRef, false);
  std::printf(
      "10,000 devices, start to exit: merivane admin devices %.1f ms (table printed), curl %.1f ms (raw JSON), "
      "ratio %.2f (aim: well under 1000 ms)\n",
      listOurs.wall, listRef2.wall, listOurs.wall / listRef2.wall);
  std::printf("  CPU time: merivane admin %.1f ms, curl %.1f ms, ratio %.2f\n", listOurs.cpu, listRef2.cpu,
              listOurs.cpu / listRef2.cpu);
  srv.stop();
  ::rmdir(home);
  return 0;
}
