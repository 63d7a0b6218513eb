// A coordination server on 127.0.0.1 for the tests, with small clients for
// the device API and the control interface.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

#include "base/record.h"
#include "coord/server.h"
#include "http/client.h"
#include "proto/endpoints.h"
#include "proto/messages.h"

namespace merivane::coord::testing {

// Every key byte comes from OpenSSL's random source, so each enrolled test device has its own node
// key.
inline proto::Key randomKey() {
  proto::Key k;
  RAND_bytes(k.bytes.data(), static_cast<int>(k.bytes.size()));
  return k;
}

struct Reply {
  int status = 0;
  std::string body;
  // The "error" member of an error answer.
  std::string error() const {
    struct E {
      std::string error;
      static constexpr auto fields() { return std::make_tuple(base::rec::field("error", &E::error)); }
    };
    auto e = base::rec::fromJSON<E>(body);
    return e ? e->error : "";
  }
  template <class T>
  T as() const {
    auto v = base::rec::fromJSON<T>(body);
    EXPECT_TRUE(v.has_value()) << body;
    return v ? *v : T{};
  }
};

// A test adjusts opts and listeners, then calls start(). TearDown stops the server whether or not
// the test got that far.
class CoordFixture : public ::testing::Test {
 protected:
  // Options for the next start(); tests change them before starting.
  Options opts;
  Listeners listeners;

  // A fixed control token lets ctl() send it without reading a generated one.
  void SetUp() override {
    opts.log = base::Logf::discard();
    listeners.http = "127.0.0.1:0";
    listeners.https = "127.0.0.1:0";
    listeners.control = "127.0.0.1:0";
    listeners.controlToken = "test-control-token";
  }
  void TearDown() override { stop(); }

  void start() {
    auto s = Server::start(opts, listeners);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    srv = std::move(*s);
    // base is the plain HTTP URL, so api() always talks plain HTTP.
    base = srv->httpURL();
  }
  void stop() {
    if (srv) srv->stop();
    srv.reset();
  }

  Reply send(const std::string& method, const std::string& url, const std::string& body,
             const http::Header& h = {}) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.header = h;
    req.body = body;
    // Content-Type is set only when there is a body.
    if (!body.empty()) req.header.set("Content-Type", "application/json");
    auto r = client.send(req, base::Context::background());
    EXPECT_TRUE(r.has_value()) << method << " " << url << ": " << (r ? "" : r.error().message());
    // A transport failure gives a Reply with status 0 and an empty body.
    if (!r) return {};
    return Reply{r->status, r->body};
  }
  // A device request with its machine token (none when empty).
  Reply api(const std::string& method, const std::string& path, const std::string& body,
            const std::string& token = "") {
    http::Header h;
    if (!token.empty()) h.set("Authorization", "Bearer " + token);
    // Every device request carries the same version and platform headers.
    h.set("X-Merivane-Version", "1.0.17");
    h.set("X-Merivane-Platform", "windows/amd64");
    return send(method, base + path, body, h);
  }
  Reply ctl(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Header h;
    h.set("X-Control-Token", listeners.controlToken);
    return send(method, srv->controlURL() + path, body, h);
  }

  // A new auth key for the network.
  std::string authKey(bool reusable, const std::string& network = "default") {
    // {"reusable":true} asks for a reusable key, and "{}" for a single-use one. The key is read
    // from the answer's "key" member.
    Reply r = ctl("POST", "/control/networks/" + network + "/authkeys",
                  reusable ? R"({"reusable":true})" : "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    struct K {
      std::string key;
      static constexpr auto fields() { return std::make_tuple(base::rec::field("key", &K::key)); }
    };
    return r.as<K>().key;
  }

  struct Device {
    proto::Key key;
    proto::RegisterResponse reg;
  };
  // Each call makes a fresh node key. A non-empty prevToken is sent with the register request.
  Device enroll(const std::string& key, const std::string& hostname, const std::string& prevToken = "") {
    Device d;
    d.key = randomKey();
    proto::RegisterRequest req{key, hostname, "windows", d.key, prevToken};
    Reply r = api("POST", "/api/v1/register", base::rec::toJSON(req));
    EXPECT_EQ(r.status, 200) << r.body;
    d.reg = r.as<proto::RegisterResponse>();
    return d;
  }
  base::Result<proto::NetMap> netmap(const std::string& token, uint64_t since, Reply* raw = nullptr) {
    Reply r = api("GET", "/api/v1/netmap?since=" + std::to_string(since), "", token);
    if (raw) *raw = r;
    // Any status other than 200 becomes an error carrying the status and the answer's "error"
    // text.
    if (r.status != 200) return base::failf("HTTP {}: {}", r.status, r.error());
    return base::rec::fromJSON<proto::NetMap>(r.body);
  }
  // Linear search over the peers; nullptr when no peer has that id.
  static const proto::Peer* peer(const proto::NetMap& m, const std::string& id) {
    for (const auto& p : m.peers) {
      if (p.device_id == id) return &p;
    }
    return nullptr;
  }

  // Reads the version from Coord directly, not over HTTP, so start() must have succeeded first.
  uint64_t version(const std::string& network) { return srv->coord().version(network); }

  std::unique_ptr<Server> srv;
  std::string base;
  http::Client client;
};

}  // namespace merivane::coord::testing
