// The administrator's session and the API call helper: the session file
// "admin.json", how --coord and --token are completed from it, and one
// authenticated JSON request to the coordination server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "http/client.h"

namespace merivane::admin {

inline constexpr std::string_view kCredsFile = "admin.json";

struct adminCreds {
  std::string coord;
  std::string token;
  std::string user;

  static constexpr std::string_view kName = "adminCreds";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("coord", &adminCreds::coord), field("token", &adminCreds::token),
                           field("user", &adminCreds::user));
  }
};

// The session file in the state folder.
std::string adminCredsPath(std::string_view stateDir);
// The saved session; nullopt when the file is missing, unreadable or broken.
std::optional<adminCreds> loadCreds(const std::string& path);
// Writes the session for the owner alone (folder 0700, file 0600).
base::Status saveCreds(const std::string& path, const adminCreds& c);

// url without its trailing "/" characters.
std::string trimSlash(std::string_view url);

struct Session {
  std::string coord;  // without trailing "/"
  std::string token;
  std::string user;   // the saved user, when the token came from the file
};

// The URL and token in use: the flags (with their environment defaults),
// completed from the session file. The file's token is taken only for the
// server it belongs to.
base::Result<Session> resolveSession(std::string_view coordFlag, std::string_view tokenFlag,
                                     const std::string& credsPath);

// "HTTP %d: %s": the answer's "error" member, or its trimmed text (of the
// first 4096 bytes); a web page is named as such.
base::Error statusError(int status, std::string_view body, std::string_view coord);

// A client's options: the overall time limit of a request (zero: none) and
// the largest answer taken.
http::ClientOptions clientOptions(std::chrono::nanoseconds timeout, size_t maxAnswer);

// The authenticated client of the administrator's API.
class Api {
 public:
  // Answers larger than maxAnswer bytes fail.
  Api(Session s, base::Context ctx, size_t maxAnswer, std::chrono::nanoseconds timeout = std::chrono::seconds(120));

  // One request to the URL followed by path, with the bearer token and the
  // JSON content type; body, when given, is the JSON text. The answer's
  // body; a transport failure as it comes, 401 pointing back to login, any
  // other status of 300 or more as statusError.
  base::Result<std::string> call(std::string_view method, std::string_view path,
                                 const std::optional<std::string>& body);

  // The same for a prepared request (its URL is taken as it is).
  base::Result<std::string> send(http::Request req, http::Client& client);

  const Session& session() const { return s_; }
  const base::Context& context() const { return ctx_; }
  size_t maxAnswer() const { return max_; }

 private:
  Session s_;
  base::Context ctx_;
  size_t max_;
  http::Client client_;
};

}  // namespace merivane::admin
