// Requests of the commands at the device to the running agent's local API.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"
#include "base/time.h"

namespace merivane::cmd {

// The agent's local API address, unless the api flag says otherwise.
inline constexpr std::string_view kDefaultAPI = "127.0.0.1:41112";

struct APIAnswer {
  int status = 0;
  std::string body;
};

// One request to "http://" + api + path. With acting set, the request
// carries "X-Merivane: 1" (every route but "GET /status" wants it); a body,
// when given, goes as JSON ("Content-Type: application/json", which
// jsonType sends without a body too). timeout zero: none. Errors are
// transport failures only; every status is an answer.
base::Result<APIAnswer> apiRequest(std::string_view api, std::string_view method, std::string_view path,
                                   bool acting, const std::optional<std::string>& body = std::nullopt,
                                   std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero(),
                                   bool jsonType = false);

// Parses a command's flags like every command does: nullopt when parsed,
// else the exit code once the flag list (-h: 0) or the flag error (2) went
// to standard error.
std::optional<int> parseCommandFlags(base::FlagSet& fs, std::span<const std::string> args);

// t as a calendar time in the local zone.
std::tm localTime(const base::Time& t);

// Writes text to standard output / standard error.
void out(std::string_view text);
void errOut(std::string_view text);

// A failure of a command: the message through the standard logger, code 1.
int failure(std::string_view message);

}  // namespace merivane::cmd
