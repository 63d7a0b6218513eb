// Pieces shared by the tests that run an agent against the development
// coordination server in the same process: waiting for a condition, the
// control interface without HTTP, and the device's task list as it shows it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "coord/server.h"
#include "coord/store.h"
#include "http/server.h"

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
