/*
 * Implements the package's shared message helpers: a header kept as an ordered list of name/value
 * pairs matched without regard to case, reason phrases for status codes, response constructors, a
 * full read over any Stream, and the URL and query-string handling. parseURL splits text into
 * scheme, host, port, path and query, and target and hostHeader rebuild the request target and the
 * Host value from those parts. queryEscape and queryUnescape undo each other's form-style
 * encoding, and queryValue uses the latter to find one named parameter.
 */
#include "http/http.h"

#include "base/inet.h"

#include "base/text.h"

namespace merivane::http {

using base::equalFold;

// The first matching field wins; an absent name and an empty value both give "", so callers that
// must tell them apart use has.
std::string Header::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool Header::has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Header::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

// Every field of that name, in any case, is removed first, so the new one goes to the end of the
// order and keeps the spelling given here.
void Header::set(std::string_view name, std::string value) {
  del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

// Existing fields stay, so repeated names all come back from values in the order they were added.
void Header::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

// Every field of the name is split at commas and each piece trimmed, so "Connection: keep-alive,
// Upgrade" matches the token "upgrade".
bool Header::hasToken(std::string_view name, std::string_view token) const {
  for (const auto& v : values(name)) {
    for (const auto& t : base::split(v, ',')) {
      if (equalFold(base::trimSpace(t), token)) return true;
    }
  }
  return false;
}

// Codes not listed give "", which statusLine turns into the bare number.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

// An explicit reason wins over the table; status 299 with no reason gives "299" with no trailing
// space.
std::string Response::statusLine() const {
  std::string_view r = reason.empty() ? statusText(status) : std::string_view(reason);
  return r.empty() ? std::to_string(status) : fmt::format("{} {}", status, r);
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.header.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// A 101 with no body or headers; the protocol and the callback carry what the server needs to hand
// over the connection.
Response Response::switchProtocols(std::string protocol,
                                   std::function<void(std::unique_ptr<Stream>)> fn) {
  Response r;
  r.status = 101;
  r.upgradeProtocol = std::move(protocol);
  r.onUpgrade = std::move(fn);
  return r;
}

// Loops until buf is full; the first failed read ends it with that read's error, leaving the
// partial bytes in buf.
base::Status Stream::readFull(std::span<uint8_t> buf, const base::Context& ctx) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got), ctx);
    if (!n) return std::unexpected(n.error());
    got += *n;
  }
  return {};
}

bool isEOF(const base::Error& e) { return e.is("eof"); }

std::string URL::target() const {
  std::string t = path.empty() ? "/" : path;
  if (!query.empty()) t += "?" + query;
  return t;
}

// A host containing ':' is IPv6 (parseURL strips its brackets), so the brackets go back on; the
// port is shown only when it differs from the scheme's default, e.g. https on 8443 gives
// "host:8443".
std::string URL::hostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  uint16_t def = tls() ? 443 : 80;
  if (port != def) h += ":" + std::to_string(port);
  return h;
}

// Control characters and spaces are rejected before any splitting; the fragment is dropped and
// user information is refused.
base::Result<URL> parseURL(std::string_view raw) {
  auto bad = [&](std::string_view why) {
    return base::failf("parse {}: {}", base::quote(raw), why);
  };
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return bad("net/url: invalid control character in URL");
    if (c == ' ') return bad("invalid space in URL");
  }
  size_t sep = raw.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing protocol scheme");
  URL u;
  u.scheme = base::toLower(raw.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") {
    return base::failf("unsupported protocol scheme {}", base::quote(u.scheme));
  }
  std::string_view rest = raw.substr(sep + 3);
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    return bad("user information in URLs is not supported");
  }
  std::string_view portText;
  // The bracketed text must parse as an IPv6 address, and anything after ']' must be ":port".
  if (base::startsWith(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("invalid port after host");
      portText = after.substr(1);
    }
    unsigned char buf[16];
    if (inet_pton(AF_INET6, u.host.c_str(), buf) != 1) {
      return bad(fmt::format("invalid IPv6 address {}", base::quote(u.host)));
    }
  } else {
    // Only one colon is allowed without brackets, so "::1" fails instead of being read as host and
    // port.
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      if (authority.find(':') != colon) return bad("IPv6 addresses need brackets");
      portText = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    u.host = std::string(authority);
  }
  if (u.host.empty()) return bad("missing host");
  u.port = u.tls() ? 443 : 80;
  if (!portText.empty()) {
    unsigned v = 0;
    // The check on v runs before each digit is added, so the value stops growing once past 65535
    // and cannot overflow; "70000" gets through the loop (v is 7000 before the last digit) and is
    // rejected below. An empty port, as in "host:", keeps the default.
    for (char c : portText) {
      if (c < '0' || c > '9' || v > 65535) return bad(fmt::format("invalid port {}", base::quote(portText)));
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return bad(fmt::format("invalid port {}", base::quote(portText)));
    u.port = static_cast<uint16_t>(v);
  }
  // The query is stored without its '?' and still escaped; an empty path becomes "/".
  size_t q = tail.find('?');
  u.path = std::string(tail.substr(0, q));
  if (u.path.empty()) u.path = "/";
  if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1));
  return u;
}

}  // namespace merivane::http

namespace merivane::http {

// Unreserved characters pass through, a space becomes '+', and every other byte becomes uppercase
// %XX, so "a b&c" gives "a+b%26c".
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two characters must follow '%': "%4" fails, while "%41" (i 0, size 3) passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = val(s[i + 1]), lo = val(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The decoded byte may be any value, including zero, and the result is not checked as text.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Names are compared after decoding and with case kept; the first match wins; parts whose name
// fails to decode are skipped; a missing name, a bare "name" and a value that fails to decode all
// give "".
std::string queryValue(std::string_view query, std::string_view name) {
  for (const auto& part : base::split(query, '&')) {
    size_t eq = part.find('=');
    auto k = queryUnescape(std::string_view(part).substr(0, eq));
    if (!k || *k != name) continue;
    if (eq == std::string::npos) return "";
    auto v = queryUnescape(std::string_view(part).substr(eq + 1));
    return v ? *v : "";
  }
  return "";
}

}  // namespace merivane::http
