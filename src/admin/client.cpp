/*
 * Keeps the administrator's session on disk as JSON and combines it with the --coord and --token
 * flags into the server URL and bearer token that every request uses. loadCreds and saveCreds read
 * and write the session file, and resolveSession fills in empty flags from it. Api::call builds a
 * JSON request against the resolved URL and passes it to send. send adds the token and turns a 401
 * answer or any other failing status into an error, the latter through statusError.
 */
#include "admin/client.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "platform/private_file.h"

namespace merivane::admin {
namespace {

// Only this many leading bytes of an error answer are parsed or quoted, so a large page cannot
// become a huge message.
constexpr size_t kErrorBody = 4096;

struct ErrorMember {
  std::string error;
  static constexpr auto fields() { return std::make_tuple(base::rec::field("error", &ErrorMember::error)); }
};

}  // namespace

std::string adminCredsPath(std::string_view stateDir) {
  return (std::filesystem::path(stateDir) / std::string(kCredsFile)).string();
}

std::optional<adminCreds> loadCreds(const std::string& path) {
  auto body = base::readFile(path);
  if (!body) return std::nullopt;
  auto c = base::rec::fromJSON<adminCreds>(*body);
  if (!c) return std::nullopt;
  return *c;
}

base::Status saveCreds(const std::string& path, const adminCreds& c) {
  if (auto st = platform::writePrivateFile(path, base::rec::toJSON(c) + "\n"); !st) {
    return base::wrapErr("save the session", st.error());
  }
  return {};
}

std::string trimSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

base::Result<Session> resolveSession(std::string_view coordFlag, std::string_view tokenFlag,
                                     const std::string& credsPath) {
  Session s{std::string(coordFlag), std::string(tokenFlag), ""};
  if (s.coord.empty() || s.token.empty()) {
    if (auto c = loadCreds(credsPath)) {
      if (s.coord.empty()) s.coord = c->coord;
      if (s.token.empty() && trimSlash(c->coord) == trimSlash(s.coord)) {
        s.token = c->token;
        s.user = c->user;
      }
    }
  }
  if (s.coord.empty() || s.token.empty()) {
    return base::fail(
        "sign in first: merivane admin login --coord URL (server administrators), or --org NAME for "
        "organization admins");
  }
  // Trimmed so that request paths, which begin with "/", join onto the URL in call without a
  // double slash.
  s.coord = trimSlash(s.coord);
  return s;
}

base::Error statusError(int status, std::string_view body, std::string_view coord) {
  std::string_view head = body.substr(0, std::min(body.size(), kErrorBody));
  std::string msg;
  // A body that is not such a record, or has an empty "error", falls through to the later tests.
  // The web-page test looks only at the first non-space character of the head.
  if (auto e = base::rec::fromJSON<ErrorMember>(head); e && !e->error.empty()) {
    msg = e->error;
  } else if (base::trimSpace(head).starts_with("<")) {
    msg = fmt::format("the server answered with a web page (is {} the coordination server?)", coord);
  } else {
    msg = std::string(base::trimSpace(head));
  }
  return base::Error(fmt::format("HTTP {}: {}", status, msg)).withHttpStatus(status);
}

http::ClientOptions clientOptions(std::chrono::nanoseconds timeout, size_t maxAnswer) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.maxBodyBytes = maxAnswer;
  return o;
}

Api::Api(Session s, base::Context ctx, size_t maxAnswer, std::chrono::nanoseconds timeout)
    : s_(std::move(s)), ctx_(std::move(ctx)), max_(maxAnswer),
      client_(clientOptions(timeout, maxAnswer)) {}

base::Result<std::string> Api::call(std::string_view method, std::string_view path,
                                    const std::optional<std::string>& body) {
  http::Request req;
  req.method = std::string(method);
  req.url = s_.coord + std::string(path);
  req.header.set("Content-Type", "application/json");
  if (body) req.body = *body;
  return send(std::move(req), client_);
}

base::Result<std::string> Api::send(http::Request req, http::Client& client) {
  // The token is set here rather than in call, so a prepared request sent through another client
  // also carries it.
  req.header.set("Authorization", "Bearer " + s_.token);
  auto r = client.send(req, ctx_);
  if (!r) return std::unexpected(r.error());
  if (r->status == 401) {
    return base::fail(
        base::Error(fmt::format("not signed in, or the session expired: run merivane admin login --coord {}", s_.coord))
            .withHttpStatus(401));
  }
  // Every status from 300 up, redirects included, becomes an error built from the answer's body.
  if (r->status >= 300) return base::fail(statusError(r->status, r->body, s_.coord));
  return std::move(r->body);
}

}  // namespace merivane::admin
