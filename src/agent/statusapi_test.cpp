// The local status API through real HTTP on loopback: the rules every
// request passes, and the agent's routes against a scripted coordination
// server.
#include "agent/statusapi.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "base/record.h"
#include "http/client.h"
#include "proto/access.h"
#include "proto/endpoints.h"
#include "proto/messages.h"
#include "wg/memory.h"

namespace merivane::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoord;
using testing::jsonAnswer;
using testing::LogLines;
using testing::TempDir;
using ::testing::HasSubstr;

// What a request came back with; every field stays empty or zero when the request itself failed.
struct Answer {
  int status = 0;
  std::string body;
  std::string type;
};

// Sends one request through a real client; a transport failure is reported as a test failure and
// gives back an empty Answer.
Answer send(const std::string& addr, const std::string& method, const std::string& path,
            std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  http::Client c;
  http::Request req;
  req.method = method;
  req.url = "http://" + addr + path;
  // A Host set here replaces the one the URL would give, which is how the cases below pose as
  // other names.
  for (auto& [k, v] : headers) req.header.set(k, v);
  req.body = std::move(body);
  auto r = c.send(req, base::Context::background());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return {};
  return Answer{r->status, r->body, r->header.get("Content-Type")};
}

// The header that every acting route wants, with the one value dispatch accepts.
const std::pair<std::string, std::string> kActing{"X-Merivane", "1"};

TEST(StatusServer, RulesBeforeRoutes) {
  // Port 0 lets the system pick a free port; listen then allows only the bound address as Host.
  statusServer s("127.0.0.1:0", base::Logf::discard());
  s.handle("GET", "/a", false, [](const http::ServerRequest&) { return textAnswer(200, "a"); });
  s.handle("POST", "/b", true, [](const http::ServerRequest& r) { return textAnswer(200, "b " + r.body); });
  ASSERT_TRUE(s.listen().has_value());
  const std::string addr = s.addr();
  // The bare port, used to build Host values that differ from the bound address only in the name.
  const std::string port = addr.substr(addr.rfind(':') + 1);

  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // "same port" shows that the port alone doesn't pass. "loopback by name" is refused because only
  // the literal bound address is listed. "sandboxed page" shows that an Origin of "null" counts.
  // "acting path read" gets 405 before the header is looked at. The last case answers "b \n"
  // because its body is empty.
  const Case cases[] = {
      {"plain read", "GET", "/a", {}, 200, "a\n"},
      {"another host", "GET", "/a", {{"Host", "evil.example"}}, 403, "forbidden\n"},
      {"another host, same port", "GET", "/a", {{"Host", "evil.example:" + port}}, 403, "forbidden\n"},
      {"loopback by name", "GET", "/a", {{"Host", "localhost:" + port}}, 403, "forbidden\n"},
      {"other port", "GET", "/a", {{"Host", "127.0.0.1:1"}}, 403, "forbidden\n"},
      {"web page", "GET", "/a", {{"Origin", "http://evil.example"}}, 403, "forbidden\n"},
      {"sandboxed page", "POST", "/b", {{"Origin", "null"}, kActing}, 403, "forbidden\n"},
      {"known path, other method", "POST", "/a", {kActing}, 405, "Method Not Allowed\n"},
      {"acting path read", "GET", "/b", {kActing}, 405, "Method Not Allowed\n"},
      {"unknown path", "GET", "/c", {}, 404, "404 page not found\n"},
      {"no header", "POST", "/b", {}, 403, "forbidden\n"},
      {"header not 1", "POST", "/b", {{"X-Merivane", "true"}}, 403, "forbidden\n"},
      {"header", "POST", "/b", {kActing}, 200, "b \n"},
  };
  for (const auto& c : cases) {
    // Each case carries its own trace name, so a failure shows which one it was.
    SCOPED_TRACE(c.name);
    Answer a = send(addr, c.method, c.path, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // Bodies are capped.
  Answer big = send(addr, "POST", "/b", {kActing}, std::string(kLocalAPIMaxBody + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  s.stop();
}

// An agent with its status API, against a coordination server whose first
// network map waits until the test releases it.
class APITest : public ::testing::Test {
 protected:
  // Scripts the coordination server before starting it, then starts an agent and waits until its
  // status API is listening.
  void SetUp() override {
    fake.on("POST", std::string(proto::kRegisterPath), [](const http::ServerRequest&) {
      proto::RegisterResponse r{"dev-1", "tok-1", "100.64.0.1", "100.64.0.0/10", "acme"};
      return jsonAnswer(200, base::rec::toJSON(r));
    });
    fake.on("GET", "/api/v1/netmap", [this](const http::ServerRequest& r) {
      // waitFor returns when releaser is cancelled or after 10 seconds; every poll passes here,
      // but after release it returns at once.
      releaser.waitFor(10s);
      // Polls after the first one, whose since is "0", are slowed by 200ms.
      if (r.queryValue("since") != "0") std::this_thread::sleep_for(200ms);
      return jsonAnswer(200, base::rec::toJSON(netmap()));
    });
    fake.on("POST", std::string(proto::kEndpointsPath),
            [](const http::ServerRequest&) { return jsonAnswer(200, "{}"); });
    fake.on("POST", std::string(proto::kLoginStartPath), [](const http::ServerRequest&) {
      return jsonAnswer(200, R"({"login_id":"l1","url":"https://sso.example/l1","poll_secret":"s","expires_in":600})");
    });
    fake.on("POST", std::string(proto::kLoginPollPath),
            [](const http::ServerRequest&) { return jsonAnswer(200, R"({"status":"pending"})"); });
    // Both access paths share one recorder, so seenAuth and seenBody hold whichever request came
    // last.
    fake.on("POST", std::string(proto::kAccessRequestsPath), [this](const http::ServerRequest& r) {
      return accessAnswer(r);
    });
    fake.on("GET", std::string(proto::kAccessRequestsPath), [this](const http::ServerRequest& r) {
      return accessAnswer(r);
    });
    // Records the token and answers with whatever snapshotsReply holds at that moment, read under
    // accessMu because the test thread changes it.
    fake.on("GET", std::string(proto::kBackupSnapshotsPath), [this](const http::ServerRequest& r) {
      std::lock_guard lk(accessMu);
      seenAuth = r.header.get("Authorization");
      return snapshotsReply;
    });
    fake.start();

    Config c;
    c.CoordURL = fake.url();
    c.AuthKey = "k";
    c.StateDir = dir.path();
    c.Hostname = "laptop";
    c.BindIP = "127.0.0.1";
    // Port 0 again; the agent learns the real address from its server.
    c.StatusAddr = "127.0.0.1:0";
    c.KeyRotateEvery = -1ns;
    c.DisablePolicies = true;  // the test plays the policy loop
    c.Logf = log.logf();
    // The agent gets an in-memory device from wg::MemTun rather than a system one.
    c.Device = [](const DeviceConfig&) -> base::Result<std::shared_ptr<wg::TunDevice>> {
      return std::make_shared<wg::MemTun>("mem0", 1280);
    };
    agent = New(std::move(c));
    // Run blocks until ctx is cancelled, so it runs on its own thread, and its result is checked
    // in TearDown.
    run = std::async(std::launch::async, [this] { return agent->Run(ctx); });
    auto until = std::chrono::steady_clock::now() + 20s;
    while (agent->statusAddr().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    addr = agent->statusAddr();
    ASSERT_FALSE(addr.empty());
  }
  void TearDown() override {
    // Releasing first keeps a netmap handler from holding the agent for its full 10 seconds during
    // shutdown.
    release();
    ctx.cancel();
    if (run.valid()) {
      // Run must end without an error after the cancel.
      EXPECT_TRUE(run.get().has_value());
    }
  }

  void release() {
    // exchange lets only the first caller cancel, whether that is a test or TearDown.
    if (!releasedOnce.exchange(true)) releaser.cancel();
  }

  static proto::NetMap netmap() {
    proto::NetMap nm;
    nm.version = 3;
    nm.network_name = "Acme Corp";
    nm.self.access = "active";
    nm.self.dns_name = "laptop";
    nm.self.routes = {"192.168.1.0/24"};
    nm.self.exit_node = true;
    nm.self.key_expiry = base::Time::fromUnix(1900000000);
    nm.dns = proto::DNSConfig{"acme.merivane", {}, {}};
    nm.backup = base::rec::Raw{boost::json::parse(R"({"enabled":true,"interval_hours":24})")};
    nm.patch.enabled = false;
    proto::Peer db;
    db.device_id = "dev-2";
    db.hostname = "db";
    db.os = "linux";
    db.node_key.bytes.fill(2);
    db.address = "100.64.0.2";
    db.online = true;
    db.dns_name = "db";
    proto::Peer gw = db;
    gw.device_id = "dev-3";
    gw.hostname = "gw";
    // An empty DNS name leaves the peer's full status name empty, in line with dnsName's rule for
    // an empty host.
    gw.dns_name = "";
    gw.node_key.bytes.fill(3);
    gw.address = "100.64.0.3";
    gw.online = true;
    gw.exit_node = true;
    gw.routes = {"10.0.0.0/8"};
    nm.peers = {db, gw};
    return nm;
  }

  // Records what the agent relayed and gives back the current reply, all under accessMu, since the
  // test thread reads and writes the same fields.
  http::Response accessAnswer(const http::ServerRequest& r) {
    std::lock_guard lk(accessMu);
    seenAuth = r.header.get("Authorization");
    seenBody = r.body;
    return accessReply;
  }

  TempDir dir;
  LogLines log;
  FakeCoord fake;
  std::unique_ptr<Agent> agent;
  // Cancelling ctx stops the agent.
  base::Context ctx = base::Context::background().withCancel();
  // Used as a one-shot gate: its cancellation is what the netmap handler waits for.
  base::Context releaser = base::Context::background().withCancel();
  std::atomic<bool> releasedOnce{false};
  std::future<base::Status> run;
  std::string addr;

  // Guards the two replies and the two recorded values.
  std::mutex accessMu;
  http::Response accessReply;
  http::Response snapshotsReply;
  std::string seenAuth, seenBody;
};

TEST_F(APITest, StatusBeforeAndAfterTheFirstMap) {
  // Asked while the first map is still held back, so only what registration gave is known.
  Answer before = send(addr, "GET", "/status");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.type, "application/json");
  ASSERT_TRUE(before.body.ends_with("}\n"));
  auto v = base::rec::fromJSON<StatusView>(before.body);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // With no map yet, peers is absent, which the body below shows as null.
  EXPECT_FALSE(v->peers.has_value());
  EXPECT_EQ(v->version, "1.0.17");
  EXPECT_EQ(v->coordinator, fake.url());
  EXPECT_EQ(v->hostname, "laptop");
  EXPECT_EQ(v->address, "100.64.0.1");
  EXPECT_EQ(v->network, "acme");
  EXPECT_THAT(before.body, HasSubstr(R"("peers":null)"));
  EXPECT_THAT(before.body, ::testing::Not(HasSubstr("backup_policy")));

  release();
  // Waits up to 20 seconds for the agent to report ready once the map is released.
  ASSERT_TRUE(agent->Ready().waitFor(20s));
  Answer after = send(addr, "GET", "/status");
  v = base::rec::fromJSON<StatusView>(after.body);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->network_name, "Acme Corp");
  // dns_name "laptop" is joined with the map's DNS domain.
  EXPECT_EQ(v->name, "laptop.acme.merivane");
  EXPECT_EQ(v->forwarding, (std::vector<std::string>{"192.168.1.0/24", "internet"}));
  EXPECT_EQ(v->access, "active");
  ASSERT_TRUE(v->key_expiry.has_value());
  EXPECT_EQ(v->key_expiry->unix, 1900000000);
  // The map's backup record reaches the status as it came.
  EXPECT_THAT(after.body, HasSubstr(R"("backup_policy":{"enabled":true,"interval_hours":24})"));
  EXPECT_THAT(after.body, ::testing::Not(HasSubstr("patch_policy")));  // not enabled
  ASSERT_TRUE(v->peers.has_value());
  ASSERT_EQ(v->peers->size(), 2u);
  const PeerView& db = (*v->peers)[0];
  EXPECT_EQ(db.hostname, "db");
  EXPECT_EQ(db.name, "db.acme.merivane");
  EXPECT_EQ(db.address, "100.64.0.2");
  EXPECT_TRUE(db.online);
  EXPECT_FALSE(db.path.empty());  // the socket layer knows it
  // No handshake has been made with this peer, so its text is empty.
  EXPECT_TRUE(db.last_handshake.empty());
  const PeerView& gw = (*v->peers)[1];
  // gw has no DNS name, so it has no full name either.
  EXPECT_EQ(gw.name, "");
  EXPECT_TRUE(gw.exit_node);
  EXPECT_EQ(gw.routes, std::vector<std::string>{"10.0.0.0/8"});
}

TEST_F(APITest, BackupAndScanGoToThePolicyLoop) {
  // Released at once so the map holds nothing up; with policies disabled, nothing takes requests
  // yet.
  release();
  // Without the header: refused at once.
  EXPECT_EQ(send(addr, "POST", "/scan/run").status, 403);
  // A read of an acting route is a method error even with the header.
  EXPECT_EQ(send(addr, "GET", "/backup/run", {kActing}).status, 405);

  // Nobody takes scans: busy after five seconds.
  auto t0 = std::chrono::steady_clock::now();
  Answer busy = send(addr, "POST", "/scan/run", {kActing});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy\n");

  // A loop that takes backups: its answer is the route's.
  std::thread loop([this] {
    policyRequests& rq = agent->requests();
    for (int i = 0; i < 2; i++) {
      std::shared_ptr<workRequest> req;
      {
        std::unique_lock lk(rq.mu);
        rq.cv.wait(lk, [&] { return rq.pendingLocked(); });
        req = rq.takeLocked();
      }
      EXPECT_EQ(req->kind, requestKind::backup);
      req->reply(i == 0 ? base::Status(base::fail("backup: disk full")) : base::Status());
    }
  });
  // Each send blocks until the loop replies, so the two answers arrive in order.
  Answer failed = send(addr, "POST", "/backup/run", {kActing});
  Answer ok = send(addr, "POST", "/backup/run", {kActing});
  loop.join();
  EXPECT_EQ(failed.status, 500);
  // The failure's message becomes the body, with a line feed added.
  EXPECT_EQ(failed.body, "backup: disk full\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
}

TEST_F(APITest, SnapshotsAndProgressThroughTheAgent) {
  release();
  ASSERT_TRUE(agent->Ready().waitFor(20s));
  {
    std::lock_guard lk(accessMu);
    // The agent passes this list through unchanged apart from the final line feed.
    snapshotsReply = jsonAnswer(200, R"([{"id":"s2","files":3},{"id":"s1"}])");
  }
  // Unlike /status, reading snapshots needs the header.
  EXPECT_EQ(send(addr, "GET", "/backup/snapshots").status, 403);
  EXPECT_EQ(send(addr, "POST", "/backup/snapshots", {kActing}).status, 405);
  Answer list = send(addr, "GET", "/backup/snapshots", {kActing});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.type, "application/json");
  EXPECT_EQ(list.body, "[{\"id\":\"s2\",\"files\":3},{\"id\":\"s1\"}]\n");
  {
    std::lock_guard lk(accessMu);
    // The relayed call carries the device's token from registration.
    EXPECT_EQ(seenAuth, "Bearer tok-1");
    snapshotsReply = http::Response::text(500, "store down");
  }
  Answer failed = send(addr, "GET", "/backup/snapshots", {kActing});
  // An upstream failure becomes 502, with the upstream status as the text.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "HTTP 500\n");

  // No backup under way.
  EXPECT_EQ(send(addr, "GET", "/backup/progress").status, 403);
  Answer idle = send(addr, "GET", "/backup/progress", {kActing});
  EXPECT_EQ(idle.status, 200);
  // Only running false is sent, with no other members.
  EXPECT_EQ(idle.body, "{\"running\":false}\n");
}

TEST_F(APITest, LoginStartsOneRenewal) {
  release();
  ASSERT_TRUE(agent->Ready().waitFor(20s));
  EXPECT_EQ(send(addr, "POST", "/login").status, 403);
  // Two login requests in a row start only one sign-in at the coordinator, and both get its URL.
  Answer a = send(addr, "POST", "/login", {kActing});
  Answer b = send(addr, "POST", "/login", {kActing});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.type, "application/json");
  EXPECT_EQ(a.body, "{\"url\":\"https://sso.example/l1\"}\n");
  EXPECT_EQ(b.body, a.body);
  EXPECT_EQ(fake.seen(std::string(proto::kLoginStartPath)).size(), 1u);
  auto v = base::rec::fromJSON<StatusView>(send(addr, "GET", "/status").body);
  ASSERT_TRUE(v.has_value());
  // The pending sign-in URL shows in status too.
  EXPECT_EQ(v->login_url, "https://sso.example/l1");
}

TEST_F(APITest, AccessRequestsAreRelayedWithTheDevicesToken) {
  release();
  ASSERT_TRUE(agent->Ready().waitFor(20s));
  proto::AccessRequest stored;
  stored.id = "ar-1";
  stored.device = "laptop";
  stored.target = "db";
  stored.ports = {"tcp:22"};
  stored.minutes = 120;
  stored.reason = "fix the backup job";
  stored.created = base::Time::fromUnix(1700000000);
  stored.state = "pending";
  {
    std::lock_guard lk(accessMu);
    accessReply = jsonAnswer(200, base::rec::toJSON(stored));
  }
  // A valid request; the coordinator must receive exactly these bytes.
  const std::string good = R"({"to":"db","ports":["tcp:22"],"minutes":120,"reason":"fix the backup job"})";

  // The request's own rules.
  struct Bad {
    const char* name;
    std::string body;
  };
  // Each body is refused with 400 before anything is relayed. "too big" is about 17 KB, far under
  // kLocalAPIMaxBody (1 MiB), so the route keeps a smaller limit of its own.
  const Bad bad[] = {
      {"not JSON", "db please"},
      {"wrong member type", R"({"to":5,"reason":"x"})"},
      {"ports not a list", R"({"to":"db","ports":"tcp:22","reason":"x"})"},
      {"too big", R"({"to":"db","reason":")" + std::string(17000, 'x') + "\"}"},
      {"empty", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    Answer a = send(addr, "POST", "/access/request", {kActing, {"Content-Type", "application/json"}}, b.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "bad request\n");
  }
  EXPECT_EQ(send(addr, "POST", "/access/request", {}, good).status, 403);
  EXPECT_EQ(send(addr, "GET", "/access/requests").status, 403);
  // Neither the refused bodies nor the requests without the header reached the coordinator.
  EXPECT_TRUE(fake.seen(std::string(proto::kAccessRequestsPath)).empty());

  // Relayed with the device's token; the server's record comes back as 201.
  Answer made = send(addr, "POST", "/access/request", {kActing}, good);
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.type, "application/json");
  // The coordinator's record is passed on as it came, plus a line feed.
  EXPECT_EQ(made.body, base::rec::toJSON(stored) + "\n");
  {
    std::lock_guard lk(accessMu);
    EXPECT_EQ(seenAuth, "Bearer tok-1");
    EXPECT_EQ(seenBody, good);
  }
  Answer list;
  {
    std::lock_guard lk(accessMu);
    accessReply = jsonAnswer(200, "[" + base::rec::toJSON(stored) + "]");
  }
  list = send(addr, "GET", "/access/requests", {kActing});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[" + base::rec::toJSON(stored) + "]\n");

  // The server's refusal keeps its status and message; anything else is 502.
  {
    std::lock_guard lk(accessMu);
    accessReply = jsonAnswer(404, R"({"error":"no device \"dbx\" in this network"})");
  }
  Answer refused = send(addr, "POST", "/access/request", {kActing}, R"({"to":"dbx","reason":"x"})");
  EXPECT_EQ(refused.status, 404);
  // The message comes from the error member of the JSON body, not from the raw body.
  EXPECT_EQ(refused.body, "no device \"dbx\" in this network\n");
  {
    std::lock_guard lk(accessMu);
    accessReply = jsonAnswer(200, "<html>proxy</html>");
  }
  Answer garbled = send(addr, "GET", "/access/requests", {kActing});
  EXPECT_EQ(garbled.status, 502);
  // "decode" marks the agent's own failure to parse the reply.
  EXPECT_THAT(garbled.body, HasSubstr("decode"));
}

TEST_F(APITest, ExitNodeChoice) {
  release();
  ASSERT_TRUE(agent->Ready().waitFor(20s));
  // Reads status; a failed read counts as a test failure and gives a default view.
  auto status = [&] {
    auto v = base::rec::fromJSON<StatusView>(send(addr, "GET", "/status").body);
    EXPECT_TRUE(v.has_value());
    return v ? *v : StatusView{};
  };

  // Refused requests change nothing.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string answer;
  };
  // In this setup the agent answers as in userspace mode, so asking for the kill switch is
  // refused. "db.acme.merivane" shows that a full DNS name finds the peer, which is then refused
  // for not being an exit node.
  const Case refused[] = {
      {"no header", {}, R"({"node":"gw"})", 403, "forbidden\n"},
      {"not JSON", {kActing}, "gw", 400, "bad request\n"},
      {"node not text", {kActing}, R"({"node":5})", 400, "bad request\n"},
      {"kill switch not true or false", {kActing}, R"({"kill_switch":"on"})", 400, "bad request\n"},
      {"kill switch in userspace mode",
       {kActing},
       R"({"node":"gw","kill_switch":true})",
       400,
       "the kill switch doesn't apply in userspace mode (internet traffic doesn't go through Merivane there)\n"},
      {"unknown device", {kActing}, R"({"node":"nas"})", 400, "no device \"nas\" in your network\n"},
      {"not an exit node",
       {kActing},
       R"({"node":"db.acme.merivane"})",
       400,
       "db.acme.merivane isn't an exit node (it must offer it and an administrator must approve it)\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Answer a = send(addr, "POST", "/exit-node", c.headers, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(status().exit_node, "");
  }
  // The route exists only for POST.
  EXPECT_EQ(send(addr, "GET", "/exit-node", {kActing}).status, 405);

  // Chosen by host name: the status shows the choice and the peer in use.
  Answer chosen = send(addr, "POST", "/exit-node", {kActing}, R"({"node":" GW "})");
  EXPECT_EQ(chosen.status, 200);
  EXPECT_EQ(chosen.body, "ok");
  StatusView v = status();
  EXPECT_EQ(v.exit_node, "GW");
  EXPECT_FALSE(v.internet_blocked);
  ASSERT_TRUE(v.peers.has_value());
  ASSERT_EQ(v.peers->size(), 2u);
  EXPECT_FALSE((*v.peers)[0].using_as_exit_node);
  EXPECT_TRUE((*v.peers)[1].using_as_exit_node);

  // A body without a node leaves the choice; an empty one clears it.
  EXPECT_EQ(send(addr, "POST", "/exit-node", {kActing}, R"({"node":null})").status, 200);
  EXPECT_EQ(status().exit_node, "GW");
  EXPECT_EQ(send(addr, "POST", "/exit-node", {kActing}, R"({"node":""})").status, 200);
  v = status();
  EXPECT_EQ(v.exit_node, "");
  ASSERT_TRUE(v.peers.has_value());
  // gw stays in the peer list but is no longer marked as in use.
  EXPECT_FALSE((*v.peers)[1].using_as_exit_node);
}

}  // namespace
}  // namespace merivane::agent
