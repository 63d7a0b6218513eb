// The local status API's server: HTTP on a loopback address for the
// commands at the device and the tray program. Routes are bound to their
// method; every request passes the same rules before its route sees it:
//   - the Host header must name the API's own address, so that a web page
//     under a name that it makes resolve to 127.0.0.1 cannot read or drive
//     the API;
//   - a request that carries an Origin header comes from a web page and is
//     refused;
//   - routes that act want the header "X-Merivane: 1";
//   - bodies are capped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "http/http.h"
#include "http/server.h"

namespace merivane::agent {

inline constexpr std::string_view kLocalAPIHeader = "X-Merivane";
// The largest request body the API reads at all (larger: 413).
inline constexpr size_t kLocalAPIMaxBody = 1u << 20;

// "text\n" with the given status, as plain text.
http::Response textAnswer(int status, std::string_view text);
// A JSON body ended by a line feed, "Content-Type: application/json".
http::Response jsonAnswer(int status, std::string body);

class statusServer {
 public:
  using Handler = std::function<http::Response(const http::ServerRequest&)>;

  // addr: the address to listen on, as configured ("127.0.0.1:41112").
  statusServer(std::string addr, base::Logf logf);
  ~statusServer();
  statusServer(const statusServer&) = delete;
  statusServer& operator=(const statusServer&) = delete;

  // Routes are set before listen. header: the route wants "X-Merivane: 1".
  void handle(std::string method, std::string path, bool header, Handler h);

  // Binds the configured address and starts serving.
  base::Status listen();
  // The bound address ("127.0.0.1:41112").
  std::string addr() const;
  // Stops serving; requests under way finish first.
  void stop();

  // The rules and the routing of one request.
  http::Response dispatch(const http::ServerRequest& r) const;

 private:
  struct Route {
    std::string method, path;
    bool header = false;
    Handler h;
  };
  bool hostAllowed(std::string_view host) const;

  std::string configured_;
  base::Logf logf_;
  std::vector<Route> routes_;
  std::vector<std::string> hosts_;  // what the Host header may say, set by listen
  http::Server srv_;
};

}  // namespace merivane::agent
