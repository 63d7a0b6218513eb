// The local WebDAV endpoint: serves the organization's shared folders on a
// loopback address and forwards every request to the coordination server's
// WebDAV service with the device's credentials, bodies streamed both ways.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/client.h"
#include "http/server.h"

namespace merivane::drives {

// Where a request goes: the server's base URL and the bearer token (empty:
// no "Authorization" is set).
struct Upstream {
  std::string baseURL;
  std::string token;
};
// Read for every request, so that a new token or server applies at once.
using UpstreamSource = std::function<Upstream()>;

// Forwards r to the upstream: its scheme and host replace the request's, its
// path (without trailing "/") goes in front of the request's path, "Host"
// becomes the upstream's, "Authorization" carries the token and a
// "Destination" URL is rewritten the same way. Hop-by-hop fields are not
// passed on. The answer's body is read from the upstream as the caller
// sends it on. Failures to reach the upstream are 502 with
// unreachablePrefix and the error.
http::Response forward(http::Client& client, const http::ServerRequest& r, const Upstream& up,
                       const base::Context& ctx, std::string_view unreachablePrefix);

// Whether path has a ".." segment (also when written with "%2e").
bool hasDotDot(std::string_view path);
// The host of a Host header, without port or brackets.
std::string hostOnly(std::string_view hostHeader);

class Endpoint {
 public:
  Endpoint(UpstreamSource src, base::Logf log);
  ~Endpoint();  // stops
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  base::Status listen(const std::string& addr);
  // The bound address ("127.0.0.1:5005") and port.
  std::string addr() const;
  uint16_t port() const { return srv_->port(); }
  // Ends requests in progress and stops.
  void stop();

  // The endpoint's answer to one request (also for tests).
  http::Response handle(const http::ServerRequest& r);

 private:
  UpstreamSource src_;
  base::Logf log_;
  base::Context ctx_;
  std::unique_ptr<http::Client> client_;
  std::unique_ptr<http::Server> srv_;
};

// Runs the endpoint on addr until ctx ends. A failure to listen is logged
// and the function returns (the agent goes on without drives).
void serveDrives(const base::Context& ctx, const std::string& addr, UpstreamSource src, const base::Logf& log);

}  // namespace merivane::drives
