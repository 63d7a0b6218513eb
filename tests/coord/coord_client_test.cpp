// The agent's coordination client against the development coordination
// server, both in this process, over HTTPS with the server's certificate
// pinned: enrollment by auth key and through the browser, renewal of the
// sign-in, failover across a cluster, the expiry notice and the 401 answers.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/coord.h"
#include "agent/fakecoord_test.h"
#include "agent/login.h"
#include "base/record.h"
#include "coord/server.h"
#include "coord/testutil.h"
#include "http/client.h"
#include "proto/endpoints.h"
#include "proto/messages.h"
#include "tlspin/tlspin.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using agent::testing::LogLines;
using agent::testing::TempDir;
using coord::testing::Reply;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// An upper bound for anything that should happen by itself, so that a broken
// build fails the test instead of hanging it.
constexpr auto kGiveUp = 60s;
// Every DevServer is started with this token and ctl sends it in the X-Control-Token header, so
// one constant authenticates all control requests in the file.
constexpr char kControlToken[] = "coord-client-test-control";
constexpr char kHostname[] = "laptop-7";

// A function-local static, so one background context is built on first use and every later call
// returns that same object.
const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

// Polls cond until it holds or kGiveUp passes.
bool eventually(const std::function<bool()>& cond) {
  // The deadline is fixed once; cond is checked before the clock, so a condition that holds on the
  // last try still counts, and at 20ms per poll a 60s bound allows about 3000 checks.
  auto end = std::chrono::steady_clock::now() + kGiveUp;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Counts only whole lines equal to line, so a log line that merely contains the text, or adds a
// suffix to it, is not counted.
size_t countLines(const LogLines& log, const std::string& line) {
  auto lines = log.lines();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// One self-signed certificate for every server here; its pin is installed
// for the whole process, so the agent's own client trusts exactly it.
struct PinnedCert {
  // Since the only instance is a function-local static, this folder and the PEM files in it last
  // for the whole process.
  TempDir dir;
  std::string certFile, keyFile;

  // call_once makes the certificate and the process-wide pin exactly once, even across tests or
  // threads; on failure certFile and keyFile stay empty and only the first caller's test records
  // it.
  static const PinnedCert& get() {
    static PinnedCert c;
    static std::once_flag once;
    std::call_once(once, [] {
      auto ss = tlspin::makeSelfSigned();
      if (!ss) {
        ADD_FAILURE() << ss.error().message();
        return;
      }
      c.certFile = c.dir.path() + "/cert.pem";
      c.keyFile = c.dir.path() + "/key.pem";
      // The temporary streams are flushed and closed at the end of each statement, so both files
      // are complete before any server reads them.
      std::ofstream(c.certFile) << ss->certPem;
      std::ofstream(c.keyFile) << ss->keyPem;
      auto st = tlspin::Install(ss->pins.spki);
      if (!st) ADD_FAILURE() << st.error().message();
    });
    return c;
  }
};

// One row of the control interface's device list; fields() maps the JSON names to members so
// Reply::as can decode it.
struct DeviceRow {
  std::string id;
  std::string hostname;
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("id", &DeviceRow::id), field("hostname", &DeviceRow::hostname));
  }
};

// One row of the control interface's login list; status "pending" is how the browser test finds a
// sign-in that is still waiting.
struct LoginRow {
  std::string id;
  std::string purpose;
  std::string hostname;
  std::string url;
  std::string status;
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("id", &LoginRow::id), field("purpose", &LoginRow::purpose),
                           field("hostname", &LoginRow::hostname), field("url", &LoginRow::url),
                           field("status", &LoginRow::status));
  }
};

// A development coordination server on 127.0.0.1: HTTPS with the pinned
// certificate, and its control interface.
class DevServer {
 public:
  // With no arguments the server hosts network "default" with an empty auth key; the failover test
  // passes its own names and a shared key.
  explicit DevServer(std::string network = "default", std::string authKey = "") {
    const PinnedCert& cert = PinnedCert::get();
    coord::Options o;
    o.network = std::move(network);
    o.authKey = std::move(authKey);
    o.pollHold = 1s;
    o.log = base::Logf::discard();
    coord::Listeners l;
    // Port 0 lets the system pick a free port, so several servers, three in the failover test, can
    // run at once; the real URLs are read back through httpsURL and controlURL.
    l.https = "127.0.0.1:0";
    l.control = "127.0.0.1:0";
    l.controlToken = kControlToken;
    l.certFile = cert.certFile;
    l.keyFile = cert.keyFile;
    auto s = coord::Server::start(std::move(o), std::move(l));
    // On failure srv_ stays null, so ok() is false and url() is empty; every test asserts ok()
    // before using the server.
    if (!s) {
      ADD_FAILURE() << "start: " << s.error().message();
      return;
    }
    srv_ = std::move(*s);
  }
  ~DevServer() {
    if (srv_) srv_->stop();
  }

  bool ok() const { return srv_ != nullptr; }
  std::string url() const { return srv_ ? srv_->httpsURL() : ""; }

  // A transport failure records a test failure and returns an empty Reply; an HTTP error status is
  // returned as-is for the caller to check.
  Reply ctl(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.url = srv_->controlURL() + path;
    req.header.set("X-Control-Token", kControlToken);
    req.body = body;
    // GET and DELETE calls pass no body, so they carry no Content-Type.
    if (!body.empty()) req.header.set("Content-Type", "application/json");
    auto r = client_.send(req, bg());
    EXPECT_TRUE(r.has_value()) << method << " " << path << ": " << (r ? "" : r.error().message());
    if (!r) return {};
    return Reply{r->status, r->body};
  }

  // reusable true asks for a key that several registrations may use; otherwise "{}" requests the
  // default key, which the first test treats as one-time.
  std::string authKey(bool reusable) {
    Reply r = ctl("POST", "/control/networks/default/authkeys", reusable ? R"({"reusable":true})" : "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    struct K {
      std::string key;
      static constexpr auto fields() { return std::make_tuple(base::rec::field("key", &K::key)); }
    };
    return r.as<K>().key;
  }

  std::vector<DeviceRow> devices() { return ctl("GET", "/control/devices").as<std::vector<DeviceRow>>(); }
  std::vector<LoginRow> logins() { return ctl("GET", "/control/logins").as<std::vector<LoginRow>>(); }

  // user is pasted into the JSON without escaping, so callers pass plain names without quotes or
  // backslashes.
  void completeLogin(const std::string& id, const std::string& user) {
    Reply r = ctl("POST", "/control/logins/" + id + "/complete", R"({"user":")" + user + R"(","role":"member"})");
    EXPECT_EQ(r.status, 200) << r.body;
  }

 private:
  std::unique_ptr<coord::Server> srv_;
  http::Client client_;
};

// An agent with its state in dir that enrolls with authKey, or else through
// the browser for org.
std::unique_ptr<agent::Agent> newAgent(const std::string& coordURL, const TempDir& dir, LogLines& log,
                                       const std::string& authKey, const std::string& org = "") {
  // OpenBrowser is off, so a browser sign-in has to show its link in the log, where the browser
  // test reads it.
  agent::Config c;
  c.CoordURL = coordURL;
  c.AuthKey = authKey;
  c.Org = org;
  c.OpenBrowser = false;
  c.StateDir = dir.path();
  // A fixed hostname lets tests compare it with the server's login rows and the map's
  // self.hostname.
  c.Hostname = kHostname;
  c.Logf = log.logf();
  return agent::New(std::move(c));
}

std::string deviceID(agent::Agent& a) {
  return a.store().read([](const agent::nodeState& st) { return st.deviceID; });
}

base::Result<proto::NetMap> fetchMap(agent::Agent& a) {
  proto::NetMap nm;
  // Sends the token currently in the store, with no request body, and decodes the answer into nm;
  // a transport or HTTP failure comes back as the error.
  auto st = a.call(bg(), "GET", proto::netmapPath(0), a.store().token(), nullptr, &nm);
  if (!st) return std::unexpected(st.error());
  return nm;
}

// An agent enrolled by auth key at srv, with its state in its own folder.
struct Enrolled {
  TempDir dir;
  LogLines log;
  std::unique_ptr<agent::Agent> a;

  // An empty key mints a fresh one-time key for this device; the 401 test instead passes one
  // reusable key to enroll a device per case on the same server.
  explicit Enrolled(DevServer& srv, const std::string& key = "") {
    a = newAgent(srv.url(), dir, log, key.empty() ? srv.authKey(false) : key);
    auto e = a->Enroll(bg());
    EXPECT_TRUE(e.has_value()) << e.error().message();
  }
};

TEST(CoordClient, EnrollsByAuthKeyAndKeepsItsIdentityWhenStartedAgain) {
  DevServer srv;
  ASSERT_TRUE(srv.ok());
  // A one-time key: a second registration with it would be refused.
  std::string key = srv.authKey(false);
  TempDir dir;
  LogLines log;

  std::string id, token, address;
  proto::Key pub;
  {
    auto a = newAgent(srv.url(), dir, log, key);
    auto e = a->Enroll(bg());
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->Network, "default");
    EXPECT_THAT(e->Address, StartsWith("100.64."));
    id = deviceID(*a);
    token = a->store().token();
    pub = a->store().publicKey();
    address = e->Address;
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(a->store().read([](const agent::nodeState& st) { return st.coordURL; }), srv.url());
  }

  // Same folder and same one-time key: this Enroll can only succeed by reusing the stored
  // identity, because registering again with the key would be refused.
  auto a = newAgent(srv.url(), dir, log, key);
  auto e = a->Enroll(bg());
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->Address, address);
  EXPECT_EQ(deviceID(*a), id);
  EXPECT_EQ(a->store().token(), token);
  EXPECT_EQ(a->store().publicKey().bytes, pub.bytes);

  // The server knows one device, under that key, and takes its token.
  auto devs = srv.devices();
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].id, id);
  // The map fetch proves the server still accepts the reused token and ties it to the same node
  // key and hostname.
  auto nm = fetchMap(*a);
  ASSERT_TRUE(nm.has_value()) << nm.error().message();
  EXPECT_EQ(nm->self.device_id, id);
  EXPECT_EQ(nm->self.node_key.bytes, pub.bytes);
  EXPECT_EQ(nm->self.hostname, kHostname);
}

TEST(CoordClient, BrowserSignInCompletedWhileEnrollWaits) {
  DevServer srv;
  ASSERT_TRUE(srv.ok());
  TempDir dir;
  LogLines log;
  auto a = newAgent(srv.url(), dir, log, "", "default");
  // Enroll blocks until the browser sign-in is completed, so it runs on another thread while the
  // test acts as the administrator.
  auto pending = std::async(std::launch::async, [&] { return a->Enroll(bg()); });

  LoginRow login;
  // Polls the login list until a pending row appears; if there are several, the last pending one
  // is kept.
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : srv.logins()) {
      if (l.status == "pending") login = l;
    }
    return !login.id.empty();
  }));
  EXPECT_EQ(login.purpose, "device");
  EXPECT_EQ(login.hostname, kHostname);
  // The link is printed exactly once, in the form the test matches: a blank line, then the URL
  // indented by four spaces.
  EXPECT_EQ(countLines(log, "To sign in, open this link in your browser:\n\n    " + login.url + "\n"), 1u);
  srv.completeLogin(login.id, "ann@example.com");

  // A bounded wait, so an Enroll that never returns fails the test instead of hanging it.
  ASSERT_EQ(pending.wait_for(kGiveUp), std::future_status::ready);
  auto e = pending.get();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->Network, "default");
  EXPECT_EQ(countLines(log, "Signed in as ann@example.com"), 1u);
  EXPECT_EQ(a->store().read([](const agent::nodeState& st) { return st.user; }), "ann@example.com");
  auto nm = fetchMap(*a);
  ASSERT_TRUE(nm.has_value()) << nm.error().message();
  EXPECT_EQ(nm->self.device_id, deviceID(*a));
  EXPECT_EQ(nm->self.user, "ann@example.com");
}

TEST(CoordClient, RenewalSharesOneSignInAndStoresTheNewToken) {
  DevServer srv;
  ASSERT_TRUE(srv.ok());
  Enrolled d(srv);
  const std::string oldToken = d.a->store().token();
  const std::string id = deviceID(*d.a);

  // A second StartLogin while the first is still pending returns the same URL, makes no second
  // login on the server and logs no second notice.
  auto u1 = d.a->StartLogin(bg());
  ASSERT_TRUE(u1.has_value()) << u1.error().message();
  auto u2 = d.a->StartLogin(bg());
  ASSERT_TRUE(u2.has_value()) << u2.error().message();
  EXPECT_EQ(*u2, *u1);
  EXPECT_EQ(d.a->LoginURL(), *u1);
  auto logins = srv.logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].url, *u1);
  EXPECT_EQ(countLines(d.log, "keys: to sign this device in again, open " + *u1), 1u);

  srv.completeLogin(logins[0].id, "bob@example.com");
  // The renewal finishes without a call from the test, so the test polls the log until the success
  // line appears.
  ASSERT_TRUE(eventually([&] { return countLines(d.log, "keys: signed in again as bob@example.com") == 1; }))
      << ::testing::PrintToString(d.log.lines());
  // After completion the pending URL is cleared, so LoginURL() is empty again.
  EXPECT_EQ(d.a->LoginURL(), "");
  const std::string newToken = d.a->store().token();
  // Renewal swaps the token and persists it with the new user, but keeps the device ID, which the
  // map fetch then confirms.
  EXPECT_NE(newToken, oldToken);
  EXPECT_EQ(deviceID(*d.a), id);
  auto [stored, user] = d.a->store().read([](const agent::nodeState& st) {
    return std::pair(st.machineToken, st.user);
  });
  EXPECT_EQ(stored, newToken);
  EXPECT_EQ(user, "bob@example.com");
  auto nm = fetchMap(*d.a);
  ASSERT_TRUE(nm.has_value()) << nm.error().message();
  EXPECT_EQ(nm->self.device_id, id);
}

// Three servers, each with a network of its own name, so that an answer
// tells which one took the request.
TEST(CoordClient, FailoverWalksTheClusterList) {
  // The same key on all three servers lets the agent register at whichever one it is talking to.
  const std::string key = "mvk-cluster-test-key";
  DevServer A("net-a", key), B("net-b", key), C("net-c", key);
  ASSERT_TRUE(A.ok() && B.ok() && C.ok());
  TempDir dir;
  LogLines log;
  auto a = newAgent(A.url(), dir, log, key);
  ASSERT_TRUE(a->Enroll(bg()).has_value());

  // The cluster list comes with the map, and the device keeps it.
  Reply put = A.ctl("PUT", "/control/coordinators",
                    R"({"coordinators":[")" + A.url() + R"(",")" + B.url() + R"(",")" + C.url() + R"("]})");
  ASSERT_EQ(put.status, 200) << put.body;
  auto nm = fetchMap(*a);
  ASSERT_TRUE(nm.has_value()) << nm.error().message();
  ASSERT_THAT(nm->coordinators, ElementsAre(A.url(), B.url(), C.url()));
  // Writes the list and the current server straight into the state, starting at B, so the walk
  // goes on to C and then wraps back to A.
  a->store().update([&](agent::nodeState& st) {
    st.clusterURLs = nm->coordinators;
    st.coordURL = B.url();
  });
  ASSERT_EQ(a->coordBase(), B.url());

  // Which server takes the agent's requests now: the network a new device
  // would join there.
  auto answering = [&]() -> std::string {
    // Registers a throwaway device with a fresh random key and no token; the network name in the
    // answer shows which server took the request.
    proto::RegisterRequest req{key, "probe", "windows", coord::testing::randomKey(), ""};
    proto::RegisterResponse reg;
    auto st = a->call(bg(), "POST", proto::kRegisterPath, "", req, &reg);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return reg.network;
  };
  EXPECT_EQ(answering(), "net-b");

  struct Step {
    std::string from, to, network;
  };
  // Each failover moves to the next URL in the list, wrapping from C back to A, stores it as
  // coordURL and logs the switch once.
  for (const Step& s : {Step{B.url(), C.url(), "net-c"}, Step{C.url(), A.url(), "net-a"}}) {
    SCOPED_TRACE(s.to);
    ASSERT_TRUE(a->failover());
    EXPECT_EQ(a->coordBase(), s.to);
    EXPECT_EQ(a->store().read([](const agent::nodeState& st) { return st.coordURL; }), s.to);
    EXPECT_EQ(countLines(log, "agent: coordination server " + s.from + " is unreachable; switching to " + s.to), 1u);
    EXPECT_EQ(answering(), s.network);
  }
  // Back at A, where the device is enrolled: its token works again.
  auto back = fetchMap(*a);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->self.device_id, deviceID(*a));
}

TEST(CoordClient, ExpiryNoticeLoggedOnceAcrossMaps) {
  DevServer srv;
  ASSERT_TRUE(srv.ok());
  Enrolled d(srv);
  const std::string id = deviceID(*d.a);
  // 518400 seconds is 6 days, which the bounds below check against.
  Reply r = srv.ctl("POST", "/control/devices/" + id + "/key-expiry", R"({"expires_in":518400})");
  ASSERT_EQ(r.status, 200) << r.body;

  std::optional<base::Time> expiry;
  // Three maps carry the same expiry and each goes to expiryNotice, yet only one "keys: " line may
  // appear.
  for (int i = 0; i < 3; i++) {
    auto nm = fetchMap(*d.a);
    ASSERT_TRUE(nm.has_value()) << nm.error().message();
    ASSERT_TRUE(nm->self.key_expiry.has_value());
    expiry = nm->self.key_expiry;
    d.a->expiryNotice(nm->self);
  }
  // Time passes between the control call and now, so the remaining time must be at most 6 days and
  // within 5 minutes of it.
  auto left = expiry->sub(base::Time::now());
  EXPECT_GT(left, 6 * 24h - 5min);
  EXPECT_LE(left, 6 * 24h);

  const std::string want = "keys: this device's sign-in expires " + agent::expiryDate(*expiry) +
                           ": ask an administrator to renew it (console: the device's page)";
  auto lines = d.log.lines();
  auto notices = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("keys: "); });
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(countLines(d.log, want), 1u) << ::testing::PrintToString(lines);
}

TEST(CoordClient, RejectedTokenGivesHTTP401WithTheServerMessage) {
  DevServer srv;
  ASSERT_TRUE(srv.ok());
  // A reusable key lets every case enroll its own new device on the one server.
  const std::string key = srv.authKey(true);
  struct Case {
    std::string name;
    // change is run with the device ID after enrollment; sendToken false sends an empty token
    // instead of the stored one.
    std::function<void(DevServer&, const std::string& id)> change;  // what the administrator did
    bool sendToken;
    std::string want;
  };
  const Case cases[] = {
      {"revoked",
       [](DevServer& s, const std::string& id) { EXPECT_EQ(s.ctl("POST", "/control/devices/" + id + "/revoke").status, 200); },
       true, "HTTP 401: machine token revoked"},
      {"removed",
       [](DevServer& s, const std::string& id) { EXPECT_EQ(s.ctl("DELETE", "/control/devices/" + id).status, 200); },
       true, "HTTP 401: device removed"},
      {"no token", [](DevServer&, const std::string&) {}, false, "HTTP 401: missing machine token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device per case, so one case's revoke or removal cannot affect the next.
    Enrolled d(srv, key);
    // The token works before the change, so the 401 that follows comes from what the administrator
    // did.
    ASSERT_TRUE(fetchMap(*d.a).has_value());
    c.change(srv, deviceID(*d.a));
    auto st = d.a->call(bg(), "GET", proto::netmapPath(0), c.sendToken ? d.a->store().token() : "");
    ASSERT_FALSE(st.has_value());
    // The error message is "HTTP 401: " followed by the server's own text.
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(st.error().httpStatus(), 401);
  }
}

}  // namespace
}  // namespace merivane
