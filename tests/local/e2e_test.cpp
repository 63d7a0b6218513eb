// End to end on loopback: three agents in userspace mode enrolled at the
// development coordination server (in this process), the commands as
// merivane processes against the first agent's status API. "db" publishes a
// small web page on the mesh; "laptop" and "other" forward a local port to
// it. With access denied by the network's rules, laptop asks for access; an
// approval through the control interface opens the port for laptop only,
// and it closes again when the grant runs out.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "base/record.h"
#include "coord/server.h"
#include "http/client.h"
#include "http/server.h"
#include "proto/access.h"
#include "process.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using agent::testing::LogLines;
using agent::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using localtest::merivane;
using localtest::Outcome;

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Device {
  TempDir dir;
  LogLines log;
  std::unique_ptr<agent::Agent> agent;
  base::Context ctx = base::Context::background().withCancel();
  std::future<base::Status> run;

  void start(const std::string& coord, const std::string& host, std::vector<std::string> expose,
             std::vector<std::string> forward) {
    agent::Config c;
    c.CoordURL = coord;
    c.AuthKey = "e2e-key";
    c.StateDir = dir.path();
    c.Hostname = host;
    c.BindIP = "127.0.0.1";
    c.Userspace = true;
    c.Expose = std::move(expose);
    c.Forward = std::move(forward);
    c.StatusAddr = "127.0.0.1:0";
    c.DisablePolicies = true;
    c.Logf = log.logf();
    agent = agent::New(std::move(c));
    run = std::async(std::launch::async, [this] { return agent->Run(ctx); });
  }
  std::string address() {
    return agent->store().read([](const agent::nodeState& s) { return s.address; });
  }
  // The local port of the device's one forward, from its log line (the
  // forward listens on port 0, so no other program can take it first).
  std::string forwardPort() const {
    const std::string mark = "agent: forwarding 127.0.0.1:";
    for (const auto& l : log.lines()) {
      if (l.rfind(mark, 0) != 0) continue;
      return l.substr(mark.size(), l.find(' ', mark.size()) - mark.size());
    }
    return "";
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : log.lines()) out += "  " + l + "\n";
    return out;
  }
  ~Device() {
    ctx.cancel();
    if (run.valid()) {
      EXPECT_TRUE(run.get().has_value());
    }
  }
};

// Whether a page comes through the local port within a few seconds.
bool fetches(const std::string& port) {
  http::ClientOptions o;
  o.timeout = 4s;
  http::Client c(o);
  auto r = c.get("http://127.0.0.1:" + port + "/", base::Context::background());
  return r && r->status == 200 && r->body == "hello from db";
}

TEST(EndToEnd, StatusAndAnAccessGrantThatRunsOut) {
  coord::Options o;
  o.authKey = "e2e-key";
  o.log = base::Logf::discard();
  coord::Listeners l;
  l.http = "127.0.0.1:0";
  l.control = "127.0.0.1:0";
  l.controlToken = "e2e-control";
  auto srv = coord::Server::start(std::move(o), std::move(l));
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  http::Client client;
  auto control = [&](const std::string& method, const std::string& path, const std::string& body) {
    http::Request req;
    req.method = method;
    req.url = (*srv)->controlURL() + path;
    req.header.set("X-Control-Token", "e2e-control");
    req.body = body;
    auto r = client.send(req, base::Context::background());
    EXPECT_TRUE(r.has_value());
    return r ? *r : http::Response{};
  };

  http::Server web;
  web.handle("GET", "/", [](const http::ServerRequest&) { return http::Response::text(200, "hello from db"); });
  ASSERT_TRUE(web.listen("127.0.0.1:0").has_value());

  const std::string url = (*srv)->httpURL();
  Device db, laptop, other;
  db.start(url, "db", {"8080=" + web.addr()}, {});
  laptop.start(url, "laptop", {}, {"127.0.0.1:0=db:8080"});
  other.start(url, "other", {}, {"127.0.0.1:0=db:8080"});
  for (Device* d : {&db, &laptop, &other}) {
    ASSERT_TRUE(eventually([&] {
      auto nm = d->agent->currentNetmap();
      return nm && nm->peers.size() == 2;
    })) << d->dump();
  }
  ASSERT_TRUE(eventually([&] { return !laptop.forwardPort().empty() && !other.forwardPort().empty(); }))
      << laptop.dump() << other.dump();
  const std::string laptopPort = laptop.forwardPort(), otherPort = other.forwardPort();
  const std::string api = laptop.agent->statusAddr();
  ASSERT_FALSE(api.empty());

  // merivane status: this device and its two peers.
  Outcome st = merivane({"status", "--api", api});
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_THAT(st.out, StartsWith(laptop.address() + "  "));
  EXPECT_THAT(st.out, HasSubstr("  laptop  laptop.default.merivane  (network default)\n"));
  EXPECT_THAT(st.out, HasSubstr("\nADDRESS  "));
  for (Device* d : {&db, &other}) EXPECT_THAT(st.out, HasSubstr("\n" + d->address() + "  ")) << st.out;

  // merivane exit-node through the agent: nobody offers one here.
  Outcome notExit = merivane({"exit-node", "--api", api, "use", "db"});
  EXPECT_EQ(notExit.code, 1);
  EXPECT_EQ(localtest::logged(notExit.err),
            "db isn't an exit node (it must offer it and an administrator must approve it)");
  Outcome kill = merivane({"exit-node", "--api", api, "kill-switch", "on"});
  EXPECT_EQ(kill.code, 1);
  EXPECT_THAT(kill.err, HasSubstr("the kill switch doesn't apply in userspace mode"));
  Outcome off = merivane({"exit-node", "--api", api, "off"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "Internet traffic goes out directly again.\n");
  Outcome listed = merivane({"exit-node", "--api", api});
  EXPECT_EQ(listed.out,
            "No exit node: internet traffic goes out directly.\n"
            "\nNo device offers to be an exit node (or you aren't allowed to use one).\n");

  // Open network: both forwards reach the page.
  ASSERT_TRUE(eventually([&] { return fetches(laptopPort); })) << laptop.dump() << db.dump();
  ASSERT_TRUE(eventually([&] { return fetches(otherPort); })) << other.dump();

  // Rules that allow nothing: the page is out of reach.
  ASSERT_EQ(control("PUT", "/control/networks/default/filter", R"({"allow":[]})").status, 200);
  ASSERT_TRUE(eventually([&] {
    auto nm = db.agent->currentNetmap();
    return nm && nm->filter && nm->filter->allow.empty();
  }));
  EXPECT_FALSE(fetches(laptopPort));

  // The server's refusal reaches the command.
  Outcome unknown = merivane({"access", "request", "nosuch", "--reason", "x", "--api", api});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("access: no device \"nosuch\" in this network"));

  Outcome asked = merivane({"access", "request", "db", "--reason", "check the dashboard", "--ports", "tcp:8080",
                           "--for", "15m", "--api", api});
  EXPECT_EQ(asked.code, 0) << asked.err;
  EXPECT_EQ(asked.out,
            "Asked for access to db (tcp:8080) for 15m. An administrator approves it in the console;\n"
            "run \"merivane access requests\" to see the answer.\n");
  auto list = base::rec::fromJSON<std::vector<proto::AccessRequest>>(
      control("GET", "/control/access-requests", "").body);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const proto::AccessRequest& req = list->front();
  EXPECT_EQ(req.device, "laptop");
  EXPECT_EQ(req.target, "db");
  EXPECT_EQ(req.state, "pending");
  EXPECT_EQ(req.reason, "check the dashboard");
  Outcome waiting = merivane({"access", "requests", "--api", api});
  EXPECT_THAT(waiting.out, HasSubstr("db               tcp:8080           15m        waiting for an administrator\n"
                                     "     check the dashboard\n"));

  // Approved for 20 seconds: laptop gets through, other does not.
  auto approved = control("POST", "/control/access-requests/" + req.id + "/approve",
                          R"({"decided_by":"ops","seconds":20})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto hasGrant = [&] {
    auto nm = db.agent->currentNetmap();
    if (!nm || !nm->filter) return false;
    for (const auto& r : nm->filter->allow) {
      if (r.srcs == std::vector<std::string>{laptop.address()}) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(hasGrant)) << db.dump();
  EXPECT_TRUE(eventually([&] { return fetches(laptopPort); }, 10s)) << laptop.dump() << db.dump();
  EXPECT_FALSE(fetches(otherPort));
  Outcome granted = merivane({"access", "requests", "--api", api});
  EXPECT_THAT(granted.out, HasSubstr("15m        approved, until "));

  // When the time is up the rule goes away by itself.
  ASSERT_TRUE(eventually([&] { return !hasGrant(); }, 60s)) << db.dump();
  EXPECT_FALSE(fetches(laptopPort));
  Outcome ended = merivane({"access", "requests", "--api", api});
  EXPECT_THAT(ended.out, HasSubstr("approved, ended "));
  web.stop();
}

}  // namespace
}  // namespace merivane
