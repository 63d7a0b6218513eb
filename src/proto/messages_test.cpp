/*
 * Pins the JSON wire form of the protocol records: exact key order, omission of empty "omit" keys
 * on writing, case-insensitive reading that skips unknown keys, decode errors that name the record
 * and the path to the bad value, and the API paths with escaping of identifiers. fullMap and
 * kFullMapJSON are a matched pair: the map sets every field of its peer so each omit key appears,
 * and the text is the exact expected output.
 */
#include "proto/messages.h"

#include <gtest/gtest.h>

#include "proto/endpoints.h"

namespace merivane::proto {
namespace {

using base::rec::fromJSON;
using base::rec::toJSON;

// Every byte gets the same value; keyOf(1) and keyOf(2) are the keys spelled by kKey1 and kKey2.
Key keyOf(uint8_t fill) {
  Key k;
  k.bytes.fill(fill);
  return k;
}
// Base64 of 32 bytes of 0x01 and 0x02.
constexpr std::string_view kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr std::string_view kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

// Dereferenced without a check, so the literal must parse.
base::Time at(std::string_view s) { return *base::parseRFC3339(s); }

// self leaves its omit fields empty while the peer fills all of them, so one map shows both the
// always-written keys and every omit key. The version is the largest uint64 to show it crosses
// JSON without losing precision.
NetMap fullMap() {
  NetMap m;
  m.version = 18446744073709551615ull;
  m.network_name = "Acme";
  m.self.device_id = "dev-1";
  m.self.hostname = "desk";
  m.self.os = "windows";
  m.self.node_key = keyOf(1);
  m.self.address = "100.64.0.1";
  // The fractional second and the +01:00 offset must come back out exactly as written here.
  m.self.last_seen = at("2024-03-01T10:00:00.5+01:00");
  m.self.online = true;

  Peer p;
  p.device_id = "dev-2";
  p.access = "quarantined";
  p.reasons = {"firewall off"};
  p.no_restart = true;
  p.hostname = "laptop";
  p.user = "ann@acme.example";
  p.os = "windows";
  p.node_key = keyOf(2);
  p.address = "100.64.0.2";
  p.endpoints = {"203.0.113.5:41641", "[2001:db8::5]:41641"};
  p.last_seen = at("2024-03-01T09:59:59Z");
  p.online = false;
  p.home_relay = "relay.acme.example:3478";
  p.dns_name = "laptop";
  p.routes = {"192.168.10.0/24"};
  p.exit_node = true;
  p.key_expiry = at("2024-06-01T00:00:00Z");
  p.disco_time = true;
  p.sealed_disco = true;
  p.seen_ip = "203.0.113.5";
  p.address6 = "fd3e:a9c3:5ca0::6440:2";
  p.exit_ipv6 = true;
  m.peers = {p};

  m.stun = "stun.acme.example:3478";
  m.relay = "relay.acme.example:3478";
  m.relay_ticket = "00ff";
  m.relays = {"relay.acme.example:3478", "relay2.acme.example:3478"};
  m.relay_tunnels = {{"relay.acme.example:3478", "https://coord.acme.example", "sha256/abc"}};
  m.relay_regions = {{"relay.acme.example:3478", "eu"}};
  m.coordinators = {"https://coord.acme.example"};
  // Raw values keep their key order ("z" before "a") on output, proving they are carried as parsed
  // and not re-sorted.
  m.backup.value = boost::json::parse(R"({"enabled":true,"folders":["C:\\Users"],"z":1,"a":2})");
  m.scan.value = boost::json::parse(R"({"enabled":false})");
  m.patch.enabled = true;
  m.patch.scope = "all";
  m.patch.apps = true;
  m.patch.exclude_apps = {"Mozilla.Firefox"};
  // Aggregate order is days, start, hours: Monday and Wednesday at 02:30 for 2 hours.
  m.patch.window = {{1, 3}, "02:30", 2};
  m.patch.restart = "never";
  m.wazuh.value = boost::json::parse(R"({"enabled":true,"manager":"siem"})");
  m.update_key = "ed25519:abc";
  m.update.value = boost::json::parse(R"({"version":"1.0.18"})");
  m.tasks = {{boost::json::parse(R"({"id":"t1","kind":"scan"})")},
             {boost::json::parse(R"({"id":"t2","kind":"restore","payload":{"x":[1,2]}})")}};
  // One rule with one source and two port ranges; dsts is empty and the second range has an empty
  // proto, so both keys are left out of the expected text.
  m.filter = PacketFilter{{{{"100.64.0.0/10"}, {{"tcp", 22, 22}, {"", 0, 65535}}, {}}}};
  m.dns = DNSConfig{"mesh.acme",
                    {{"printer", "A", "10.0.0.9"}},
                    {{"corp.example", {"10.0.0.53"}}}};
  return m;
}

// Built by concatenation to splice the base64 keys in. Inside the raw strings "C:\\Users" is the
// JSON escape for a single backslash, matching the raw string parsed in fullMap.
const std::string kFullMapJSON = std::string(
    R"({"version":18446744073709551615,"network_name":"Acme",)"
    R"("self":{"device_id":"dev-1","hostname":"desk","os":"windows","node_key":")") +
    std::string(kKey1) +
    R"(","address":"100.64.0.1","endpoints":[],"last_seen":"2024-03-01T10:00:00.5+01:00","online":true},)"
    R"("peers":[{"device_id":"dev-2","access":"quarantined","reasons":["firewall off"],"no_restart":true,)"
    R"("hostname":"laptop","user":"ann@acme.example","os":"windows","node_key":")" +
    std::string(kKey2) +
    R"(","address":"100.64.0.2","endpoints":["203.0.113.5:41641","[2001:db8::5]:41641"],)"
    R"("last_seen":"2024-03-01T09:59:59Z","online":false,"home_relay":"relay.acme.example:3478",)"
    R"("dns_name":"laptop","routes":["192.168.10.0/24"],"exit_node":true,)"
    R"("key_expiry":"2024-06-01T00:00:00Z","disco_time":true,"sealed_disco":true,)"
    R"("seen_ip":"203.0.113.5","address6":"fd3e:a9c3:5ca0::6440:2","exit_ipv6":true}],)"
    R"("stun":"stun.acme.example:3478","relay":"relay.acme.example:3478","relay_ticket":"00ff",)"
    R"("relays":["relay.acme.example:3478","relay2.acme.example:3478"],)"
    R"("relay_tunnels":[{"relay":"relay.acme.example:3478","url":"https://coord.acme.example","pin":"sha256/abc"}],)"
    R"("relay_regions":{"relay.acme.example:3478":"eu"},)"
    R"("coordinators":["https://coord.acme.example"],)"
    R"("backup":{"enabled":true,"folders":["C:\\Users"],"z":1,"a":2},)"
    R"("scan":{"enabled":false},)"
    R"("patch":{"enabled":true,"scope":"all","apps":true,"exclude_apps":["Mozilla.Firefox"],)"
    R"("window":{"days":[1,3],"start":"02:30","hours":2},"restart":"never"},)"
    R"("wazuh":{"enabled":true,"manager":"siem"},"update_key":"ed25519:abc",)"
    R"("update":{"version":"1.0.18"},)"
    R"("tasks":[{"id":"t1","kind":"scan"},{"id":"t2","kind":"restore","payload":{"x":[1,2]}}],)"
    R"("filter":{"allow":[{"srcs":["100.64.0.0/10"],"ports":[{"proto":"tcp","first":22,"last":22},)"
    R"({"first":0,"last":65535}]}]},)"
    R"("dns":{"domain":"mesh.acme","records":[{"name":"printer","type":"A","value":"10.0.0.9"}],)"
    R"("split":[{"domain":"corp.example","servers":["10.0.0.53"]}]}})";

// Write must match the text, reading must rebuild the same struct, and writing the read value must
// reproduce the text again.
TEST(Messages, NetMapRoundTrip) {
  NetMap m = fullMap();
  EXPECT_EQ(toJSON(m), kFullMapJSON);
  auto back = fromJSON<NetMap>(kFullMapJSON);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  // Times keep the offset they were written with.
  EXPECT_EQ(toJSON(*back), kFullMapJSON);
}

// Each case writes a record with its omit members empty and expects only the keys without kOmit,
// plus any omit key that holds a value.
TEST(Messages, EmptyRecordsWriteOnlyTheirRequiredKeys) {
  // Taken from Key itself so the expected text follows whatever encoding the zero key gets.
  const std::string zeroKey(Key().string());
  // A default time is written as 0001-01-01T00:00:00Z, and endpoints appear as [] because that key
  // has no omit flag.
  const std::string zeroPeer =
      R"({"device_id":"","hostname":"","os":"","node_key":")" + zeroKey +
      R"(","address":"","endpoints":[],"last_seen":"0001-01-01T00:00:00Z","online":false})";
  struct Case {
    std::string name, got, want;
  };
  // In an empty NetMap the Raw fields without omit (backup, scan, wazuh) are written as null while
  // update and tasks vanish; patch is written in full even though disabled, and the optional
  // filter and dns are left out.
  const Case cases[] = {
      {"NetMap", toJSON(NetMap{}),
       R"({"version":0,"self":)" + zeroPeer +
           R"(,"peers":[],"stun":"","relay":"","relay_ticket":"","backup":null,"scan":null,)"
           R"("patch":{"enabled":false,"scope":"","apps":false,"window":{"days":[],"start":"","hours":0},)"
           R"("restart":""},"wazuh":null})"},
      {"Peer", toJSON(Peer{}), zeroPeer},
      {"RegisterRequest", toJSON(RegisterRequest{"ak", "desk", "windows", keyOf(1), ""}),
       R"({"auth_key":"ak","hostname":"desk","os":"windows","node_key":")" + std::string(kKey1) +
           R"("})"},
      {"RegisterRequest again", toJSON(RegisterRequest{"ak", "desk", "windows", keyOf(1), "tok"}),
       R"({"auth_key":"ak","hostname":"desk","os":"windows","node_key":")" + std::string(kKey1) +
           R"(","machine_token":"tok"})"},
      {"RegisterResponse", toJSON(RegisterResponse{}),
       R"({"device_id":"","machine_token":"","address":"","cidr":"","network":""})"},
      {"LoginStartRequest", toJSON(LoginStartRequest{"acme", "cli", {}, "", "", ""}),
       R"({"network":"acme","purpose":"cli","node_key":")" + zeroKey + R"("})"},
      {"LoginStartRequest device",
       toJSON(LoginStartRequest{"acme", "device", keyOf(2), "desk", "windows", "tok"}),
       R"({"network":"acme","purpose":"device","node_key":")" + std::string(kKey2) +
           R"(","hostname":"desk","os":"windows","machine_token":"tok"})"},
      {"LoginStartResponse", toJSON(LoginStartResponse{"l1", "https://x/l1", "s", 600}),
       R"({"login_id":"l1","url":"https://x/l1","poll_secret":"s","expires_in":600})"},
      {"LoginPollRequest", toJSON(LoginPollRequest{"l1", "s"}),
       R"({"login_id":"l1","poll_secret":"s"})"},
      {"LoginPollResponse", toJSON(LoginPollResponse{"pending", "", "", "", std::nullopt, ""}),
       R"({"status":"pending"})"},
      {"LoginPollResponse done",
       toJSON(LoginPollResponse{"done", "", "ann", "admin",
                                RegisterResponse{"d", "t", "100.64.0.3", "100.64.0.0/10", "acme"},
                                "api"}),
       R"({"status":"done","user":"ann","role":"admin","register":{"device_id":"d",)"
       R"("machine_token":"t","address":"100.64.0.3","cidr":"100.64.0.0/10","network":"acme"},)"
       R"("api_token":"api"})"},
      {"EndpointsRequest", toJSON(EndpointsRequest{}), R"({"endpoints":[]})"},
      {"EndpointsRequest full",
       toJSON(EndpointsRequest{{"1.2.3.4:5"}, "r:1", {"10.0.0.0/8"}, true, true, true, "hard", true,
                               true}),
       R"({"endpoints":["1.2.3.4:5"],"home_relay":"r:1","advertise_routes":["10.0.0.0/8"],)"
       R"("advertise_exit_node":true,"disco_time":true,"sealed_disco":true,"nat":"hard",)"
       R"("ipv6":true,"exit_ipv6":true})"},
      {"RotateKeyRequest", toJSON(RotateKeyRequest{keyOf(1)}),
       R"({"node_key":")" + std::string(kKey1) + R"("})"},
      {"RotateKeyResponse", toJSON(RotateKeyResponse{"t2"}), R"({"machine_token":"t2"})"},
      {"DNSConfig", toJSON(DNSConfig{"mesh.acme", {}, {}}), R"({"domain":"mesh.acme"})"},
      {"FilterRule", toJSON(FilterRule{}), R"({"srcs":[],"ports":[]})"},
      {"PortRange", toJSON(PortRange{}), R"({"first":0,"last":0})"},
      {"RelayTunnel", toJSON(RelayTunnel{"r:1", "https://c", ""}), R"({"relay":"r:1","url":"https://c"})"},
  };
  // The case name goes into the failure message because the cases have no SCOPED_TRACE.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// Keys arrive in mixed case, an unknown key with nested content sits at top level and inside self,
// and null is given for a vector, an optional record, a Raw value and a Raw list.
TEST(Messages, ReadingIgnoresCaseAndUnknownKeys) {
  const std::string text = R"({"VERSION":7,"Network_Name":"Acme","future":{"x":[1,{"y":null}]},)"
                           R"("self":{"Device_ID":"d","NODE_KEY":")" +
                           std::string(kKey1) +
                           R"(","extra":true},"peers":null,"dns":null,"update":null,"tasks":null,)"
                           R"("Patch":{"Window":{"Days":[0]}}})";
  auto m = fromJSON<NetMap>(text);
  ASSERT_TRUE(m) << m.error().message();
  // Members absent from the text keep their defaults, and a partial Patch object fills only
  // window.days.
  EXPECT_EQ(m->version, 7u);
  EXPECT_EQ(m->network_name, "Acme");
  EXPECT_EQ(m->self.device_id, "d");
  EXPECT_EQ(m->self.node_key, keyOf(1));
  EXPECT_TRUE(m->peers.empty());
  EXPECT_FALSE(m->dns);
  EXPECT_TRUE(m->update.value.is_null());
  EXPECT_EQ(m->patch.window.days, std::vector<int>{0});
  // Absent records stay absent when written again.
  EXPECT_EQ(toJSON(*m).find("\"dns\""), std::string::npos);
  EXPECT_EQ(toJSON(*m).find("\"update\""), std::string::npos);

  // The uppercase key still reaches the member named register_, and the nested record's missing
  // keys stay empty.
  auto r = fromJSON<LoginPollResponse>(
      R"({"status":"done","REGISTER":{"device_id":"d","cidr":"100.64.0.0/10"}})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->register_);
  EXPECT_EQ(r->register_->cidr, "100.64.0.0/10");

  // A key may come as hexadecimal too.
  auto k = fromJSON<RotateKeyRequest>(R"({"node_key":")" + keyOf(2).hex() + R"("})");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->node_key, keyOf(2));
}

// Messages read "decode NetMap: " then a path that uses dots for object members and map keys and
// [i] for array elements, then the reason. An empty want checks only that prefix, for text whose
// detail comes from the parser or the time reader.
TEST(Messages, DecodeErrorsNameTheRecord) {
  struct Case {
    std::string text, want;
  };
  // -1 and 70000 fail the range check of uint64 and uint16; 1.5 and "mon" fail as non-integers,
  // and top-level arrays or strings fail before any field is read.
  const Case cases[] = {
      {R"({"version":"1"})", "decode NetMap: version: expected integer, got string"},
      {R"({"version":-1})", "decode NetMap: version: number -1 out of range"},
      {R"({"version":1.5})", "decode NetMap: version: expected integer, got number"},
      {R"({"peers":{}})", "decode NetMap: peers: expected array, got object"},
      {R"({"self":[]})", "decode NetMap: self: expected object, got array"},
      {R"({"peers":[{},{"node_key":"nope"}]})", "decode NetMap: peers[1].node_key: invalid key"},
      {R"({"peers":[{"node_key":7}]})", "decode NetMap: peers[0].node_key: expected string, got number"},
      {R"({"peers":[{"last_seen":"yesterday"}]})", ""},  // time message comes from base
      {R"({"peers":[{"online":"yes"}]})", "decode NetMap: peers[0].online: expected true or false, got string"},
      {R"({"relay_regions":{"r":1}})", "decode NetMap: relay_regions.r: expected string, got number"},
      {R"({"filter":{"allow":[{"ports":[{"first":70000}]}]}})",
       "decode NetMap: filter.allow[0].ports[0].first: number 70000 out of range"},
      {R"({"patch":{"window":{"days":["mon"]}}})",
       "decode NetMap: patch.window.days[0]: expected integer, got string"},
      {R"([1,2])", "decode NetMap: expected object, got array"},
      {R"("netmap")", "decode NetMap: expected object, got string"},
      {R"({"version":1)", ""},  // parse error
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NetMap m;
    // The overload that fills an existing record returns a status rather than the record.
    auto st = base::rec::fromJSON(c.text, m);
    ASSERT_FALSE(st);
    if (c.want.empty()) {
      EXPECT_TRUE(st.error().message().starts_with("decode NetMap: ")) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// The since parameter is written in decimal, so the largest uint64 appears in full.
TEST(Endpoints, Paths) {
  EXPECT_EQ(kRegisterPath, "/api/v1/register");
  EXPECT_EQ(netmapPath(0), "/api/v1/netmap?since=0");
  EXPECT_EQ(netmapPath(18446744073709551615ull), "/api/v1/netmap?since=18446744073709551615");
  EXPECT_EQ(taskPath("t-42"), "/api/v1/tasks/t-42");
  EXPECT_EQ(taskKeyPath("t-42"), "/api/v1/tasks/t-42/key");
  EXPECT_EQ(taskManifestPath("t-42"), "/api/v1/tasks/t-42/manifest");
  EXPECT_EQ(releaseBinaryPath("r1"), "/api/v1/updates/releases/r1/binary");
  EXPECT_EQ(relayTunnelPath("relay.acme.example:443"),
            "/api/v1/relay-tunnel?relay=relay.acme.example:443");
  // Identifiers from the network map can't step to another path or add
  // query parameters.
  EXPECT_EQ(taskPath("../../admin/users"), "/api/v1/tasks/..%2F..%2Fadmin%2Fusers");
  EXPECT_EQ(taskKeyPath(".."), "/api/v1/tasks/%2E%2E/key");
  EXPECT_EQ(taskPath("a?b#c d"), "/api/v1/tasks/a%3Fb%23c%20d");
  EXPECT_EQ(relayTunnelPath("r:1&x=y"), "/api/v1/relay-tunnel?relay=r:1%26x%3Dy");
}

}  // namespace
}  // namespace merivane::proto
