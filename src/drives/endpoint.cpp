/*
 * Serves a loopback-only HTTP endpoint that relays WebDAV requests under "/dav/" to an upstream
 * picked per request by UpstreamSource. handle screens each request (loopback Host, no browser
 * origin, no ".." segment, a Destination kept on loopback under "/dav/"), then forward rebuilds it
 * against the upstream base: URL, Destination and If targets rewritten, the client's Authorization
 * replaced by the upstream token, hop-by-hop fields dropped, and bodies streamed both ways. Every
 * forward gets the endpoint's cancellable context, so stop also ends bodies still uploading.
 */
#include "drives/endpoint.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace merivane::drives {

namespace {

constexpr std::string_view kUnreachable = "can't reach the Merivane server: ";

// Fields that belong to one connection and are never passed on; the
// framing of the body is set anew by the side that sends it.
bool hopByHop(std::string_view name) {
  // Matched case-insensitively; Content-Length, Expect and Host are dropped too because the
  // outgoing request sets its own.
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                             "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade",
                             "Content-Length", "Expect", "Host"}) {
    if (base::equalFold(name, h)) return true;
  }
  return false;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // An escape needs two characters after "%", and both must be hex (the r.ptr check): "%2e"
    // becomes ".", while "%2g" or a trailing "%2" is copied literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      unsigned v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Exact spellings only; callers lowercase and strip the port first.
bool loopbackHost(std::string_view h) { return h == "127.0.0.1" || h == "localhost" || h == "::1"; }

// The upstream's base without trailing "/": "https://host:port/base".
struct Base {
  std::string origin;  // scheme://host[:port]
  std::string path;    // "" or "/base"
};

base::Result<Base> baseOf(const std::string& baseURL) {
  auto u = http::parseURL(baseURL);
  if (!u) return std::unexpected(u.error());
  Base b;
  b.origin = u->scheme + "://" + u->hostHeader();
  b.path = u->path;
  while (b.path.ends_with('/')) b.path.pop_back();
  return b;
}

// A "#" in a request's target is part of the name there; in a URL it would
// start a fragment that is never sent, and a request for "dir/#x" would
// reach the server as one for "dir/".
std::string escapeHash(std::string_view target) {
  std::string out;
  for (char c : target) {
    if (c == '#') {
      out += "%23";
    } else {
      out += c;
    }
  }
  return out;
}

http::Response plain(int status, std::string text) { return http::Response::text(status, std::move(text) + "\n"); }

}  // namespace

// Segments are percent-decoded once, so "%2e%2e" counts as "..".
bool hasDotDot(std::string_view path) {
  for (const auto& seg : base::split(path, '/')) {
    if (percentDecode(seg) == "..") return true;
  }
  return false;
}

// "[::1]:5005" gives "::1" (bracketed hosts are returned as written), "Localhost:5005" gives
// "localhost", and "::1" has more than one colon so it is kept whole.
std::string hostOnly(std::string_view h) {
  h = base::trimSpace(h);
  if (h.starts_with('[')) {
    size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  size_t colon = h.find(':');
  if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) h = h.substr(0, colon);
  return base::toLower(h);
}

http::Response forward(http::Client& client, const http::ServerRequest& r, const Upstream& up,
                       const base::Context& ctx, std::string_view unreachablePrefix) {
  auto b = baseOf(up.baseURL);
  if (!b) return plain(502, std::string(unreachablePrefix) + b.error().message());
  http::Request out;
  out.method = r.method;
  out.url = b->origin + b->path + escapeHash(r.target);
  for (const auto& [k, v] : r.header.fields()) {
    // The client's own Authorization is never passed on; one is set only when the upstream has a
    // token.
    if (hopByHop(k) || base::equalFold(k, "Authorization")) continue;
    out.header.add(k, v);
  }
  if (!up.token.empty()) out.header.set("Authorization", "Bearer " + up.token);
  // An absolute Destination keeps only its target under the upstream base, a path-only one is
  // prefixed with the base, and anything else stays as copied above.
  if (std::string dest = r.header.get("Destination"); !dest.empty()) {
    if (auto d = http::parseURL(dest)) {
      out.header.set("Destination", b->origin + b->path + d->target());
    } else if (dest.starts_with('/')) {
      out.header.set("Destination", b->origin + b->path + dest);
    }
  }
  // Tagged lists of an "If" header name resources by URL, which the server
  // compares with its own: those are rewritten like "Destination".
  if (std::string cond = r.header.get("If"); !cond.empty()) {
    std::string rewritten;
    size_t i = 0;
    // Text outside angle brackets is copied as is; each <...> whose content parseURL accepts
    // becomes base plus its target, other contents stay, and a "<" with no closing ">" ends the
    // rewrite with the rest copied unchanged.
    while (i < cond.size()) {
      size_t open = cond.find('<', i);
      size_t close = open == std::string::npos ? std::string::npos : cond.find('>', open);
      if (close == std::string::npos) {
        rewritten += cond.substr(i);
        break;
      }
      rewritten += cond.substr(i, open + 1 - i);
      std::string inner = cond.substr(open + 1, close - open - 1);
      if (auto u = http::parseURL(inner)) inner = b->origin + b->path + u->target();
      rewritten += inner + ">";
      i = close + 1;
    }
    out.header.set("If", rewritten);
  }
  std::string cl(base::trimSpace(r.header.get("Content-Length")));
  if (!cl.empty()) {
    int64_t n = 0;
    auto res = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // Non-numeric, trailing-character or negative lengths are refused with 400 before the upstream
    // is contacted.
    if (res.ec != std::errc() || res.ptr != cl.data() + cl.size() || n < 0) return plain(400, "bad Content-Length");
    out.contentLength = n;
    // With a length of 0 no reader is attached, so contentLength is reset to -1 below.
    if (n > 0) out.bodyReader = r.bodyReader;
  } else if (r.header.has("Transfer-Encoding")) {
    // A body framed by Transfer-Encoding is streamed with contentLength left as default.
    out.bodyReader = r.bodyReader;
  }
  if (out.bodyReader) {
    // A body still arriving when the endpoint stops ends the request.
    out.bodyReader = [in = out.bodyReader, ctx](std::span<uint8_t> buf) -> base::Result<size_t> {
      if (ctx.done()) return base::fail("the drive server is stopping");
      return in(buf);
    };
  } else {
    out.contentLength = -1;
  }

  auto resp = client.open(out, ctx);
  if (!resp) return plain(502, std::string(unreachablePrefix) + resp.error().message());
  http::Response ans;
  ans.status = resp->status;
  ans.reason = resp->reason;
  for (const auto& [k, v] : resp->header.fields()) {
    if (hopByHop(k)) continue;
    ans.header.add(k, v);
  }
  ans.bodyReader = std::move(resp->bodyReader);
  // The upstream's length is carried over so the server can frame the streamed response body.
  ans.contentLength = resp->contentLength;
  return ans;
}

Endpoint::Endpoint(UpstreamSource src, base::Logf log)
    : src_(std::move(src)), log_(std::move(log)), ctx_(base::Context::background().withCancel()) {
  http::ClientOptions co;
  co.timeout = std::chrono::nanoseconds(0);  // bodies may take as long as they take
  co.maxIdlePerHost = 16;
  client_ = std::make_unique<http::Client>(co);
  http::ServerOptions so;
  so.readTimeout = std::chrono::seconds(30);
  so.log = log_;
  srv_ = std::make_unique<http::Server>(so);
  // Every path goes to handle, which does its own routing.
  srv_->handleStreaming("", "/", [this](const http::ServerRequest& r) { return handle(r); });
}

Endpoint::~Endpoint() { stop(); }

base::Status Endpoint::listen(const std::string& addr) { return srv_->listen(addr); }

std::string Endpoint::addr() const { return srv_->addr(); }

// Cancelling first makes in-flight forwards fail before the server stops; the destructor calls
// this too, so it can run twice.
void Endpoint::stop() {
  ctx_.cancel();
  srv_->stop();
}

http::Response Endpoint::handle(const http::ServerRequest& r) {
  // An absent or empty Host becomes "" and is refused like any other non-loopback name.
  if (!loopbackHost(hostOnly(r.header.get("Host")))) return plain(403, "use http://127.0.0.1");
  if (r.header.has("Origin") || base::equalFold(base::trimSpace(r.header.get("Sec-Fetch-Site")), "cross-site")) {
    return plain(403, "not for web pages");
  }
  if (r.path.starts_with("/dav/")) {
    if (hasDotDot(r.path)) return plain(400, "bad path");
    if (std::string dest = r.header.get("Destination"); !dest.empty()) {
      // A Destination that does not parse as a URL passes here; forward rewrites it only when it
      // starts with "/".
      if (auto d = http::parseURL(dest)) {
        if (!loopbackHost(base::toLower(d->host))) return plain(403, "destination on another host");
        if (!d->path.starts_with("/dav/") || hasDotDot(d->path)) return plain(400, "bad destination");
      }
    }
    return forward(*client_, r, src_(), ctx_, kUnreachable);
  }
  if (r.path == "/") {
    // plain gives the 302 its text body, which is replaced by the HTML link.
    http::Response red = plain(302, "");
    red.body = "<a href=\"/dav/\">Found</a>.\n\n";
    red.header.set("Location", "/dav/");
    red.header.set("Content-Type", "text/html; charset=utf-8");
    return red;
  }
  return plain(404, "404 page not found");
}

// Blocks until ctx ends; a listen failure is only logged, so the caller continues without drives.
void serveDrives(const base::Context& ctx, const std::string& addr, UpstreamSource src, const base::Logf& log) {
  Endpoint ep(std::move(src), log);
  if (auto st = ep.listen(addr); !st) {
    log("drives: {} (shared folders won't be available as drives)", st.error().message());
    return;
  }
  log("drives: shared folders at http://{}/dav/<share>", ep.addr());
  ctx.wait();
  ep.stop();
}

}  // namespace merivane::drives
