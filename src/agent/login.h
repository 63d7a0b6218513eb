// Sign-in through the browser: start a sign-in at the coordination server,
// show and open its page, and wait for the person to finish it. Shared by
// device enrollment, the renewal of a device's sign-in, and the
// administrator's and shared files' clients.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "proto/messages.h"

namespace merivane::agent {

// How long waitLogin pauses between polls.
struct LoginWaits {
  std::chrono::nanoseconds afterFailure = std::chrono::seconds(2);  // the poll request failed
  std::chrono::nanoseconds afterPending = std::chrono::seconds(1);  // not finished yet
};

// Starts a sign-in at coordURL with req, logs the link (and opens it when
// openBrowser is set), and waits for the result. Errors: "start sign-in: ..."
// when the start is refused, else those of waitLogin.
base::Result<proto::LoginPollResponse> Login(const base::Context& ctx, std::string_view coordURL,
                                             bool openBrowser, const base::Logf& logf,
                                             const proto::LoginStartRequest& req,
                                             const LoginWaits& waits = {});

// Polls the sign-in that start describes until it is done ("done": the
// answer), fails ("error": the server's text), the context ends (its error)
// or "expires_in" seconds pass ("sign-in timed out").
base::Result<proto::LoginPollResponse> waitLogin(const base::Context& ctx, std::string_view coordURL,
                                                 const proto::LoginStartResponse& start,
                                                 const LoginWaits& waits = {});

// The program and arguments that open url in the user's browser on this
// system; empty when there is none, or when url is not an http or https
// address (a page from the server must not start other handlers).
std::vector<std::string> browserCommand(std::string_view url);

// Opens url in the user's browser: starts browserCommand(url) without a
// shell and does not wait for it. Failures are ignored.
void OpenURL(std::string_view url);

// The local time as the expiry notice writes it: "Tue Mar 5 14:07".
std::string expiryDate(const base::Time& t);

// The sign-in expiry notice for a device whose map entry has access and
// keyExpiry, at time now; empty when there is nothing to say. hasUser: the
// device was signed in by a user (who can sign in again).
std::string expiryNoticeText(std::string_view access, const std::optional<base::Time>& keyExpiry,
                             bool hasUser, const base::Time& now);

}  // namespace merivane::agent
