/*
 * Builds the development server: it opens the Coord state first, then creates up to three
 * http::Server listeners. The plain and TLS listeners get the same Coord routes, and the control
 * listener gets the control routes guarded by a token. Each URL field is filled only after its
 * listen succeeds, so port 0 turns into the real port. Any error returns early, and the partly
 * built Server is destroyed by its unique_ptr.
 */
#include "coord/server.h"

#include <fstream>
#include <iterator>

#include "base/text.h"
#include "proto/netaddr.h"

namespace merivane::coord {

namespace {

// Reads the whole file as bytes. An open failure is reported with the errno it left.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::fail(base::sysError("read " + path, errno));
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// addr() is read after listen, so a requested port 0 shows up as the port actually bound.
std::string urlOf(const char* scheme, const http::Server& s) {
  return std::string(scheme) + "://" + s.addr();
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::start(Options opts, Listeners l) {
  // A control address alone is refused; at least one device-facing listener is needed.
  if (l.http.empty() && l.https.empty()) return base::fail("give --http or --https (or both)");
  std::unique_ptr<Server> s(new Server());
  // The logger is copied out before opts is moved into Coord::open.
  base::Logf log = opts.log;
  auto c = Coord::open(std::move(opts));
  if (!c) return std::unexpected(c.error());
  s->coord_ = std::move(*c);

  http::ServerOptions so;
  so.maxBodyBytes = l.maxBodyBytes;
  so.log = log;
  // The lambda holds the Server pointer and reads the URL fields at request time, because they are
  // set only after listen below. A non-empty publicURL wins; otherwise a TLS request gets the
  // https URL and a plain one the http URL.
  auto baseURL = [sp = s.get(), pub = l.publicURL](const http::ServerRequest& r) {
    if (!pub.empty()) return pub;
    return r.tls ? sp->httpsURL_ : sp->httpURL_;
  };
  if (!l.http.empty()) {
    s->http_ = std::make_unique<http::Server>(so);
    s->coord_->addRoutes(*s->http_, baseURL);
    if (auto st = s->http_->listen(l.http); !st) return std::unexpected(st.error());
    s->httpURL_ = urlOf("http", *s->http_);
  }
  if (!l.https.empty()) {
    // The copy keeps maxBodyBytes and log the same as on the plain listener.
    http::ServerOptions tso = so;
    // If either path is given, both files are read, so an empty other path fails in readFile.
    if (!l.certFile.empty() || !l.keyFile.empty()) {
      auto cert = readFile(l.certFile);
      if (!cert) return std::unexpected(cert.error());
      auto key = readFile(l.keyFile);
      if (!key) return std::unexpected(key.error());
      tso.certPem = std::move(*cert);
      tso.keyPem = std::move(*key);
    } else {
      auto ss = tlspin::makeSelfSigned({"127.0.0.1", "localhost", "::1"});
      if (!ss) return base::wrapErr("certificate", ss.error());
      tso.certPem = ss->certPem;
      tso.keyPem = ss->keyPem;
    }
    // Pins are taken from whichever certificate is served, given or self-signed.
    auto pins = tlspin::pinsOfPEM(tso.certPem);
    if (!pins) return base::wrapErr("certificate", pins.error());
    s->pins_ = *pins;
    s->https_ = std::make_unique<http::Server>(tso);
    s->coord_->addRoutes(*s->https_, baseURL);
    if (auto st = s->https_->listen(l.https); !st) return std::unexpected(st.error());
    s->httpsURL_ = urlOf("https", *s->https_);
  }
  if (!l.control.empty()) {
    // The host is everything before the last colon, so "[::1]:0" gives "[::1]", then "::1". With
    // no colon, rfind gives npos and the whole text is kept.
    std::string host = l.control.substr(0, l.control.rfind(':'));
    if (base::startsWith(host, "[") && base::endsWith(host, "]")) host = host.substr(1, host.size() - 2);
    auto ip = proto::parseIPAddr(host);
    if (!ip || !ip->unmap().isLoopback()) {
      return base::failf("control {}: the control interface listens on a loopback address only", base::quote(l.control));
    }
    s->controlToken_ = l.controlToken;
    if (s->controlToken_.empty()) {
      // 24 random bytes become 48 lower-case hex characters.
      s->controlToken_ = randomHex(24);
      s->tokenGenerated_ = true;
    }
    s->control_ = std::make_unique<http::Server>(so);
    s->coord_->addControlRoutes(*s->control_, s->controlToken_);
    if (auto st = s->control_->listen(l.control); !st) return std::unexpected(st.error());
    s->controlURL_ = urlOf("http", *s->control_);
  }
  return s;
}

Server::~Server() { stop(); }

// Coord is closed before the listeners are stopped, and the listeners stop in the reverse order of
// their creation.
void Server::stop() {
  if (coord_) coord_->close();
  if (control_) control_->stop();
  if (https_) https_->stop();
  if (http_) http_->stop();
}

}  // namespace merivane::coord
