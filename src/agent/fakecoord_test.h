// Test helpers for the coordination client: a small coordination server on
// 127.0.0.1 whose answers each test writes, which records what it was sent;
// a log that keeps its lines; a temporary directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "http/server.h"
#include "tlspin/tlspin.h"

namespace merivane::agent::testing {

// One request as the fake server received it, copied at arrival.
struct Seen {
  std::string method;
  std::string path;
  http::Header header;
  std::string body;
};

// Text answer with any body, even non-JSON, labelled application/json.
inline http::Response jsonAnswer(int status, std::string body) {
  http::Response r = http::Response::text(status, std::move(body));
  r.header.set("Content-Type", "application/json");
  return r;
}

class FakeCoord {
 public:
  using Handler = std::function<http::Response(const http::ServerRequest&)>;

  // With tls, serves HTTPS with a fresh self-signed certificate (pins()).
  explicit FakeCoord(bool tls = false) {
    // A certificate that cannot be made fails the test; the server is then built without one.
    http::ServerOptions o;
    if (tls) {
      auto cert = tlspin::makeSelfSigned();
      EXPECT_TRUE(cert.has_value());
      if (cert) {
        o.certPem = cert->certPem;
        o.keyPem = cert->keyPem;
        pins_ = cert->pins;
      }
    }
    tls_ = tls;
    // The server's own log lines are thrown away so tests see only the agent's.
    o.log = base::Logf::discard();
    srv_ = std::make_unique<http::Server>(std::move(o));
  }
  // Stopping in the body runs before any member is destroyed; handlers use this, mu_ and seen_,
  // which would otherwise be destroyed before srv_.
  ~FakeCoord() { srv_->stop(); }

  // Routes are set before start().
  void on(std::string method, std::string path, Handler h) {
    // Requests are recorded under the route's path, kept here because path itself is moved into
    // handle.
    std::string p = path;
    srv_->handle(std::move(method), std::move(path), [this, p, h](const http::ServerRequest& r) {
      {
        // Handlers may run on server threads while the test reads seen().
        std::lock_guard lk(mu_);
        seen_[p].push_back(Seen{r.method, r.path, r.header, r.body});
      }
      return h(r);
    });
  }

  // Port 0 lets the system pick a free port; url() is only meaningful after this.
  void start() { ASSERT_TRUE(srv_->listen("127.0.0.1:0").has_value()); }

  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(srv_->port());
  }
  const tlspin::CertPins& pins() const { return pins_; }

  // Returns a copy so callers read it without the lock; an unknown path gives an empty list.
  std::vector<Seen> seen(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = seen_.find(path);
    return it == seen_.end() ? std::vector<Seen>{} : it->second;
  }

 private:
  bool tls_ = false;
  tlspin::CertPins pins_;
  std::unique_ptr<http::Server> srv_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Seen>> seen_;
};

class LogLines {
 public:
  base::Logf logf() {
    // The logger refers to this object, so a LogLines must outlive every agent logging through it.
    return base::Logf([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces XXXXXX to create a new directory of its own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mvagent-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Removes the directory and everything in it; errors are ignored.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace merivane::agent::testing
