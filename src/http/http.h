// HTTP/1.1 messages shared by the client and the server helper, the raw
// two-way stream an upgraded connection becomes, and URL parsing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace merivane::http {

// Header fields in the order they were added; names compare without regard
// to letter case.
class Header {
 public:
  // The first value of name, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  // Whether a comma-separated field of that name carries token (any case).
  bool hasToken(std::string_view name, std::string_view token) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Stream;

// A body that travels piece by piece: each call fills the front of buf and
// gives the number of bytes, 0 at the end of the body.
using BodyReader = std::function<base::Result<size_t>(std::span<uint8_t> buf)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  // In place of body: the body is read from here as it is sent, with
  // contentLength as its length (-1: unknown, sent in chunks).
  BodyReader bodyReader;
  int64_t contentLength = -1;
};

struct Response {
  int status = 200;
  std::string reason;  // empty: the standard text of the status
  Header header;
  std::string body;
  // In place of body: a handler's answer read from here as it is sent, with
  // contentLength as its length (-1: unknown, sent in chunks); the answer of
  // Client::open, read from the connection.
  BodyReader bodyReader;
  int64_t contentLength = -1;

  // "200 OK".
  std::string statusLine() const;

  // Server side only: a handler that returns switchProtocols() makes the
  // server answer 101 and hand the connection to fn as a raw stream.
  std::string upgradeProtocol;
  std::function<void(std::unique_ptr<Stream>)> onUpgrade;

  static Response text(int status, std::string body);
  static Response switchProtocols(std::string protocol,
                                  std::function<void(std::unique_ptr<Stream>)> fn);
};

// The standard reason text of a status ("Not Found"), or empty.
std::string_view statusText(int status);

// A raw two-way byte stream: an upgraded connection. Reads and writes block
// and may run at the same time from two threads (one of each). A context that
// ends during a call closes the stream and the call fails with its error.
class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte, or an error; the end of the stream is the error
  // "EOF" (kind "eof").
  virtual base::Result<size_t> read(std::span<uint8_t> buf, const base::Context& ctx) = 0;
  // All of data, or an error.
  virtual base::Status write(std::span<const uint8_t> data, const base::Context& ctx) = 0;
  // Ends the stream; pending calls fail. Safe from any thread.
  virtual void close() = 0;

  base::Result<size_t> read(std::span<uint8_t> buf) { return read(buf, base::Context::background()); }
  base::Status write(std::string_view data, const base::Context& ctx) {
    return write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), ctx);
  }
  base::Status write(std::string_view data) { return write(data, base::Context::background()); }
  // Reads exactly buf.size() bytes.
  base::Status readFull(std::span<uint8_t> buf, const base::Context& ctx);
};

bool isEOF(const base::Error& e);

struct URL {
  std::string scheme;  // "http" or "https"
  std::string host;    // name or address, IPv6 without brackets
  uint16_t port = 0;   // the scheme's port when the URL names none
  std::string path;    // "/" when empty
  std::string query;   // without "?"

  // path + "?" + query.
  std::string target() const;
  // host[:port] as the Host header carries it (port only when not the
  // scheme's default; IPv6 in brackets).
  std::string hostHeader() const;
  bool tls() const { return scheme == "https"; }
};

// Query texts as forms write them: unreserved characters stay, a space
// becomes "+", anything else "%XX".
std::string queryEscape(std::string_view s);
// The reverse; nullopt on a malformed "%" escape.
std::optional<std::string> queryUnescape(std::string_view s);
// The value of name in a query text ("a=1&b=2"), unescaped; empty when
// absent or malformed.
std::string queryValue(std::string_view query, std::string_view name);

// Parses an absolute http:// or https:// URL. Errors read like
// `parse "URL": ...`.
base::Result<URL> parseURL(std::string_view url);

}  // namespace merivane::http
