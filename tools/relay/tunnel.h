// The relay's HTTPS endpoint: a GET of "/relay-tunnel" upgraded with the
// token "merivane-relay" turns the connection into a stream of tunnel frames
// (2-byte length, then one relay datagram), and the connection joins the
// relay as a client of its own.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "http/server.h"
#include "relay/server.h"

namespace merivane::relay {

inline constexpr const char* kTunnelPath = "/relay-tunnel";
inline constexpr const char* kTunnelProtocol = "merivane-relay";

class TunnelListener {
 public:
  TunnelListener(Server& relay, base::Logf logf);
  ~TunnelListener();  // stops
  TunnelListener(const TunnelListener&) = delete;
  TunnelListener& operator=(const TunnelListener&) = delete;

  // Serves HTTPS on addr ("127.0.0.1:0") with the certificate and key.
  base::Status start(const std::string& addr, const std::string& certPem, const std::string& keyPem);
  std::string addr() const;
  uint16_t port() const;

  // Closes the listener and every tunnel, and waits for their threads.
  void stop();

 private:
  void serve(std::unique_ptr<http::Stream> s, const std::string& remote);

  Server& relay_;
  base::Logf logf_;
  std::unique_ptr<http::Server> http_;
};

}  // namespace merivane::relay
