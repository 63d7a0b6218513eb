// The administrators' API: who may do what, and how access rules, settings
// and approvals reach the devices' network maps.
#include <sodium.h>

#include <boost/json.hpp>

#include "coord/internal.h"
#include "coord/testutil.h"
#include "release/release.h"

namespace merivane::coord {
namespace {

using testing::CoordFixture;
using testing::Reply;

class AdminAPI : public CoordFixture {
 protected:
  // The password is set after the base fixture's SetUp but before start(), so the option is
  // already in place when start() runs and the tests can sign in as "admin" with it.
  void SetUp() override {
    CoordFixture::SetUp();
    opts.adminPassword = "correct horse battery";
    start();
  }
  // An empty token sends no Authorization header at all, which is how the test checks an
  // unauthenticated request; any other token is sent as "Bearer <token>".
  Reply as(const std::string& token, const std::string& method, const std::string& path, const std::string& body = "") {
    http::Header h;
    if (!token.empty()) h.set("Authorization", "Bearer " + token);
    return send(method, base + path, body, h);
  }
  // Returns an empty string on any non-200 reply, so a refused sign-in is checked by comparing
  // with ""; on 200 the body must carry a "token" string, or at() throws.
  std::string signIn(const std::string& user, const std::string& pass) {
    Reply r = send("POST", base + "/api/v1/operator/login",
                   R"({"username":")" + user + R"(","password":")" + pass + R"("})");
    if (r.status != 200) return "";
    return std::string(boost::json::parse(r.body).at("token").as_string());
  }
  // A "cli" sign-in of the network finished with role.
  std::string orgAdmin(const std::string& network, const std::string& role) {
    // The steps must run in this order: start gets a login id and poll secret, the control
    // endpoint then completes that login as user "ann" with the given role, and only after that
    // does the poll return the api_token.
    proto::LoginStartRequest req;
    req.network = network;
    req.purpose = "cli";
    Reply start = send("POST", base + "/api/v1/login/start", base::rec::toJSON(req));
    EXPECT_EQ(start.status, 200) << start.body;
    auto s = start.as<proto::LoginStartResponse>();
    EXPECT_EQ(ctl("POST", "/control/logins/" + s.login_id + "/complete", R"({"user":"ann","role":")" + role + R"("})").status, 200);
    Reply poll = send("POST", base + "/api/v1/login/poll",
                      base::rec::toJSON(proto::LoginPollRequest{s.login_id, s.poll_secret}));
    return poll.as<proto::LoginPollResponse>().api_token;
  }
  // Gives the serialized "filter" member of a netmap body, or "" when the body has none, so two
  // netmaps can be compared by their filters alone.
  static std::string filterOf(const std::string& netmapBody) {
    auto v = boost::json::parse(netmapBody);
    const auto* f = v.as_object().if_contains("filter");
    return f ? boost::json::serialize(*f) : "";
  }
};

TEST_F(AdminAPI, WhoMayDoWhat) {
  EXPECT_EQ(signIn("admin", "wrong password"), "");
  EXPECT_EQ(signIn("nobody", "correct horse battery"), "");
  std::string op = signIn("admin", "correct horse battery");
  ASSERT_FALSE(op.empty());
  EXPECT_EQ(as("", "GET", "/api/v1/networks").status, 401);
  // A token the server does not know is refused with 401, the same status as sending no token.
  EXPECT_EQ(as("mvo-unknown", "GET", "/api/v1/networks").status, 401);
  ASSERT_EQ(as(op, "POST", "/api/v1/networks", R"({"name":"other","cidr":"100.100.0.0/16"})").status, 200);
  EXPECT_EQ(as(op, "GET", "/api/v1/networks").body.find("\"other\"") != std::string::npos, true);
  // "short" (5 characters) is refused and "long enough pass" (16) is accepted, so the minimum
  // password length lies between these two lengths.
  EXPECT_EQ(as(op, "PUT", "/api/v1/operators", R"({"username":"bob","password":"short"})").status, 400);
  ASSERT_EQ(as(op, "PUT", "/api/v1/operators", R"({"username":"bob","password":"long enough pass"})").status, 200);
  EXPECT_FALSE(signIn("bob", "long enough pass").empty());

  // An organization's admin sees and changes only their network.
  std::string org = orgAdmin("default", "admin");
  // The following checks only make sense if orgAdmin produced a token; without it every call would
  // fail with 401.
  ASSERT_FALSE(org.empty());
  Reply nets = as(org, "GET", "/api/v1/networks");
  EXPECT_EQ(nets.status, 200);
  EXPECT_EQ(nets.body.find("\"other\""), std::string::npos) << nets.body;
  EXPECT_EQ(as(org, "GET", "/api/v1/networks/default/devices").status, 200);
  // A network outside the admin's organization answers 404 rather than 403.
  EXPECT_EQ(as(org, "GET", "/api/v1/networks/other/devices").status, 404);
  EXPECT_EQ(as(org, "POST", "/api/v1/networks", R"({"name":"mine"})").status, 403);
  EXPECT_EQ(as(org, "GET", "/api/v1/operators").status, 403);
  // The device is enrolled into "other", so the "default" admin's approve call on it must fail
  // with 404.
  Device d = enroll(authKey(false, "other"), "theirs");
  EXPECT_EQ(as(org, "POST", "/api/v1/devices/" + d.reg.device_id + "/approve").status, 404);
  // A member's sign-in is no admin's.
  std::string member = orgAdmin("default", "member");
  // The member's token is accepted, so the reply is 403 (not allowed) rather than 401 (not signed
  // in).
  EXPECT_EQ(as(member, "GET", "/api/v1/networks").status, 403);

  // Signing out ends the session at once.
  EXPECT_EQ(as(op, "POST", "/api/v1/operator/logout").status, 200);
  // The same token that worked above now gets 401, so logout takes effect on the next request.
  EXPECT_EQ(as(op, "GET", "/api/v1/networks").status, 401);
  EXPECT_EQ(as(org, "POST", "/api/v1/operator/logout").status, 200);
  EXPECT_EQ(as(org, "GET", "/api/v1/networks").status, 401);
  // What the development server does not offer says so.
  std::string op2 = signIn("admin", "correct horse battery");
  // The development server answers 501 for features it lacks, not 404.
  EXPECT_EQ(as(op2, "GET", "/api/v1/storage").status, 501);
  EXPECT_EQ(as(op2, "POST", "/api/v1/networks/default/invites", "{}").status, 501);
}

TEST_F(AdminAPI, AccessRulesBecomeEachDevicesFilter) {
  std::string op = signIn("admin", "correct horse battery");
  std::string key = authKey(true);
  Device a = enroll(key, "alpha"), b = enroll(key, "beta"), c = enroll(key, "gamma");
  // Tagging beta "web" makes it the target of the rule's "tag:web" destination below.
  ASSERT_EQ(as(op, "PUT", "/api/v1/devices/" + b.reg.device_id + "/tags", R"({"tags":["web"]})").status, 200);
  // This captures beta's filter while the network is still in open mode; it is the baseline that
  // the later checks compare against.
  std::string open = filterOf(ctl("GET", "/control/devices/" + b.reg.device_id + "/netmap").body);

  // The "22" port has no protocol prefix, while "udp:53" names one; the expected filter below
  // shows how each form is turned into a port entry.
  Reply r = as(op, "POST", "/api/v1/networks/default/acl/rules",
               R"({"name":"ssh","src":["device:alpha"],"dst":["tag:web"],"ports":["22","udp:53"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Adding a rule changes nothing while the mode is open; rules apply only once the mode is
  // "rules".
  EXPECT_EQ(filterOf(ctl("GET", "/control/devices/" + b.reg.device_id + "/netmap").body), open)
      << "an open network stays open";
  // The ACL document is read, modified and written back, so the rule just added is kept and only
  // the mode changes.
  Reply acl = as(op, "GET", "/api/v1/networks/default/acl");
  auto v = boost::json::parse(acl.body);
  v.as_object()["mode"] = "rules";
  ASSERT_EQ(as(op, "PUT", "/api/v1/networks/default/acl", boost::json::serialize(v)).status, 200);
  // Beta's filter allows alpha's address on two ports. "22" becomes {first 22, last 22} with no
  // proto field, and "udp:53" gains proto "udp"; a single port gives first equal to last.
  EXPECT_EQ(filterOf(ctl("GET", "/control/devices/" + b.reg.device_id + "/netmap").body),
            R"({"allow":[{"srcs":[")" + a.reg.address +
                R"("],"ports":[{"first":22,"last":22},{"proto":"udp","first":53,"last":53}]}]})");
  // Gamma matches no rule's destination, so under rules mode its allow list is empty.
  EXPECT_EQ(filterOf(ctl("GET", "/control/devices/" + c.reg.device_id + "/netmap").body), R"({"allow":[]})");

  // An approved access request lets its asker in under the rules too.
  Reply asked = as(c.reg.machine_token, "POST", "/api/v1/access-requests",
                   R"({"to":"beta","ports":["tcp:8080"],"reason":"deploy"})");
  // The request is made with gamma's machine token and is answered 201, not 200.
  ASSERT_EQ(asked.status, 201) << asked.body;
  std::string id(boost::json::parse(asked.body).at("id").as_string());
  // The request is approved through the control endpoint, not by an operator token.
  ASSERT_EQ(ctl("POST", "/control/access-requests/" + id + "/approve").status, 200);
  // The approved request is added as a second allow entry after the rule's entry, with gamma's
  // address as the source and tcp 8080 as the only port.
  EXPECT_EQ(filterOf(ctl("GET", "/control/devices/" + b.reg.device_id + "/netmap").body),
            R"({"allow":[{"srcs":[")" + a.reg.address +
                R"("],"ports":[{"first":22,"last":22},{"proto":"udp","first":53,"last":53}]},{"srcs":[")" +
                c.reg.address + R"("],"ports":[{"proto":"tcp","first":8080,"last":8080}]}]})");

  // Each document must be refused with 400: the mode "closed", a "team:" selector, a port of 70000
  // (above 65535), and a rule with no dst.
  for (const char* bad : {R"({"mode":"closed"})", R"({"mode":"rules","rules":[{"src":["team:x"],"dst":["*"]}]})",
                          R"({"mode":"rules","rules":[{"src":["*"],"dst":["*"],"ports":["70000"]}]})",
                          R"({"mode":"rules","rules":[{"src":["*"]}]})"}) {
    EXPECT_EQ(as(op, "PUT", "/api/v1/networks/default/acl", bad).status, 400) << bad;
  }
  // Setting the mode back to open with no rules restores beta's filter to the open-mode baseline.
  ASSERT_EQ(as(op, "PUT", "/api/v1/networks/default/acl", R"({"mode":"open","rules":[]})").status, 200);
  EXPECT_EQ(filterOf(ctl("GET", "/control/devices/" + b.reg.device_id + "/netmap").body), open);
}

TEST_F(AdminAPI, SettingsApprovalsAndTasksReachTheDevices) {
  std::string op = signIn("admin", "correct horse battery");
  // The settings are PATCHed before the device enrolls, so require_approval applies to it from its
  // first netmap.
  Reply s = as(op, "PATCH", "/api/v1/networks/default/settings",
               R"({"require_approval":true,"backup":{"enabled":true,"interval_hours":6},"scan":{"enabled":false}})");
  ASSERT_EQ(s.status, 200) << s.body;
  Device d = enroll(authKey(false), "laptop");
  auto m = netmap(d.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->self.access, "pending");
  // The backup and scan settings reach the device's netmap exactly as they were sent.
  EXPECT_EQ(boost::json::serialize(m->backup.value), R"({"enabled":true,"interval_hours":6})");
  EXPECT_EQ(boost::json::serialize(m->scan.value), R"({"enabled":false})");
  Reply list = as(op, "GET", "/api/v1/networks/default/devices");
  EXPECT_NE(list.body.find(R"("status":"pending")"), std::string::npos) << list.body;

  // Approval by the operator moves the device from "pending" to "active" in its own netmap.
  ASSERT_EQ(as(op, "POST", "/api/v1/devices/" + d.reg.device_id + "/approve").status, 200);
  m = netmap(d.reg.machine_token, 0);
  EXPECT_EQ(m->self.access, "active");

  // Routes and the exit node it offers, approved.
  proto::EndpointsRequest ep;
  ep.endpoints = {"192.0.2.1:41641"};
  // The device offers two routes, but only one of them is approved below.
  ep.advertise_routes = {"192.168.1.0/24", "10.9.0.0/16"};
  ep.advertise_exit_node = true;
  ASSERT_EQ(api("POST", std::string(proto::kEndpointsPath), base::rec::toJSON(ep), d.reg.machine_token).status, 200);
  Reply routes = as(op, "POST", "/api/v1/devices/" + d.reg.device_id + "/routes",
                    R"({"routes":["192.168.1.7/24"],"exit_node":true})");
  ASSERT_EQ(routes.status, 200) << routes.body;
  m = netmap(d.reg.machine_token, 0);
  EXPECT_EQ(m->self.routes, std::vector<std::string>{"192.168.1.0/24"});
  EXPECT_TRUE(m->self.exit_node);
  Reply t = as(op, "POST", "/api/v1/devices/" + d.reg.device_id + "/tasks", R"({"kind":"scan"})");
  ASSERT_EQ(t.status, 200) << t.body;
  std::string id(boost::json::parse(t.body).at("id").as_string());
  m = netmap(d.reg.machine_token, 0);
  // The new scan task shows up in the device's next netmap, and its id matches the one returned
  // when it was created.
  ASSERT_EQ(m->tasks.size(), 1u);
  EXPECT_EQ(taskID(m->tasks[0]), id);
  Reply tasks = as(op, "GET", "/api/v1/devices/" + d.reg.device_id + "/tasks");
  EXPECT_NE(tasks.body.find(R"("state":"queued")"), std::string::npos) << tasks.body;
  // requested_by records the operator's username, here "admin".
  EXPECT_NE(tasks.body.find(R"("requested_by":"admin")"), std::string::npos) << tasks.body;
  Reply oidc = as(op, "PATCH", "/api/v1/networks/default/settings",
                  R"({"oidc":{"enabled":true,"client_id":"cid","client_secret":"s3cret"}})");
  ASSERT_EQ(oidc.status, 200) << oidc.body;
  // The reply shows the client secret only as "(set)", and the audit log below must not contain
  // the secret either.
  EXPECT_NE(oidc.body.find(R"x("client_secret":"(set)")x"), std::string::npos) << oidc.body;
  Reply audit = as(op, "GET", "/api/v1/networks/default/audit");
  EXPECT_EQ(audit.body.find("s3cret"), std::string::npos) << audit.body;
  // Both the approval and the task creation leave audit entries.
  EXPECT_NE(audit.body.find("device.approve"), std::string::npos);
  EXPECT_NE(audit.body.find("device.task"), std::string::npos);
}

TEST_F(AdminAPI, ReleasesAndRollouts) {
  std::string op = signIn("admin", "correct horse battery");
  // sodium_init returns 0 or 1 on success and -1 on failure, hence the >= 0 check.
  ASSERT_GE(sodium_init(), 0);
  release::PrivateKey priv{}, other{};
  std::array<uint8_t, 32> pub{};
  crypto_sign_keypair(pub.data(), priv.data());
  // The second call overwrites pub, but pub is never read afterward; the key registered below
  // comes from publicOf(priv). The "other" key exists only to sign a package the server must
  // refuse.
  crypto_sign_keypair(pub.data(), other.data());
  // Builds a signed package for a fixed component, OS and arch. On failure it records a test
  // failure and returns "", so the upload that follows fails too.
  auto package = [](const release::PrivateKey& k, const std::string& version) {
    release::Manifest m;
    m.component = "merivane";
    m.version = version;
    m.os = "windows";
    m.arch = "amd64";
    m.notes = "fixes";
    auto b = release::BuildPackage(k, "binary " + version, m);
    EXPECT_TRUE(b.has_value());
    return b ? b->package : "";
  };
  std::string key = release::EncodePublic(release::publicOf(priv));
  ASSERT_EQ(as(op, "PUT", "/api/v1/updates/key", R"({"public_key":")" + key + R"("})").status, 200);
  // With priv's public key registered, a package signed with the other key is refused with 400.
  EXPECT_EQ(as(op, "POST", "/api/v1/releases", package(other, "1.0.18")).status, 400) << "signed with another key";
  Reply up = as(op, "POST", "/api/v1/releases", package(priv, "1.0.18"));
  ASSERT_EQ(up.status, 200) << up.body;
  Reply list = as(op, "GET", "/api/v1/releases");
  EXPECT_NE(list.body.find(R"("version":"1.0.18","os":"windows","arch":"amd64")"), std::string::npos) << list.body;

  Device d = enroll(authKey(false), "laptop");
  // A rollout for a version that has no uploaded release answers 404.
  EXPECT_EQ(as(op, "POST", "/api/v1/rollouts", R"({"network":"default","version":"9.9.9"})").status, 404);
  Reply ro = as(op, "POST", "/api/v1/rollouts",
                R"({"network":"default","component":"merivane","version":"1.0.18","target":"all","stages":[10,100]})");
  ASSERT_EQ(ro.status, 200) << ro.body;
  std::string id(boost::json::parse(ro.body).at("id").as_string());
  auto m = netmap(d.reg.machine_token, 0);
  ASSERT_TRUE(m.has_value());
  // Right after the rollout to all devices is created, the enrolled device's netmap offers an
  // update that carries the rollout id and version.
  ASSERT_TRUE(m->update.value.is_object()) << "the device is offered the release";
  EXPECT_EQ(m->update.value.at("rollout_id").as_string(), id);
  EXPECT_EQ(m->update.value.at("version").as_string(), "1.0.18");

  // The report is built positionally from the rollout id, the state "succeeded", the two version
  // strings and an empty last field.
  proto::UpdateReport rep{id, "succeeded", "1.0.17", "1.0.18", ""};
  ASSERT_EQ(api("POST", std::string(proto::kUpdateReportPath), base::rec::toJSON(rep), d.reg.machine_token).status, 200);
  Reply all = as(op, "GET", "/api/v1/rollouts?network=default");
  // Rollout results are keyed by device id and record the state that was reported.
  EXPECT_NE(all.body.find(R"("results":{")" + d.reg.device_id + R"(":{"state":"succeeded")"), std::string::npos)
      << all.body;
  Reply cancel = as(op, "POST", "/api/v1/rollouts/" + id + "/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_NE(cancel.body.find(R"("state":"cancelled")"), std::string::npos);
  // Cancelling an unknown rollout id answers 404.
  EXPECT_EQ(as(op, "POST", "/api/v1/rollouts/nope/cancel").status, 404);
}

}  // namespace
}  // namespace merivane::coord
