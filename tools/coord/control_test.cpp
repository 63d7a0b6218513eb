// The control interface: its token, and the administrator's settings as
// devices see them in their maps.
#include "coord/testutil.h"

namespace merivane::coord {
namespace {

using testing::CoordFixture;
using testing::Reply;

// Fixture for the control interface. Each test may change opts or listeners before start().
class ControlTest : public CoordFixture {};

// Checks the token on the control listener: a missing token, a wrong one, and the right one with a
// character added are all refused with the same message. Only the exact token is accepted, and the
// device listener has no control routes.
TEST_F(ControlTest, WantsTheToken) {
  start();
  // An empty string stands for no header at all.
  for (const std::string& tok : {std::string(), std::string("wrong"), listeners.controlToken + "x"}) {
    http::Header h;
    if (!tok.empty()) h.set("X-Control-Token", tok);
    Reply r = send("GET", srv->controlURL() + "/control/devices", "", h);
    EXPECT_EQ(r.status, 401) << tok;
    EXPECT_EQ(r.error(), "missing or wrong X-Control-Token");
  }
  EXPECT_EQ(ctl("GET", "/control/devices").status, 200);
  // The device listeners don't serve it at all.
  http::Header h;
  h.set("X-Control-Token", listeners.controlToken);
  EXPECT_EQ(send("GET", base + "/control/devices", "", h).status, 404);
}

// Binding the control listener to all interfaces makes Server::start fail, and the error names
// loopback.
TEST_F(ControlTest, RefusesANonLoopbackControlAddress) {
  listeners.control = "0.0.0.0:0";
  auto s = Server::start(opts, listeners);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("loopback"), std::string::npos);
}

TEST_F(ControlTest, NetworksAndTheirAddresses) {
  start();
  Reply r = ctl("POST", "/control/networks", R"({"name":"lab","cidr":"10.64.0.0/30"})");
  ASSERT_EQ(r.status, 200) << r.body;
  struct Case {
    std::string body;
    int status;
  } bad[] = {
      {R"({"name":"Lab Net"})", 400},
      {R"({"name":"lab"})", 409},
      {R"({"name":"x","cidr":"10.64.0.1/10"})", 400},
      {R"({"name":"x","cidr":"fd00::/64"})", 400},
      {R"({"name":"x","cidr":"10.0.0.0/31"})", 400},
  };
  for (const auto& c : bad) {
    Reply b = ctl("POST", "/control/networks", c.body);
    EXPECT_EQ(b.status, c.status) << c.body << ": " << b.body;
    EXPECT_FALSE(b.error().empty());
  }
  // A /29 has six host addresses; the highest but one answers names.
  ASSERT_EQ(ctl("POST", "/control/networks", R"({"name":"tiny","cidr":"10.65.0.0/29"})").status, 200);
  std::string key = authKey(true, "tiny");
  std::vector<Device> devs;
  // Addresses are handed out in order, .1 to .5. With .6 held by the resolver, the sixth
  // enrollment finds the network full.
  for (int i = 1; i <= 5; i++) {
    devs.push_back(enroll(key, "h" + std::to_string(i)));
    EXPECT_EQ(devs.back().reg.address, "10.65.0." + std::to_string(i));
  }
  EXPECT_EQ(devs[0].reg.cidr, "10.65.0.0/29");
  // A raw register request is sent so that the 503 status and message can be checked.
  proto::RegisterRequest req{key, "c", "windows", testing::randomKey(), ""};
  Reply full = api("POST", "/api/v1/register", base::rec::toJSON(req));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.error(), "network tiny has no free addresses");
  // The networks don't see each other.
  auto d = enroll(authKey(true), "d");
  auto m = netmap(d.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->peers.empty());
  // A removed device frees its address.
  ASSERT_EQ(ctl("DELETE", "/control/devices/" + devs[1].reg.device_id).status, 200);
  EXPECT_EQ(enroll(key, "c").reg.address, "10.65.0.2");
}

TEST_F(ControlTest, AccessStatesAndKeyExpiry) {
  start();
  std::string key = authKey(true);
  auto a = enroll(key, "a");
  auto b = enroll(key, "b");
  struct Case {
    std::string body;
    int status;
    std::string access;
  } cases[] = {
      {R"({"access":"pending"})", 200, "pending"},
      {R"({"access":"quarantined","reasons":["antivirus off","disk not encrypted"]})", 200, "quarantined"},
      {R"({"access":"banned"})", 400, ""},
      {R"({"access":"active"})", 200, "active"},
  };
  // Each accepted state appears as b's access in a's map. "banned" is refused with 400 and
  // skipped.
  for (const auto& c : cases) {
    Reply r = ctl("POST", "/control/devices/" + b.reg.device_id + "/access", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status != 200) continue;
    auto m = netmap(a.reg.machine_token, 0);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(peer(*m, b.reg.device_id)->access, c.access) << c.body;
  }
  // A key expiry in the past shows as "expired"; one in the future as a time.
  ASSERT_EQ(ctl("POST", "/control/devices/" + b.reg.device_id + "/key-expiry", R"({"expires_in":-60})").status, 200);
  auto mb = netmap(b.reg.machine_token, 0);
  ASSERT_TRUE(mb.has_value());
  EXPECT_EQ(mb->self.access, "expired");
  // A future expiry makes b active again, and the time comes back unchanged.
  ASSERT_EQ(ctl("POST", "/control/devices/" + b.reg.device_id + "/key-expiry",
                R"({"key_expiry":"2999-01-02T03:04:05Z"})")
                .status,
            200);
  mb = netmap(b.reg.machine_token, 0);
  ASSERT_TRUE(mb.has_value());
  EXPECT_EQ(mb->self.access, "active");
  ASSERT_TRUE(mb->self.key_expiry.has_value());
  EXPECT_EQ(base::formatRFC3339(*mb->self.key_expiry), "2999-01-02T03:04:05Z");
  // An unknown device id gives 404.
  EXPECT_EQ(ctl("POST", "/control/devices/nope/access", R"({"access":"active"})").status, 404);
}

TEST_F(ControlTest, FilterDNSAndCoordinators) {
  // Coordinators from the options are sent in maps until the control interface sets its own.
  opts.coordinators = {"https://c1.example"};
  start();
  std::string key = authKey(true);
  auto a = enroll(key, "a");
  auto b = enroll(key, "b");

  // srcs "*" reaches devices as the address of every device in the network, in enrollment order, a
  // then b.
  ASSERT_EQ(ctl("PUT", "/control/networks/default/filter",
                R"({"allow":[{"srcs":["*"],"ports":[{"proto":"tcp","first":22,"last":22}]}]})")
                .status,
            200);
  auto m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->filter.has_value());
  ASSERT_EQ(m->filter->allow.size(), 1u);
  EXPECT_EQ(m->filter->allow[0].srcs, (std::vector<std::string>{a.reg.address, b.reg.address}));
  EXPECT_EQ(m->filter->allow[0].ports, (std::vector<proto::PortRange>{{"tcp", 22, 22}}));
  EXPECT_EQ(m->coordinators, std::vector<std::string>{"https://c1.example"});
  // Removing the filter brings back the default rule: any protocol, ports 0 to 65535.
  ASSERT_EQ(ctl("DELETE", "/control/networks/default/filter").status, 200);
  m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->filter->allow[0].ports, (std::vector<proto::PortRange>{{"", 0, 65535}}));

  struct Case {
    std::string body;
    std::string error;
  } bad[] = {
      {R"({"records":[{"name":"Bad","type":"A","value":"10.0.0.1"}]})",
       "\"Bad\" isn't a valid name (letters, digits and hyphens, dots between parts)"},
      {R"({"records":[{"name":"nas","type":"AAAA","value":"fd00::1"}]})",
       "type \"AAAA\": use A (an IPv4 address) or ALIAS (a device)"},
      {R"({"split":[{"domain":"x.default.merivane","servers":["10.0.0.53"]}]})",
       "x.default.merivane is the device names domain; add records for it instead"},
      {R"({"split":[{"domain":"corp.example","servers":["127.0.0.1"]}]})",
       "\"127.0.0.1\" isn't a DNS server's IPv4 address"},
      {R"({"domain":"Corp.Mesh"})", "\"Corp.Mesh\" isn't a valid domain"},
      {R"({"domain":"corp.mesh","split":[{"domain":"a.corp.mesh","servers":["10.0.0.53"]}]})",
       "a.corp.mesh is the device names domain; add records for it instead"},
  };
  // Each DNS setting is refused with 400 and its exact message. The last case shows that the names
  // domain follows "domain": with corp.mesh set, a.corp.mesh belongs to the device names.
  for (const auto& c : bad) {
    Reply r = ctl("PUT", "/control/networks/default/dns", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  ASSERT_EQ(ctl("PUT", "/control/networks/default/dns",
                R"({"records":[{"name":"nas","type":"A","value":"192.168.1.10"},{"name":"www","type":"ALIAS","value":"a"}],)"
                R"("split":[{"domain":"corp.example","servers":["10.0.0.53"]}]})")
                .status,
            200);
  // The trailing slash of the first URL is dropped, as the map shows below. An ftp URL is refused.
  ASSERT_EQ(ctl("PUT", "/control/coordinators", R"({"coordinators":["https://c1.example/","https://c2.example"]})").status,
            200);
  EXPECT_EQ(ctl("PUT", "/control/coordinators", R"({"coordinators":["ftp://x"]})").status, 400);
  m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->dns.has_value());
  EXPECT_EQ(m->dns->domain, "default.merivane");
  ASSERT_EQ(m->dns->records.size(), 2u);
  EXPECT_EQ(m->dns->records[1], (proto::DNSRecord{"www", "ALIAS", "a"}));
  ASSERT_EQ(m->dns->split.size(), 1u);
  EXPECT_EQ(m->coordinators, (std::vector<std::string>{"https://c1.example", "https://c2.example"}));

  // Another domain, then names off; records and split entries as given.
  ASSERT_EQ(ctl("PUT", "/control/networks/default/dns", R"({"domain":"corp.mesh"})").status, 200);
  m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value() && m->dns.has_value());
  EXPECT_EQ(m->dns->domain, "corp.mesh");
  EXPECT_TRUE(m->dns->records.empty());
  ASSERT_EQ(ctl("PUT", "/control/networks/default/dns", R"({"domain":""})").status, 200);
  m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value() && m->dns.has_value());
  EXPECT_EQ(m->dns->domain, "");
}

TEST_F(ControlTest, RelaySettingsAndTickets) {
  // The first relay becomes both the STUN address and the default relay. Only the one written with
  // "=home" gets a region.
  auto r1 = parseRelaySpec("127.0.0.1:3478=home");
  ASSERT_TRUE(r1.has_value());
  auto r2 = parseRelaySpec("127.0.0.2:3479");
  ASSERT_TRUE(r2.has_value());
  opts.relays = {*r1, *r2};
  opts.ticketSecret = std::vector<uint8_t>(16, 'k');
  // A relay tunnel with a pin of 64 'a' characters. The trailing slash of the URL is dropped.
  auto t = parseRelayTunnelSpec("127.0.0.1:3478=https://127.0.0.1:8443/," + std::string(64, 'a'));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->url, "https://127.0.0.1:8443");
  opts.relayTunnels = {*t};
  start();
  auto a = enroll(authKey(true), "a");
  auto m = netmap(a.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->stun, "127.0.0.1:3478");
  EXPECT_EQ(m->relay, "127.0.0.1:3478");
  EXPECT_EQ(m->relays, (std::vector<std::string>{"127.0.0.1:3478", "127.0.0.2:3479"}));
  EXPECT_EQ(m->relay_regions, (std::map<std::string, std::string>{{"127.0.0.1:3478", "home"}}));
  EXPECT_EQ(m->relay_tunnels, std::vector<proto::RelayTunnel>{*t});
  // The ticket comes as 80 hex characters, that is 40 bytes.
  EXPECT_EQ(m->relay_ticket.size(), 80u);

  // Empty, no port, empty port, empty host, non-digit port, and empty region are all refused.
  for (const char* bad : {"", "host", "host:", ":1", "h:p", "h:1="}) {
    EXPECT_FALSE(parseRelaySpec(bad).has_value()) << bad;
  }
  for (const char* bad : {"h:1", "h:1=http://x", "h:1=https://x,notapin", "h:1=r=https://x"}) {
    EXPECT_FALSE(parseRelayTunnelSpec(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace merivane::coord
