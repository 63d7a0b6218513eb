// Helpers shared by the coordination server's handlers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "http/http.h"
#include "http/server.h"

namespace merivane::coord {

// An error carrying the HTTP status to answer with.
base::Error httpErr(int status, std::string msg);
// The answer for an error: its HTTP status (400 when it has none) and
// {"error": message}.
http::Response errorResponse(const base::Error& e);

// The SHA-256 (hex) of the request's bearer token; empty without one.
std::string bearerHash(const http::ServerRequest& r);

// Decodes a JSON request body into T; 400 errors for an empty body or bad
// JSON.
template <class T>
base::Result<T> decodeBody(const http::ServerRequest& r) {
  if (r.body.empty()) return base::fail(httpErr(400, "empty request body; want JSON"));
  auto v = base::rec::fromJSON<T>(r.body);
  if (!v) return base::fail(httpErr(400, "bad request: " + v.error().message()));
  return v;
}

// Joins two streams until one side ends, then closes both.
void splice(std::shared_ptr<http::Stream> a, std::shared_ptr<http::Stream> b);

// "%XX" escapes decoded; nullopt for a malformed one.
std::optional<std::string> percentDecode(std::string_view s);
// The non-empty parts of a path between "/".
std::vector<std::string> pathSegments(std::string_view path);
// Whether two relay addresses name the same relay (same text, or the same
// IP address and port).
bool sameRelay(std::string_view a, std::string_view b);
// The "id" member of a task record, or empty.
std::string taskID(const base::rec::Raw& task);

}  // namespace merivane::coord
