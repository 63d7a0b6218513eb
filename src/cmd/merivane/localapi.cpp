/*
 * Helpers shared by the commands that talk to the running agent: one HTTP request to its local
 * API, uniform flag handling, local time conversion and flushed writes to standard output and
 * error.
 */
#include "cmd/merivane/localapi.h"

#include <cstdio>

#include "base/log.h"
#include "http/client.h"

namespace merivane::cmd {

base::Result<APIAnswer> apiRequest(std::string_view api, std::string_view method, std::string_view path,
                                   bool acting, const std::optional<std::string>& body,
                                   std::chrono::nanoseconds timeout, bool jsonType) {
  http::ClientOptions o;
  o.timeout = timeout;
  http::Client c(o);
  http::Request req;
  req.method = std::string(method);
  req.url = "http://" + std::string(api) + std::string(path);
  if (acting) req.header.set("X-Merivane", "1");
  if (body || jsonType) req.header.set("Content-Type", "application/json");
  if (body) req.body = *body;
  // Every call builds its own client. The status is returned as-is; only transport failures become
  // errors.
  auto resp = c.send(req, base::Context::background());
  if (!resp) return std::unexpected(resp.error());
  return APIAnswer{resp->status, std::move(resp->body)};
}

std::optional<int> parseCommandFlags(base::FlagSet& fs, std::span<const std::string> args) {
  std::string text;
  switch (fs.parse(args, text)) {
    case base::FlagSet::Outcome::kOk:
      return std::nullopt;
    case base::FlagSet::Outcome::kHelp:
      errOut(text);
      return 0;
    case base::FlagSet::Outcome::kError:
      errOut(text);
      return 2;
  }
  // Reached only for a value outside the three outcomes, which is treated as a flag error.
  return 2;
}

std::tm localTime(const base::Time& t) {
  // The reentrant localtime_s and localtime_r fill the caller's tm rather than a shared buffer.
  std::time_t secs = static_cast<std::time_t>(t.unix);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  return tm;
}

void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void errOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int failure(std::string_view message) {
  // Standard output is flushed first so text already printed appears before the logged message.
  std::fflush(stdout);
  base::logLine(message);
  return 1;
}

}  // namespace merivane::cmd
