// The device API over real HTTP and HTTPS on 127.0.0.1.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "coord/testutil.h"
#include "proto/mesh.h"
#include "tlspin/tlspin.h"

namespace merivane::coord {
namespace {

using namespace std::chrono_literals;
using testing::CoordFixture;
using testing::Reply;

// Each test sets fields of opts before calling start(), so a test that needs other settings
// changes them after SetUp and before start().
class DeviceAPITest : public CoordFixture {
 protected:
  void SetUp() override {
    CoordFixture::SetUp();
    // 30 s is far longer than any wait below, so when a held poll returns during a test, a change
    // must have ended it; tests that want the hold to run out, such as HoldEndsWithTheCurrentMap,
    // shorten it again.
    opts.pollHold = 30s;  // a held poll only ends early through a change
  }
};

TEST_F(DeviceAPITest, RegisterWithAuthKey) {
  start();
  std::string once = authKey(false);
  auto a = enroll(once, "Alice's Laptop");
  EXPECT_FALSE(a.reg.device_id.empty());
  EXPECT_TRUE(a.reg.machine_token.size() > 20);
  EXPECT_EQ(a.reg.address, "100.64.0.1");
  EXPECT_EQ(a.reg.cidr, "100.64.0.0/10");
  EXPECT_EQ(a.reg.network, "default");

  // Addresses are handed out in order.
  std::string reusable = authKey(true);
  EXPECT_EQ(enroll(reusable, "b").reg.address, "100.64.0.2");
  EXPECT_EQ(enroll(reusable, "c").reg.address, "100.64.0.3");

  // Each case gives the expected status and, when error is non-empty, the exact error text; an
  // empty error only demands that some error text is present.
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"one-off key used twice",
       base::rec::toJSON(proto::RegisterRequest{once, "d", "windows", testing::randomKey(), ""}), 401,
       "auth key was already used"},
      {"unknown key", base::rec::toJSON(proto::RegisterRequest{"mvk-nope", "d", "windows", testing::randomKey(), ""}),
       401, "invalid auth key"},
      {"no key", base::rec::toJSON(proto::RegisterRequest{"", "d", "windows", testing::randomKey(), ""}), 401,
       "invalid auth key"},
      {"no node key", base::rec::toJSON(proto::RegisterRequest{reusable, "d", "windows", proto::Key{}, ""}), 400,
       "node_key is missing"},
      {"node key of another device", base::rec::toJSON(proto::RegisterRequest{reusable, "d", "windows", a.key, ""}),
       409, "this node key belongs to another device"},
      {"bad JSON", "{\"auth_key\": ", 400, ""},
      {"bad key text", R"({"auth_key":"x","node_key":"not a key"})", 400, ""},
      {"empty body", "", 400, "empty request body; want JSON"},
  };
  // The cases run after the three enrollments above, so "one-off key used twice" meets a spent key
  // and "node key of another device" reuses a's registered key.
  for (const auto& c : cases) {
    Reply r = api("POST", "/api/v1/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Every refusal must carry an error message, whatever its status.
    EXPECT_FALSE(r.error().empty()) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// A revoked device can come back as itself by presenting its old machine token when it registers;
// without that token the same host name makes a new device.
TEST_F(DeviceAPITest, ReRegistrationWithThePreviousTokenKeepsIdentity) {
  start();
  std::string reusable = authKey(true);
  auto a = enroll(reusable, "a");
  auto b = enroll(reusable, "b");
  ASSERT_TRUE(netmap(a.reg.machine_token, 0).has_value());

  // After revocation the token no longer opens the map (401, "machine token revoked"), yet it
  // still proves the identity when registering again.
  ASSERT_EQ(ctl("POST", "/control/devices/" + a.reg.device_id + "/revoke").status, 200);
  Reply raw;
  EXPECT_FALSE(netmap(a.reg.machine_token, 0, &raw).has_value());
  EXPECT_EQ(raw.status, 401);
  EXPECT_EQ(raw.error(), "machine token revoked");

  // The revoked token passed as the previous token: same device ID and address, a new token, and
  // the new node key in the map.
  auto again = enroll(reusable, "a", a.reg.machine_token);
  EXPECT_EQ(again.reg.device_id, a.reg.device_id);
  EXPECT_EQ(again.reg.address, a.reg.address);
  EXPECT_NE(again.reg.machine_token, a.reg.machine_token);
  auto m = netmap(again.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->self.device_id, a.reg.device_id);
  EXPECT_EQ(m->self.node_key, again.key);  // the key it came back with
  // One peer (b) only, so coming back did not add a second entry for a.
  EXPECT_EQ(m->peers.size(), 1u);

  // Without the old token the same host is a new device.
  auto fresh = enroll(reusable, "a");
  // The fresh device gets .3 because .1 and .2 stay held by a and b; revocation does not free a's
  // address.
  EXPECT_NE(fresh.reg.device_id, a.reg.device_id);
  EXPECT_EQ(fresh.reg.address, "100.64.0.3");

  // A one-off key may bring back its own device, and no other.
  std::string once = authKey(false);
  auto c = enroll(once, "c");
  ASSERT_EQ(ctl("POST", "/control/devices/" + c.reg.device_id + "/revoke").status, 200);
  // The one-off key was spent by c's first enrollment, yet it still lets c return with c's own
  // token.
  EXPECT_EQ(enroll(once, "c", c.reg.machine_token).reg.device_id, c.reg.device_id);
  proto::RegisterRequest other{once, "b", "windows", testing::randomKey(), b.reg.machine_token};
  // b was enrolled with the reusable key, so b's token with this one-off key is refused with 401.
  EXPECT_EQ(api("POST", "/api/v1/register", base::rec::toJSON(other)).status, 401);
}

TEST_F(DeviceAPITest, NetmapLongPoll) {
  start();
  std::string key = authKey(true);
  auto a = enroll(key, "Alice's Laptop");
  auto b = enroll(key, "alice-s-laptop.corp");  // the same DNS label

  auto m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_GT(m->version, 0u);
  EXPECT_EQ(m->network_name, "default");
  EXPECT_EQ(m->self.device_id, a.reg.device_id);
  // The host name is lowercased and its apostrophe and space become hyphens; the second host name
  // gives the same label, so its device gets the suffix "-2".
  EXPECT_EQ(m->self.dns_name, "alice-s-laptop");
  // a is online because its own netmap request counts as hearing from it.
  EXPECT_TRUE(m->self.online);
  EXPECT_EQ(m->self.access, "active");
  EXPECT_EQ(m->self.seen_ip, "127.0.0.1");
  ASSERT_EQ(m->peers.size(), 1u);
  EXPECT_EQ(m->peers[0].device_id, b.reg.device_id);
  EXPECT_EQ(m->peers[0].dns_name, "alice-s-laptop-2");
  EXPECT_EQ(m->peers[0].node_key, b.key);
  EXPECT_EQ(m->peers[0].address, b.reg.address);
  EXPECT_FALSE(m->peers[0].online);  // never heard from since it registered
  ASSERT_TRUE(m->dns.has_value());
  EXPECT_EQ(m->dns->domain, "default.merivane");
  // By default every device of the network may reach this one.
  ASSERT_TRUE(m->filter.has_value());
  ASSERT_EQ(m->filter->allow.size(), 1u);
  // The default filter has one rule: sources are every device's address, in enrollment order, on
  // ports 0 to 65535 with an empty protocol, meaning any.
  EXPECT_EQ(m->filter->allow[0].srcs, (std::vector<std::string>{a.reg.address, b.reg.address}));
  EXPECT_EQ(m->filter->allow[0].ports, (std::vector<proto::PortRange>{{"", 0, 65535}}));

  // An old version is answered at once.
  auto old = netmap(a.reg.machine_token, m->version - 1);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->version, m->version);

  // The current version is held until something changes.
  uint64_t v = m->version;
  std::string tok = a.reg.machine_token;
  std::string url = base + "/api/v1/netmap?since=" + std::to_string(v);
  // The held poll runs on its own thread with its own client; url and tok are copied into the
  // lambda so it does not depend on the test's locals.
  auto held = std::async(std::launch::async, [url, tok] {
    http::Client c;
    http::Request req;
    req.url = url;
    req.header.set("Authorization", "Bearer " + tok);
    return c.send(req, base::Context::background());
  });
  // Still unanswered after 300 ms shows the poll is held.
  EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
  proto::EndpointsRequest er;
  er.endpoints = {"192.0.2.7:41641", "10.0.0.7:41641"};
  er.home_relay = "127.0.0.1:3478";
  er.disco_time = er.sealed_disco = true;
  // b's report changes b's peer entry, which bumps the version and wakes the held poll with the
  // new map.
  ASSERT_EQ(api("POST", "/api/v1/endpoints", base::rec::toJSON(er), b.reg.machine_token).status, 200);
  auto r = held.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->status, 200) << r->body;
  auto after = base::rec::fromJSON<proto::NetMap>(r->body);
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(after->version, v);
  const proto::Peer* pb = peer(*after, b.reg.device_id);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pb->endpoints, er.endpoints);
  EXPECT_EQ(pb->home_relay, "127.0.0.1:3478");
  EXPECT_TRUE(pb->online);
  EXPECT_TRUE(pb->disco_time);
  EXPECT_TRUE(pb->sealed_disco);
}

// With a 200 ms hold, a poll at the current version returns after the hold with that same version.
TEST_F(DeviceAPITest, HoldEndsWithTheCurrentMap) {
  opts.pollHold = 200ms;
  start();
  auto a = enroll(authKey(true), "a");
  auto m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  auto same = netmap(a.reg.machine_token, m->version);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->version, m->version);
  // A version from before a restart without state is answered at once.
  auto ahead = netmap(a.reg.machine_token, m->version + 100);
  // A since ahead of the current version is answered at once instead of being held for the full
  // hold.
  ASSERT_TRUE(ahead.has_value());
  EXPECT_EQ(ahead->version, m->version);
}

// Deleting the device ends a held poll at once with 401 and "device removed", not the revocation
// message.
TEST_F(DeviceAPITest, RevocationEndsAHeldPollWith401) {
  start();
  auto a = enroll(authKey(true), "a");
  auto m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  std::string url = base + "/api/v1/netmap?since=" + std::to_string(m->version);
  std::string tok = a.reg.machine_token;
  auto held = std::async(std::launch::async, [url, tok] {
    http::Client c;
    http::Request req;
    req.url = url;
    req.header.set("Authorization", "Bearer " + tok);
    return c.send(req, base::Context::background());
  });
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
  ASSERT_EQ(ctl("DELETE", "/control/devices/" + a.reg.device_id).status, 200);
  auto r = held.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ((Reply{r->status, r->body}.error()), "device removed");
}

// Advertised routes and the exit node stay out of peers' maps until approved through the control
// interface; IPv6 needs no approval.
TEST_F(DeviceAPITest, EndpointsRoutesAndExitNodeNeedApproval) {
  start();
  std::string key = authKey(true);
  auto a = enroll(key, "a");
  auto gw = enroll(key, "gw");
  proto::EndpointsRequest er;
  er.endpoints = {"192.0.2.9:41641"};
  er.advertise_routes = {"192.168.1.0/24", "10.1.0.0/16"};
  er.advertise_exit_node = true;
  er.ipv6 = true;
  er.exit_ipv6 = true;
  ASSERT_EQ(api("POST", "/api/v1/endpoints", base::rec::toJSON(er), gw.reg.machine_token).status, 200);

  auto m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  const proto::Peer* p = peer(*m, gw.reg.device_id);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->routes.empty());
  EXPECT_FALSE(p->exit_node);
  EXPECT_FALSE(p->exit_ipv6);
  // The peer's IPv6 address is derived from the network name and its IPv4 address, and appears
  // because gw reported ipv6.
  auto a6 = proto::meshAddr6("default", *proto::parseIPAddr(gw.reg.address));
  ASSERT_TRUE(a6.has_value());
  EXPECT_EQ(p->address6, a6->string());
  EXPECT_TRUE(m->self.address6.empty());  // a did not report IPv6

  // Only one of the two advertised routes is approved, plus the exit node; the version must rise
  // and exit_ipv6 follows because gw reported it.
  ASSERT_EQ(ctl("POST", "/control/devices/" + gw.reg.device_id + "/routes",
                R"({"routes":["192.168.1.0/24"],"exit_node":true})")
                .status,
            200);
  auto m2 = netmap(a.reg.machine_token, m->version);
  ASSERT_TRUE(m2.has_value());
  EXPECT_GT(m2->version, m->version);
  p = peer(*m2, gw.reg.device_id);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->routes, std::vector<std::string>{"192.168.1.0/24"});
  EXPECT_TRUE(p->exit_node);
  EXPECT_TRUE(p->exit_ipv6);

  // The gateway's own rules let the network reach what it carries.
  auto mg = netmap(gw.reg.machine_token, 0);
  ASSERT_TRUE(mg.has_value());
  ASSERT_TRUE(mg->filter.has_value());
  ASSERT_EQ(mg->filter->allow.size(), 2u);
  EXPECT_EQ(mg->filter->allow[1].dsts, (std::vector<std::string>{"192.168.1.0/24", "internet"}));

  // A report that changes nothing visible keeps the version.
  uint64_t v = version("default");
  // The same report again changes no visible field, so the version does not move and held polls
  // stay held.
  ASSERT_EQ(api("POST", "/api/v1/endpoints", base::rec::toJSON(er), gw.reg.machine_token).status, 200);
  EXPECT_EQ(version("default"), v);

  struct Case {
    std::string name, body;
  } bad[] = {
      {"bad endpoint", R"({"endpoints":["nowhere"]})"},
      {"bad route", R"({"endpoints":[],"advertise_routes":["10.0.0.0/33"]})"},
      {"bad JSON", "[1,2"},
      {"not an object", "[]"},
  };
  // Every malformed endpoints body gets 400 with an error text, and the device's state is left
  // alone.
  for (const auto& c : bad) {
    Reply r = api("POST", "/api/v1/endpoints", c.body, gw.reg.machine_token);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_FALSE(r.error().empty()) << c.name << ": " << r.body;
  }
}

// Rotation keeps the device ID and address, issues a new token, and bumps the version so peers see
// the new key.
TEST_F(DeviceAPITest, RotateKeyIssuesANewTokenAndShowsTheNewKey) {
  start();
  std::string key = authKey(true);
  auto a = enroll(key, "a");
  auto b = enroll(key, "b");
  uint64_t v = version("default");
  proto::Key fresh = testing::randomKey();
  Reply r = api("POST", "/api/v1/rotate-key", base::rec::toJSON(proto::RotateKeyRequest{fresh}), a.reg.machine_token);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string tok = r.as<proto::RotateKeyResponse>().machine_token;
  ASSERT_FALSE(tok.empty());
  EXPECT_NE(tok, a.reg.machine_token);
  EXPECT_GT(version("default"), v);

  auto mine = netmap(tok, 0);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->self.node_key, fresh);
  EXPECT_EQ(mine->self.address, a.reg.address);
  auto theirs = netmap(b.reg.machine_token, 0);
  ASSERT_TRUE(theirs.has_value());
  ASSERT_NE(peer(*theirs, a.reg.device_id), nullptr);
  EXPECT_EQ(peer(*theirs, a.reg.device_id)->node_key, fresh);

  // Another device's key, or none, is refused.
  EXPECT_EQ(api("POST", "/api/v1/rotate-key", base::rec::toJSON(proto::RotateKeyRequest{b.key}), tok).status, 409);
  EXPECT_EQ(api("POST", "/api/v1/rotate-key", "{}", tok).status, 400);
}

TEST_F(DeviceAPITest, TheReplacedTokenOutlivesTheRotationBriefly) {
  // The 300 ms grace is shorter than the 400 ms sleep below, so the old token must fail once the
  // sleep ends.
  opts.rotatedTokenGrace = 300ms;
  start();
  auto a = enroll(authKey(true), "a");
  const std::string old = a.reg.machine_token;
  auto m = netmap(old, 0);
  ASSERT_TRUE(m.has_value());
  // A poll held with the old token during the rotation gets the new map.
  std::string url = base + "/api/v1/netmap?since=" + std::to_string(m->version);
  // The poll holds the old token across the rotation and must still be answered with 200 and the
  // map showing the fresh key.
  auto held = std::async(std::launch::async, [url, old] {
    http::Client c;
    http::Request req;
    req.url = url;
    req.header.set("Authorization", "Bearer " + old);
    return c.send(req, base::Context::background());
  });
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
  proto::Key fresh = testing::randomKey();
  std::string body = base::rec::toJSON(proto::RotateKeyRequest{fresh});
  Reply r = api("POST", "/api/v1/rotate-key", body, old);
  ASSERT_EQ(r.status, 200);
  auto h = held.get();
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->status, 200) << h->body;
  EXPECT_EQ(base::rec::fromJSON<proto::NetMap>(h->body)->self.node_key, fresh);

  // A device that never got the answer asks again with the old token and
  // the same key: a fresh token, and the one it never got is dropped.
  const std::string lost = r.as<proto::RotateKeyResponse>().machine_token;
  // The new token has not been used yet, so the old one still works without any grace limit.
  EXPECT_TRUE(netmap(old, 0).has_value());
  Reply again = api("POST", "/api/v1/rotate-key", body, old);
  ASSERT_EQ(again.status, 200);
  const std::string tok = again.as<proto::RotateKeyResponse>().machine_token;
  // Asking again with the old token and the same key issues a different token; the first one,
  // never used, now answers 401.
  EXPECT_NE(tok, lost);
  Reply raw;
  EXPECT_FALSE(netmap(lost, 0, &raw).has_value());
  EXPECT_EQ(raw.status, 401);

  // Once the new token is in use, the old one has its grace and no more.
  auto mine = netmap(tok, 0);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->self.device_id, a.reg.device_id);
  // The first use of the new token starts the old one's grace: still good right after, gone after
  // 400 ms.
  EXPECT_TRUE(netmap(old, 0).has_value());
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(netmap(old, 0, &raw).has_value());
  EXPECT_EQ(raw.status, 401);
  EXPECT_TRUE(netmap(tok, 0).has_value());
}

// Tasks queued through the control interface appear in the device's map until the device reports
// them done or failed.
TEST_F(DeviceAPITest, TasksQueueUntilReported) {
  start();
  std::string key = authKey(true);
  auto a = enroll(key, "a");
  auto b = enroll(key, "b");
  // No id is given, so the server makes one and returns it as {"id": ...}.
  Reply q = ctl("POST", "/control/devices/" + a.reg.device_id + "/tasks", R"({"kind":"scan"})");
  ASSERT_EQ(q.status, 200) << q.body;
  struct ID {
    std::string id;
    static constexpr auto fields() { return std::make_tuple(base::rec::field("id", &ID::id)); }
  };
  std::string id = q.as<ID>().id;
  ASSERT_FALSE(id.empty());
  // An explicit ID may hold a space and a slash; queuing a second task with the same ID is refused
  // with 409, even with another kind.
  ASSERT_EQ(ctl("POST", "/control/devices/" + a.reg.device_id + "/tasks", R"({"id":"r 1/x","kind":"restore","snapshot":"s1"})")
                .status,
            200);
  EXPECT_EQ(ctl("POST", "/control/devices/" + a.reg.device_id + "/tasks", R"({"id":"r 1/x","kind":"scan"})").status, 409);

  auto m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->tasks.size(), 2u);
  // Tasks are listed in queue order, and the generated task carries only its id and kind.
  EXPECT_EQ(base::rec::toJSON(m->tasks[0]), R"({"id":")" + id + R"(","kind":"scan"})");
  auto mb = netmap(b.reg.machine_token, 0);
  ASSERT_TRUE(mb.has_value());
  EXPECT_TRUE(mb->tasks.empty());

  // Another device can't report it; bad states are refused.
  EXPECT_EQ(api("POST", "/api/v1/tasks/" + id, R"({"state":"running"})", b.reg.machine_token).status, 404);
  EXPECT_EQ(api("POST", "/api/v1/tasks/" + id, R"({"state":"sleeping"})", a.reg.machine_token).status, 400);
  EXPECT_EQ(api("POST", "/api/v1/tasks/" + id, R"({"state":"running"})").status, 401);

  ASSERT_EQ(api("POST", "/api/v1/tasks/" + id, R"({"state":"running"})", a.reg.machine_token).status, 200);
  ASSERT_EQ(api("POST", "/api/v1/tasks/" + id, R"({"state":"done","detail":"security score 90/100"})", a.reg.machine_token)
                .status,
            200);
  // An ID with a space and a slash has to be escaped as one path segment to reach the task.
  ASSERT_EQ(api("POST", "/api/v1/tasks/" + proto::escapePathSegment("r 1/x"), R"({"state":"failed","detail":"no"})",
                a.reg.machine_token)
                .status,
            200);
  m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  // Once done or failed, both tasks leave the map.
  EXPECT_TRUE(m->tasks.empty());

  Reply t = ctl("GET", "/control/devices/" + a.reg.device_id + "/tasks");
  ASSERT_EQ(t.status, 200);
  struct Tasks {
    std::vector<base::rec::Raw> queued;
    std::vector<TaskReportRec> reports;
    static constexpr auto fields() {
      return std::make_tuple(base::rec::field("queued", &Tasks::queued), base::rec::field("reports", &Tasks::reports));
    }
  };
  Tasks tv = t.as<Tasks>();
  EXPECT_TRUE(tv.queued.empty());
  // Three reports in order: running and done for the scan, then failed for the restore, so index 1
  // is the scan's "done".
  ASSERT_EQ(tv.reports.size(), 3u);
  EXPECT_EQ(tv.reports[1].task_id, id);
  EXPECT_EQ(tv.reports[1].state, "done");
  EXPECT_EQ(tv.reports[1].detail, "security score 90/100");
  EXPECT_EQ(tv.reports[2].task_id, "r 1/x");
}

TEST_F(DeviceAPITest, PostureReportsAndPolicies) {
  start();
  std::string key = authKey(true);
  auto a = enroll(key, "a");
  std::string path = "/control/devices/" + a.reg.device_id + "/posture";
  // 404 until the device has sent a report.
  EXPECT_EQ(ctl("GET", path).status, 404);
  std::string report = R"({"hostname":"a","os":"linux","score":62,"findings":[{"id":"firewall","status":"fail"}]})";
  EXPECT_EQ(api("POST", "/api/v1/posture", report).status, 401);
  // A score above 100, findings that are not an array, and a body that is not an object are each
  // refused with 400.
  EXPECT_EQ(api("POST", "/api/v1/posture", R"({"score":101})", a.reg.machine_token).status, 400);
  EXPECT_EQ(api("POST", "/api/v1/posture", R"({"score":50,"findings":"x"})", a.reg.machine_token).status, 400);
  EXPECT_EQ(api("POST", "/api/v1/posture", "[1]", a.reg.machine_token).status, 400);
  ASSERT_EQ(api("POST", "/api/v1/posture", report, a.reg.machine_token).status, 200);
  Reply got = ctl("GET", path);
  ASSERT_EQ(got.status, 200) << got.body;
  // The stored report is returned verbatim under "report".
  EXPECT_NE(got.body.find(R"("report":)" + report), std::string::npos) << got.body;

  // The network's scan and backup policies go into its maps.
  ASSERT_EQ(ctl("PUT", "/control/networks/default/policies",
                R"({"scan":{"enabled":true,"interval_hours":6},"backup":null})")
                .status,
            200);
  // enabled must be a boolean, so "yes" is refused with 400.
  EXPECT_EQ(ctl("PUT", "/control/networks/default/policies", R"({"scan":{"enabled":"yes"}})").status, 400);
  auto m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(base::rec::toJSON(m->scan), R"({"enabled":true,"interval_hours":6})");
  // A null backup policy is carried into the map as null.
  EXPECT_TRUE(m->backup.value.is_null());
}

TEST_F(DeviceAPITest, PatchReportsAndPolicy) {
  start();
  auto a = enroll(authKey(true), "a");
  std::string path = "/control/devices/" + a.reg.device_id + "/patch";
  EXPECT_EQ(ctl("GET", path).status, 404);
  std::string report =
      R"({"started":"2026-12-15T02:00:00Z","finished":"2026-12-15T02:04:00Z","trigger":"window",)"
      R"("installed":[{"title":"KB1","kind":"os"}],"remaining":0,"restart_pending":true})";
  EXPECT_EQ(api("POST", "/api/v1/patch-report", report).status, 401);
  // Refused: a non-object, missing times, an empty trigger, an unreadable start time, and a wrong
  // type for failed.
  for (const char* bad : {"[1]", R"({"trigger":"now"})", R"({"trigger":"","started":"2026-12-15T02:00:00Z","finished":"2026-12-15T02:04:00Z"})",
                          R"({"trigger":"now","started":"x","finished":"2026-12-15T02:04:00Z"})",
                          R"({"trigger":"now","started":"2026-12-15T02:00:00Z","finished":"2026-12-15T02:04:00Z","failed":"x"})"}) {
    EXPECT_EQ(api("POST", "/api/v1/patch-report", bad, a.reg.machine_token).status, 400) << bad;
  }
  // 22 reports against the 20 kept: the oldest two are dropped.
  for (int i = 0; i < 22; i++) ASSERT_EQ(api("POST", "/api/v1/patch-report", report, a.reg.machine_token).status, 200);
  Reply got = ctl("GET", path);
  ASSERT_EQ(got.status, 200) << got.body;
  auto v = boost::json::parse(got.body);
  EXPECT_EQ(v.at("reports").as_array().size(), 20u);  // the last ones only
  EXPECT_EQ(v.at("reports").as_array()[0].at("trigger").as_string(), "window");

  // The network's patch policy goes into its maps; a bad one is refused.
  std::string pol = R"({"enabled":true,"scope":"security","apps":true,"window":{"days":[2,4],"start":"02:00","hours":3},"restart":"auto"})";
  ASSERT_EQ(ctl("PUT", "/control/networks/default/policies", R"({"scan":null,"backup":null,"patch":)" + pol + "}").status, 200);
  // A window of 25 hours cannot fit a day, so the policy is refused with 400.
  EXPECT_EQ(ctl("PUT", "/control/networks/default/policies",
                R"({"patch":{"enabled":true,"scope":"security","window":{"days":[1],"start":"02:00","hours":25},"restart":"auto"}})")
                .status,
            400);
  auto m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->patch.enabled);
  EXPECT_EQ(m->patch.window.days, (std::vector<int>{2, 4}));
  EXPECT_EQ(m->patch.restart, "auto");
}

TEST_F(DeviceAPITest, BadRequestsGet4xx) {
  start();
  auto a = enroll(authKey(true), "a");
  struct Case {
    std::string name, method, path, body, token;
    int status;
  } cases[] = {
      {"no token", "GET", "/api/v1/netmap?since=0", "", "", 401},
      {"unknown token", "GET", "/api/v1/netmap?since=0", "", "mt-unknown", 401},
      {"bad since", "GET", "/api/v1/netmap?since=-1", "", a.reg.machine_token, 400},
      {"unknown token on endpoints", "POST", "/api/v1/endpoints", R"({"endpoints":[]})", "mt-unknown", 401},
      {"bad login JSON", "POST", "/api/v1/login/start", "{{", "", 400},
      {"unknown path", "GET", "/api/v1/nothing", "", a.reg.machine_token, 404},
  };
  for (const auto& c : cases) {
    Reply r = api(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Only 400 and 401 answers are required to carry an error text.
    if (c.status == 401 || c.status == 400) {
      EXPECT_FALSE(r.error().empty()) << c.name << ": " << r.body;
    }
  }
  // A body over 1 MiB is refused with 413; the server may close the
  // connection before the client has written all of it.
  http::Request huge;
  huge.method = "POST";
  huge.url = base + "/api/v1/endpoints";
  huge.header.set("Authorization", "Bearer " + a.reg.machine_token);
  // 1 MiB plus 1024 bytes, just over the limit.
  huge.body = std::string((1u << 20) + 1024, ' ');
  auto r = client.send(huge, base::Context::background());
  // The send may fail because the server can close early, so the status is checked only when an
  // answer arrived.
  if (r) {
    EXPECT_EQ(r->status, 413) << r->body;
  }
  // The server is still there.
  EXPECT_TRUE(netmap(a.reg.machine_token, 0).has_value());
}

TEST_F(DeviceAPITest, SignInThroughTheControlInterface) {
  // With a sign-in lifetime set, the registered device's map must carry key_expiry.
  opts.signInExpiry = 24h;
  start();
  proto::LoginStartRequest ls{"default", "device", testing::randomKey(), "laptop", "windows", ""};
  Reply s = api("POST", "/api/v1/login/start", base::rec::toJSON(ls));
  ASSERT_EQ(s.status, 200) << s.body;
  auto start = s.as<proto::LoginStartResponse>();
  // The page link is the listener's base URL plus "/login/" and the ID; 600 s is loginLifetime's
  // default.
  EXPECT_EQ(start.url, base + "/login/" + start.login_id);
  EXPECT_EQ(start.expires_in, 600);

  Reply page = send("GET", start.url, "");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<form"), std::string::npos);

  proto::LoginPollRequest poll{start.login_id, start.poll_secret};
  auto pollOnce = [&] { return api("POST", "/api/v1/login/poll", base::rec::toJSON(poll)); };
  EXPECT_EQ(pollOnce().as<proto::LoginPollResponse>().status, "pending");
  // A wrong poll secret is refused with 403, while the right one keeps seeing "pending".
  EXPECT_EQ(api("POST", "/api/v1/login/poll", base::rec::toJSON(proto::LoginPollRequest{start.login_id, "wrong"})).status, 403);

  // Completing through the control interface names the user; the next poll returns "done" with a
  // registration whose token opens the map.
  Reply c = ctl("POST", "/control/logins/" + start.login_id + "/complete", R"({"user":"alice@example.com"})");
  ASSERT_EQ(c.status, 200) << c.body;
  auto done = pollOnce().as<proto::LoginPollResponse>();
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.user, "alice@example.com");
  ASSERT_TRUE(done.register_.has_value());
  EXPECT_EQ(done.register_->network, "default");
  auto m = netmap(done.register_->machine_token, 0);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->self.user, "alice@example.com");
  EXPECT_EQ(m->self.node_key, ls.node_key);
  EXPECT_TRUE(m->self.key_expiry.has_value());
  // Completing twice is refused.
  EXPECT_EQ(ctl("POST", "/control/logins/" + start.login_id + "/complete", R"({"user":"x"})").status, 409);

  // Signing in again with the token keeps the device.
  ls.machine_token = done.register_->machine_token;
  auto again = api("POST", "/api/v1/login/start", base::rec::toJSON(ls)).as<proto::LoginStartResponse>();
  // This time through the page's form.
  Reply form = send("POST", again.url, "user=alice%40example.com", http::Header{});
  EXPECT_EQ(form.status, 200) << form.body;
  auto done2 = api("POST", "/api/v1/login/poll", base::rec::toJSON(proto::LoginPollRequest{again.login_id, again.poll_secret}))
                   .as<proto::LoginPollResponse>();
  ASSERT_EQ(done2.status, "done");
  ASSERT_TRUE(done2.register_.has_value());
  EXPECT_EQ(done2.register_->device_id, done.register_->device_id);
  EXPECT_EQ(done2.register_->address, done.register_->address);
}

// A "files" sign-in returns an API token and the role but no device registration; a denied one
// polls as "error" with the deny's text.
TEST_F(DeviceAPITest, SignInForFilesGivesAnAPITokenAndCanBeRefused) {
  start();
  auto files = api("POST", "/api/v1/login/start", R"({"network":"default","purpose":"files"})").as<proto::LoginStartResponse>();
  auto cli = api("POST", "/api/v1/login/start", R"({"network":"default","purpose":"cli"})").as<proto::LoginStartResponse>();
  ASSERT_EQ(ctl("POST", "/control/logins/" + files.login_id + "/complete", R"({"user":"bob","role":"admin"})").status, 200);
  ASSERT_EQ(ctl("POST", "/control/logins/" + cli.login_id + "/deny", R"({"error":"bob may not"})").status, 200);
  auto f = api("POST", "/api/v1/login/poll", base::rec::toJSON(proto::LoginPollRequest{files.login_id, files.poll_secret}))
               .as<proto::LoginPollResponse>();
  EXPECT_EQ(f.status, "done");
  EXPECT_EQ(f.role, "admin");
  EXPECT_FALSE(f.api_token.empty());
  EXPECT_FALSE(f.register_.has_value());
  auto c = api("POST", "/api/v1/login/poll", base::rec::toJSON(proto::LoginPollRequest{cli.login_id, cli.poll_secret}))
               .as<proto::LoginPollResponse>();
  EXPECT_EQ(c.status, "error");
  EXPECT_EQ(c.error, "bob may not");

  // Starts with an unknown network (404), an unknown purpose (400), and a "device" sign-in without
  // a node key (400).
  struct Case {
    std::string name, body;
    int status;
  } bad[] = {
      {"unknown network", R"({"network":"nope","purpose":"files"})", 404},
      {"unknown purpose", R"({"network":"default","purpose":"root"})", 400},
      {"device without key", R"({"network":"default","purpose":"device"})", 400},
  };
  for (const auto& b : bad) {
    Reply r = api("POST", "/api/v1/login/start", b.body);
    EXPECT_EQ(r.status, b.status) << b.name;
    EXPECT_FALSE(r.error().empty()) << b.name;
  }
  EXPECT_EQ(api("POST", "/api/v1/login/poll", R"({"login_id":"nope","poll_secret":"x"})").status, 404);
}

TEST_F(DeviceAPITest, HTTPSVerifiesWithThePin) {
  start();
  std::string key = authKey(true);
  proto::RegisterRequest req{key, "a", "windows", testing::randomKey(), ""};
  // The hex and SPKI forms of the server's pin both verify.
  for (const std::string& pin : {srv->pins().hex, srv->pins().spki}) {
    http::ClientOptions co;
    co.tls = tlspin::makeClientContext(pin);
    http::Client c(co);
    http::Request r;
    r.method = "POST";
    r.url = srv->httpsURL() + "/api/v1/register";
    r.body = base::rec::toJSON(req);
    // The body was already serialized, so the new key is for the next round; reusing a registered
    // node key would be refused with 409.
    req.node_key = testing::randomKey();
    auto resp = c.send(r, base::Context::background());
    ASSERT_TRUE(resp.has_value()) << pin << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200) << resp->body;
  }
  http::ClientOptions co;
  // A pin that is not the server's makes the TLS check fail before any HTTP answer.
  co.tls = tlspin::makeClientContext(std::string(64, 'a'));
  http::Client c(co);
  auto resp = c.get(srv->httpsURL() + "/api/v1/netmap", base::Context::background());
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().message().find("is not the one this device was set up with"), std::string::npos)
      << resp.error().message();
}

TEST_F(DeviceAPITest, StateFileSurvivesARestart) {
  // A random folder name keeps concurrent runs from sharing a state file.
  auto dir = std::filesystem::temp_directory_path() / ("coord-state-" + randomHex(4));
  std::filesystem::create_directories(dir);
  opts.statePath = (dir / "state.json").string();
  start();
  std::string key = authKey(true);
  auto a = enroll(key, "a");
  auto b = enroll(key, "b");
  ASSERT_EQ(ctl("POST", "/control/devices/" + b.reg.device_id + "/access",
                R"({"access":"quarantined","reasons":["firewall off"]})")
                .status,
            200);
  ASSERT_EQ(ctl("POST", "/control/devices/" + a.reg.device_id + "/tasks", R"({"id":"t1","kind":"scan"})").status, 200);
  uint64_t v = version("default");
  // Stopping writes the state file, which is then checked and read back by a new server.
  stop();

  struct stat sb {};
  ASSERT_EQ(::stat(opts.statePath.c_str(), &sb), 0);
  // The state file is readable by its owner only.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::ifstream f(opts.statePath);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Neither the machine token nor the auth key may appear as plain text in the file.
  EXPECT_EQ(text.find(a.reg.machine_token), std::string::npos) << "machine token stored in the clear";
  EXPECT_EQ(text.find(key), std::string::npos) << "auth key stored in the clear";

  start();
  // The version after the restart must not be lower, so polls with a remembered since are not held
  // at an older version.
  EXPECT_GE(version("default"), v);
  auto m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->self.device_id, a.reg.device_id);
  EXPECT_EQ(m->self.address, a.reg.address);
  EXPECT_EQ(m->tasks.size(), 1u);
  const proto::Peer* pb = peer(*m, b.reg.device_id);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pb->access, "quarantined");
  EXPECT_EQ(pb->reasons, std::vector<std::string>{"firewall off"});
  // The next address is .3, so address allocation resumes after a and b.
  EXPECT_EQ(enroll(key, "c").reg.address, "100.64.0.3");
  stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace merivane::coord
