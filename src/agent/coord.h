// The coordination client's building blocks: the typed error of an HTTP
// error answer and the plain JSON POST used by the sign-in endpoints. The
// agent's own request function (Agent::call) adds the device's token, the
// version headers and the choice of server on top of the same rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"

namespace merivane::agent {

// How much of an error answer's body is read for its message.
inline constexpr size_t kErrorBodyLimit = 4096;

// The HTTP header names the coordination server reads.
inline constexpr std::string_view kVersionHeader = "X-Merivane-Version";
inline constexpr std::string_view kPlatformHeader = "X-Merivane-Platform";

// An error answer of the coordination server: text "HTTP <code>: <msg>",
// with the status as its HTTP detail (httpStatus()) so that callers can test
// it (401: the machine token is no longer accepted).
base::Error httpError(int code, std::string_view msg);

// The "error" member of a JSON object, when the text is one and the member is
// a non-empty text.
std::optional<std::string> jsonErrorMember(std::string_view body);

// The message of an error answer: of the first kErrorBodyLimit bytes, the
// "error" member when they are a JSON object that has one, else the text
// trimmed of surrounding white space.
std::string errorAnswerMessage(std::string_view body);

// url without its trailing "/" characters.
std::string trimTrailingSlashes(std::string_view url);

// The name of this build's operating system as devices report it ("windows"
// in the Windows build): the first part of the platform string.
std::string deviceOS();

// POSTs body (JSON) to url with only "Content-Type: application/json",
// through a fresh client with a 60-second limit. Status below 300 gives the
// answer's body. Otherwise the error is exactly the answer's "error" member
// (of its first kErrorBodyLimit bytes) or "HTTP <code>"; either carries the
// status. Transport failures come back as they are.
base::Result<std::string> postJSONText(const base::Context& ctx, const std::string& url,
                                       const std::string& body);

// postJSONText with records: req is encoded, the answer decoded into ans.
template <class Req, class Ans>
base::Status postJSON(const base::Context& ctx, const std::string& url, const Req& req, Ans& ans) {
  auto body = postJSONText(ctx, url, base::rec::toJSON(req));
  if (!body) return std::unexpected(body.error());
  return base::rec::fromJSON(*body, ans);
}

}  // namespace merivane::agent
