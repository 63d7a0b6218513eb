// Access requests at the development coordination server: what devices may
// ask, how the control interface decides, and the time-limited rule an
// approval puts into the target's map.
#include <chrono>
#include <thread>

#include "coord/testutil.h"
#include "proto/access.h"

namespace merivane::coord {
namespace {

using namespace std::chrono_literals;
using testing::CoordFixture;
using testing::Reply;

// Fixture that starts the server with a 200 ms poll hold and enrolls three devices, laptop, db-1
// and other, all with the one key from authKey(true); every test below asks or is asked as one of
// them.
class AccessTest : public CoordFixture {
 protected:
  void SetUp() override {
    CoordFixture::SetUp();
    // Set before start() so that the server started below runs with it.
    opts.pollHold = 200ms;
    start();
    std::string key = authKey(true);
    laptop = enroll(key, "laptop");
    db = enroll(key, "db-1");
    other = enroll(key, "other");
  }
  // Posts an access-request body as device d, signed in with that device's machine token.
  Reply ask(const Device& d, const std::string& body) {
    return api("POST", "/api/v1/access-requests", body, d.reg.machine_token);
  }
  // Reads the target's network map and keeps only the allow rules whose source list is exactly
  // from's address, so a rule that also names other sources is not returned. A missing map records
  // a failure and gives an empty list; a map without a filter gives an empty list without one.
  std::vector<proto::FilterRule> rulesFrom(const Device& target, const Device& from) {
    auto m = netmap(target.reg.machine_token, 0);
    EXPECT_TRUE(m.has_value());
    std::vector<proto::FilterRule> out;
    if (!m || !m->filter) return out;
    for (const auto& r : m->filter->allow) {
      if (r.srcs == std::vector<std::string>{from.reg.address}) out.push_back(r);
    }
    return out;
  }
  Device laptop, db, other;
};

// Every good text must parse to the listed protocol and range: case and surrounding spaces are
// accepted, a bare number is a single port and "*" is 0 to 65535. Every bad one, whether empty, of
// another protocol, with nothing after the colon, half a range, reversed, above 65535, a name, two
// colons or a negative number, must fail with 400.
TEST(PortSpec, Forms) {
  struct Case {
    const char* text;
    proto::PortRange want;
  };
  const Case good[] = {
      {"tcp:22", {"tcp", 22, 22}},   {"udp:53", {"udp", 53, 53}},   {"8000-8100", {"", 8000, 8100}},
      {"443", {"", 443, 443}},       {"*", {"", 0, 65535}},         {"TCP:1-2", {"tcp", 1, 2}},
      {" tcp:* ", {"tcp", 0, 65535}},
  };
  for (const auto& c : good) {
    auto r = parsePortSpec(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  for (const char* bad : {"", "icmp:1", "tcp:", "22-", "100-10", "70000", "ssh", "tcp:22:1", "-5"}) {
    auto r = parsePortSpec(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().httpStatus(), 400);
  }
}

// Each malformed request must get its status, and its exact error text when the case gives one;
// "not a record" checks the status only, since its text is left open.
TEST_F(AccessTest, WhatDevicesMayAsk) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"unknown device", R"({"to":"db-9","reason":"x"})", 404, "no device \"db-9\" in this network"},
      {"itself", R"({"to":"laptop","reason":"x"})", 400, "that is this device itself"},
      {"no reason", R"({"to":"db-1","reason":"  "})", 400, "say why you need access (--reason)"},
      {"bad ports", R"({"to":"db-1","ports":["tcp:22","ssh"],"reason":"x"})", 400,
       "ports \"ssh\": use something like tcp:22, 8000-8100, udp:53 or *"},
      {"too short", R"({"to":"db-1","minutes":10,"reason":"x"})", 400, "ask for 15m to 7d of access"},
      {"too long", R"({"to":"db-1","minutes":10081,"reason":"x"})", 400, "ask for 15m to 7d of access"},
      {"not a record", R"(["db-1"])", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = ask(laptop, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Without any machine token the request is refused with 401 before the body is looked at.
  EXPECT_EQ(api("POST", "/api/v1/access-requests", R"({"to":"db-1","reason":"x"})", "").status, 401);

  // By host name, DNS name or address; the server fills in the rest.
  for (const std::string& to : std::vector<std::string>{"db-1", "DB-1", "db-1.default.merivane", db.reg.address}) {
    Reply r = ask(laptop, R"({"to":")" + to + R"(","ports":["tcp:22"],"reason":"fix the backup job"})");
    ASSERT_EQ(r.status, 201) << to << ": " << r.body;
    auto a = r.as<proto::AccessRequest>();
    EXPECT_EQ(a.target_id, db.reg.device_id);
    EXPECT_EQ(a.target, "db-1");
    EXPECT_EQ(a.device_id, laptop.reg.device_id);
    EXPECT_EQ(a.device, "laptop");
    EXPECT_EQ(a.minutes, 60);  // left to the server
    EXPECT_EQ(a.state, "pending");
    EXPECT_FALSE(a.id.empty());
  }
  // Each device sees its own requests.
  Reply mine = api("GET", "/api/v1/access-requests", "", laptop.reg.machine_token);
  EXPECT_EQ(mine.as<std::vector<proto::AccessRequest>>().size(), 4u);
  Reply theirs = api("GET", "/api/v1/access-requests", "", other.reg.machine_token);
  EXPECT_EQ(theirs.body, "[]");
}

// Clearing the network's allow list first means any rule from laptop found on db-1 afterwards can
// only come from the approval.
TEST_F(AccessTest, ApprovalIsARuleForTheAskerThatRunsOut) {
  ASSERT_EQ(ctl("PUT", "/control/networks/default/filter", R"({"allow":[]})").status, 200);
  auto asked = ask(laptop, R"({"to":"db-1","ports":["tcp:8080","udp:53"],"minutes":30,"reason":"dashboard"})")
                   .as<proto::AccessRequest>();
  auto denied = ask(other, R"({"to":"db-1","reason":"curious"})").as<proto::AccessRequest>();
  EXPECT_TRUE(rulesFrom(db, laptop).empty());

  // The control interface lists both requests, the earlier one first.
  auto listed = ctl("GET", "/control/access-requests").as<std::vector<proto::AccessRequest>>();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, asked.id);

  Reply no = ctl("POST", "/control/access-requests/" + denied.id + "/deny", R"({"decided_by":"ops","note":"no"})");
  ASSERT_EQ(no.status, 200) << no.body;
  EXPECT_EQ(no.as<proto::AccessRequest>().state, "denied");
  EXPECT_EQ(no.as<proto::AccessRequest>().note, "no");

  // Read before approving, so the check after it can show that the approval changed the map.
  uint64_t v = version("default");
  // "seconds":2 grants only two seconds, so the expiry at the end of the test can be waited for.
  Reply yes = ctl("POST", "/control/access-requests/" + asked.id + "/approve", R"({"decided_by":"ops","seconds":2})");
  ASSERT_EQ(yes.status, 200) << yes.body;
  auto approved = yes.as<proto::AccessRequest>();
  EXPECT_EQ(approved.state, "approved");
  EXPECT_EQ(approved.decided_by, "ops");
  EXPECT_FALSE(approved.rule_id.empty());
  ASSERT_TRUE(approved.until.has_value());
  EXPECT_GT(version("default"), v);
  // A decided request cannot be decided again (409), and an unknown request ID gives 404.
  EXPECT_EQ(ctl("POST", "/control/access-requests/" + asked.id + "/deny").status, 409);
  EXPECT_EQ(ctl("POST", "/control/access-requests/ar-none/approve").status, 404);

  // The target lets the asker in on the asked ports; nobody else, nowhere else.
  auto rules = rulesFrom(db, laptop);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].ports, (std::vector<proto::PortRange>{{"tcp", 8080, 8080}, {"udp", 53, 53}}));
  EXPECT_TRUE(rules[0].dsts.empty());
  EXPECT_TRUE(rulesFrom(db, other).empty());
  EXPECT_TRUE(rulesFrom(other, laptop).empty());
  auto state = api("GET", "/api/v1/access-requests", "", laptop.reg.machine_token);
  // The asker's own listing reflects the decision made through the control interface.
  EXPECT_EQ(state.as<std::vector<proto::AccessRequest>>()[0].state, "approved");

  // When its time is up the map changes by itself and the rule is gone.
  v = version("default");
  std::this_thread::sleep_for(2s);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (version("default") == v && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_GT(version("default"), v);
  EXPECT_TRUE(rulesFrom(db, laptop).empty());
}

}  // namespace
}  // namespace merivane::coord
