// The development coordination server's listeners: plain HTTP, HTTPS with a
// self-signed or given certificate, and the control interface on a loopback
// listener of its own.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "coord/coord.h"
#include "http/server.h"
#include "tlspin/tlspin.h"

namespace merivane::coord {

struct Listeners {
  std::string http;     // "127.0.0.1:PORT"; empty: none
  std::string https;    // likewise
  std::string control;  // must be a loopback address; empty: no control interface
  // PEM files for HTTPS; empty: a self-signed certificate for 127.0.0.1 and
  // localhost made at start.
  std::string certFile;
  std::string keyFile;
  // The token the control interface wants in "X-Control-Token"; empty: one
  // is made at start.
  std::string controlToken;
  // Base URL put into sign-in links; empty: the listener's own URL.
  std::string publicURL;
  // Largest request body taken.
  size_t maxBodyBytes = 1u << 20;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> start(Options opts, Listeners l);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT" and so on; empty when not listening.
  const std::string& httpURL() const { return httpURL_; }
  const std::string& httpsURL() const { return httpsURL_; }
  const std::string& controlURL() const { return controlURL_; }
  const tlspin::CertPins& pins() const { return pins_; }
  const std::string& controlToken() const { return controlToken_; }
  bool controlTokenGenerated() const { return tokenGenerated_; }
  Coord& coord() { return *coord_; }

  // Ends held polls, stops the listeners and writes the state.
  void stop();

 private:
  Server() = default;

  std::unique_ptr<Coord> coord_;
  std::unique_ptr<http::Server> http_, https_, control_;
  std::string httpURL_, httpsURL_, controlURL_;
  tlspin::CertPins pins_;
  std::string controlToken_;
  bool tokenGenerated_ = false;
};

}  // namespace merivane::coord
