// A small HTTP/1.1 server for development tools and local APIs: routes by
// method and path, handlers that take a request and return a response (each
// connection has its own thread, so handlers may block), keep-alive,
// optional TLS, upgrades that hand the raw connection to a handler, and a
// graceful stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "base/error.h"
#include "base/log.h"
#include "http/http.h"

namespace merivane::http {

struct ServerOptions {
  // TLS with this certificate (PEM, followed by its chain) and key when both
  // are set.
  std::string certPem;
  std::string keyPem;
  // Runs on the server's TLS configuration after the defaults (TLS 1.2 or
  // later, ALPN "http/1.1").
  std::function<void(SSL_CTX*)> tlsSetup;
  // Larger request bodies are answered with 413.
  size_t maxBodyBytes = 32u << 20;
  // Time for one request once its first byte has arrived, and for the TLS
  // handshake.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  base::Logf log;
};

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target up to "?"
  std::string query;   // after "?"
  Header header;
  std::string body;
  // Routes added with handleStreaming: the body is not read before the
  // handler runs (body stays empty); this reads it. A request sent with
  // "Expect: 100-continue" is told to go on at the first call.
  BodyReader bodyReader;
  std::string remoteAddr;  // "IP:port"
  bool tls = false;

  // The protocol of the "Upgrade" header when "Connection" asks for an
  // upgrade; empty otherwise.
  std::string upgradeProtocol() const;
  // An unescaped query parameter; empty when absent.
  std::string queryValue(std::string_view name) const;
};

class Server {
 public:
  using Handler = std::function<Response(const ServerRequest&)>;

  explicit Server(ServerOptions opts = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes method and path to h; set the routes before listen. An empty
  // method takes every method. A path that ends in "/" covers every path
  // below it; the longest matching path wins. A path that matches with
  // another method gets 405, none at all 404 "404 page not found".
  void handle(std::string method, std::string path, Handler h);
  // The same for handlers that read the request body as it arrives
  // (ServerRequest::bodyReader), however long it is; a body the handler
  // leaves unread closes the connection after the answer.
  void handleStreaming(std::string method, std::string path, Handler h);

  // Binds addr ("127.0.0.1:0", "[::1]:8443", ":8080") and starts serving.
  base::Status listen(const std::string& addr);
  // The bound address ("127.0.0.1:41112") and port.
  std::string addr() const;
  uint16_t port() const;

  // Stops accepting, closes idle and upgraded connections, lets requests in
  // progress finish (their connections then close) and waits for every
  // connection thread. Never call it from a handler.
  void stop();

  // Connections accepted since listen.
  uint64_t connectionsAccepted() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace merivane::http
