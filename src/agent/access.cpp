// Access requests on the local API: relayed to the coordination server with
// this device's token, so that a request is made in the name of this device
// (and its user).
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/statusapi.h"
#include "base/text.h"
#include "proto/access.h"
#include "proto/endpoints.h"

namespace merivane::agent {

namespace {

// The largest access request body the API takes.
constexpr size_t kAccessBodyLimit = 16384;

// A relay failure: the server's own status and message when it answered
// with one, else 502 and the error's text.
http::Response relayError(const base::Error& e) {
  if (auto code = e.httpStatus(); code && *code >= 300) {
    std::string msg = e.message();
    std::string prefix = fmt::format("HTTP {}: ", *code);
    if (base::startsWith(msg, prefix)) msg.erase(0, prefix.size());
    return textAnswer(*code, msg);
  }
  return textAnswer(502, e.message());
}

}  // namespace

void Agent::addAccessRoutes(statusServer& s, const base::Context& run) {
  s.handle("POST", "/access/request", true, [this, run](const http::ServerRequest& r) {
    if (r.body.size() > kAccessBodyLimit) return textAnswer(400, "bad request");
    proto::AccessRequestIn in;
    if (!base::rec::fromJSON(r.body, in)) return textAnswer(400, "bad request");
    proto::AccessRequest out;
    if (auto st = call(run, "POST", proto::kAccessRequestsPath, store_.token(), in, &out); !st) {
      return relayError(st.error());
    }
    return jsonAnswer(201, base::rec::toJSON(out));
  });
  s.handle("GET", "/access/requests", true, [this, run](const http::ServerRequest&) {
    std::vector<proto::AccessRequest> list;
    if (auto st = call(run, "GET", proto::kAccessRequestsPath, store_.token(), nullptr, &list); !st) {
      return relayError(st.error());
    }
    return jsonAnswer(200, base::rec::toJSON(list));
  });
}

}  // namespace merivane::agent
