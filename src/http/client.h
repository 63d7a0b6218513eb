// The HTTP/1.1 client: http:// and https:// URLs, a time limit per request,
// reuse of kept-alive connections, cancellation by the caller's context, and
// connection upgrades to a raw two-way stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "tlspin/tlspin.h"

namespace merivane::http {

// The hook run on every socket that the process's HTTP clients dial, with
// the destination's IP address, before it connects; an error fails the
// dial. Set once by the agent (binding to the physical interface, the host
// application's protect function); empty: none.
using DialControl = std::function<base::Status(int fd, const std::string& ip)>;
void setDialControl(DialControl c);
std::shared_ptr<const DialControl> dialControl();

struct ClientOptions {
  // Overall time limit of one request, from the start to the last byte of
  // the answer (for an upgrade: until the answer's header). Zero: none.
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  // Larger answer bodies fail the request.
  size_t maxBodyBytes = 256u << 20;
  // Idle connections kept per scheme, host and port.
  size_t maxIdlePerHost = 4;
  // Idle connections older than this are not reused.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(90);
  // TLS client configuration; null: the process's shared one
  // (tlspin::clientContext()) as it is when each connection is made.
  tlspin::ContextPtr tls;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and reads the whole answer. Any status is a response; errors
  // are transport failures, read like `Get "URL": cause`. When ctx ends the
  // request stops at once with ctx's error; when the time limit passes, with
  // "request timed out after <limit>" (kind "timeout").
  base::Result<Response> send(const Request& req, const base::Context& ctx);
  // The same with this request's own limit of the answer body in place of
  // the client's (0: the client's), for answers whose legitimate size the
  // caller knows.
  base::Result<Response> send(const Request& req, const base::Context& ctx, size_t maxBodyBytes);
  // The same with the answer's body read into room (its content dropped, its
  // memory reused), for a caller that makes many requests with large
  // answers: it hands each answer's body back as the next one's room.
  base::Result<Response> send(const Request& req, const base::Context& ctx, size_t maxBodyBytes, std::string&& room);
  base::Result<Response> get(const std::string& url, const base::Context& ctx);

  // Sends req (its body or bodyReader) and reads the answer's header: the
  // answer's body is read through its bodyReader, piece by piece, with no
  // limit of size; contentLength is the length the answer states, -1 when it
  // states none. ctx and the time limit apply until the body is read; the
  // connection is reused once the body has been read to its end, and closed
  // when the answer is dropped before.
  base::Result<Response> open(const Request& req, const base::Context& ctx);

  // GET url on a new connection with "Connection: Upgrade" and
  // "Upgrade: protocol" (plus headers). Status 101 gives the connection as a
  // raw stream, which then lives on its own (ctx no longer applies). Any
  // other status fails with "<status line>: <start of the body>" carrying the
  // status (httpStatus()).
  base::Result<std::unique_ptr<Stream>> upgrade(const std::string& url, const std::string& protocol,
                                                const Header& headers, const base::Context& ctx);

  // Closes the idle connections.
  void closeIdle();

  const ClientOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace merivane::http
