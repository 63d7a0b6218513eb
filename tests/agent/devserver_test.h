// Pieces shared by the tests that run an agent against the development
// coordination server in the same process: the server and a running agent,
// waiting for a condition, the control interface without HTTP, and the
// device's task list as it shows it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "base/record.h"
#include "coord/server.h"
#include "coord/store.h"
#include "http/server.h"
#include "wg/memory.h"

namespace merivane::agent::devserver {

inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline http::Response control(coord::Server& srv, std::string method, std::string path, std::string body = "") {
  http::ServerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  return srv.coord().handleControl(r);
}

// A development server on loopback (plain HTTP) that admits devices with
// authKey.
inline base::Result<std::unique_ptr<coord::Server>> startServer(const std::string& authKey) {
  using namespace std::chrono_literals;
  coord::Options o;
  o.authKey = authKey;
  o.pollHold = 1s;
  o.log = base::Logf::discard();
  coord::Listeners l;
  l.http = "127.0.0.1:0";
  return coord::Server::start(std::move(o), std::move(l));
}

// An agent's settings for srv: state in stateDir, log lines to log, no
// policies of its own and an in-memory adapter. Tests add what they need.
inline Config agentConfig(coord::Server& srv, const std::string& authKey, const std::string& stateDir,
                          std::string hostname, testing::LogLines& log) {
  Config c;
  c.CoordURL = srv.httpURL();
  c.AuthKey = authKey;
  c.StateDir = stateDir;
  c.Hostname = std::move(hostname);
  c.BindIP = "127.0.0.1";
  c.Logf = log.logf();
  c.DisablePolicies = true;
  c.Device = [](const DeviceConfig&) -> base::Result<std::shared_ptr<wg::TunDevice>> {
    return std::make_shared<wg::MemTun>("mem0", 1280);
  };
  return c;
}

// A scan that always finds a healthy Linux device.
inline void healthyScan(Agent& a) {
  a.setScanFn([](const base::Context&) -> base::Result<posture::Report> {
    posture::Report r;
    r.OS = "linux";
    r.Score = 90;
    return r;
  });
}

// Runs an agent until the end of the scope, and checks that its run ended
// without an error.
class Running {
 public:
  explicit Running(Agent& a) : ctx_(base::Context::background().withCancel()) {
    run_ = std::async(std::launch::async, [&a, ctx = ctx_] { return a.Run(ctx); });
  }
  ~Running() {
    ctx_.cancel();
    auto st = run_.get();
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  base::Context ctx_;
  std::future<base::Status> run_;
};

// The log so far, one line after the other.
inline std::string dump(testing::LogLines& log) {
  std::string out;
  for (const auto& line : log.lines()) out += line + "\n";
  return out;
}

// GET /control/devices/ID/tasks.
struct TasksView {
  std::vector<base::rec::Raw> queued;
  std::vector<coord::TaskReportRec> reports;
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("queued", &TasksView::queued), field("reports", &TasksView::reports));
  }
};

}  // namespace merivane::agent::devserver
