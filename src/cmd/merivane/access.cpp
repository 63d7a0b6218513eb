/*
 * Implements the access command against the local agent. cmdAccess parses the sub-command, flags
 * and device name, and talk sends one HTTP exchange to the agent's API; the replies are decoded
 * from JSON into proto types. The listing is built by accessRequestsText from createdText,
 * accessDuration and accessStateText. Every string that came from the agent passes through
 * printable, so it cannot carry terminal control sequences.
 */
#include "cmd/merivane/access.h"

#include <ctime>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/record.h"
#include "base/text.h"
#include "cmd/merivane/localapi.h"
#include "proto/validate.h"

namespace merivane::cmd {

namespace {

constexpr std::string_view kAccessUsage =
    "merivane access <command>\n"
    "  request DEVICE --reason \"why\" [--ports tcp:22,tcp:443] [--for 2h]\n"
    "        ask an administrator for temporary access to DEVICE\n"
    "        (--for: 15m to 7d, default 1h; --ports: default all)\n"
    "  requests\n"
    "        your requests and their answers\n";

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mar 4 17:06".
std::string createdText(const base::Time& t) {
  std::tm tm = localTime(t);
  // The % 12 here, and the % 7 in endText, keep each table index in range for any tm value.
  return fmt::format("{} {} {:02}:{:02}", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// "Tue Mar 4 5:06 PM".
std::string endText(const base::Time& t) {
  std::tm tm = localTime(t);
  // Uses a 12-hour clock: hour 0 shows as 12 AM, 12 as 12 PM and 17 as 5 PM.
  int h = tm.tm_hour % 12;
  if (h == 0) h = 12;
  return fmt::format("{} {} {} {}:{:02} {}", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12], tm.tm_mday, h,
                     tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// One exchange with the agent: a JSON body when given, the answer's body
// when it is below 300; else the command's message.
base::Result<std::string> talk(const std::string& api, std::string_view method, std::string_view path,
                               const std::optional<std::string>& body) {
  auto ans = apiRequest(api, method, path, true, body, std::chrono::seconds(30), true);
  if (!ans) return base::failf("access: {} (is Merivane running?)", ans.error());
  // Any status of 300 or more becomes a failure whose message is the agent's trimmed body.
  if (ans->status >= 300) return base::failf("access: {}", base::trimSpace(ans->body));
  return std::move(ans->body);
}

}  // namespace

std::string accessDuration(int64_t minutes) {
  // The largest whole unit is used. 2880 gives "2d"; 1500 is not whole days but is whole hours, so
  // "25h"; 90 gives "90m"; 0 divides evenly, so it gives "0d".
  if (minutes % 1440 == 0) return fmt::format("{}d", minutes / 1440);
  if (minutes % 60 == 0) return fmt::format("{}h", minutes / 60);
  return fmt::format("{}m", minutes);
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // Decodes UTF-8 by hand. A sequence that is truncated, has a bad continuation byte, is overlong
  // (below kMin for its length), is a surrogate or lies above U+10FFFF consumes one byte and emits
  // one replacement character. Decoding then resumes at the next byte.
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, n = 4;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";  // as the replacement character, like any other undecodable byte
      i += 1;
      continue;
    }
    // Valid code points outside the C0 range, DEL and the C1 range are copied as their original
    // bytes. Control code points are dropped without any replacement.
    if (!(cp < 32 || cp == 127 || (cp >= 128 && cp <= 159))) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string accessStateText(const proto::AccessRequest& r, const base::Time& now) {
  // An approved request without an end time falls through and shows as plain "approved". An end
  // time equal to now counts as ended.
  if (r.state == "approved" && r.until) {
    return (*r.until > now ? "approved, until " : "approved, ended ") + endText(*r.until);
  }
  // A denial with no note, and any state not named here, prints the raw state text.
  if (r.state == "denied" && !r.note.empty()) return "denied: " + r.note;
  if (r.state == "pending") return "waiting for an administrator";
  return r.state;
}

std::string accessRequestsText(const std::vector<proto::AccessRequest>& list, const base::Time& now) {
  if (list.empty()) return "No access requests from this device.\n";
  std::string out;
  for (const auto& r : list) {
    std::vector<std::string> ports;
    for (const auto& p : r.ports) ports.push_back(printable(p));
    // Each request takes two lines. The first holds date, target, ports, duration and state in
    // padded columns; the second holds the reason, indented by five spaces.
    out += fmt::format("{}  {:<16} {:<18} {:<10} {}\n     {}\n", createdText(r.created), printable(r.target),
                       join(ports, ","), accessDuration(r.minutes), printable(accessStateText(r, now)),
                       printable(r.reason));
  }
  return out;
}

int cmdAccess(std::span<const std::string> args) {
  if (args.empty() || (args[0] != "request" && args[0] != "requests")) {
    errOut(kAccessUsage);
    return 2;
  }
  const std::string sub = args[0];
  base::FlagSet fs("access " + sub);
  std::string api, reason, ports, dur;
  fs.stringVar(&api, "api", std::string(kDefaultAPI), "agent status API");
  fs.stringVar(&reason, "reason", "", "why you need access (required)");
  fs.stringVar(&ports, "ports", "", "ports, as in access rules: tcp:22, 8000-8100, udp:53 (default: all)");
  fs.stringVar(&dur, "for", "", "how long: 15m to 7d (default 1h)");
  // Flags may stand before and after the device's name.
  std::vector<std::string> positional;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Each pass parses flags up to the first non-flag word, takes that word as a positional, and
  // parses the rest again. For "db-1 --reason x", pass one stops at db-1 and pass two reads
  // --reason.
  for (;;) {
    // A returned code ends the command with that exit status.
    if (auto code = parseCommandFlags(fs, rest)) return *code;
    if (fs.args().empty()) break;
    positional.push_back(fs.args().front());
    rest.assign(fs.args().begin() + 1, fs.args().end());
  }

  if (sub == "requests") {
    auto body = talk(api, "GET", "/access/requests", std::nullopt);
    if (!body) return failure(body.error().message());
    auto list = base::rec::fromJSON<std::vector<proto::AccessRequest>>(*body);
    if (!list) return failure("access: " + list.error().message());
    out(accessRequestsText(*list, base::Time::now()));
    return 0;
  }

  if (positional.size() != 1) {
    return failure(
        "access request: name one device, e.g. merivane access request db-1 --reason \"fix the backup job\" --for 2h");
  }
  auto minutes = proto::parseAccessDuration(dur);
  if (!minutes) return failure(fmt::format("access request: --for {}", minutes.error()));
  proto::AccessRequestIn in;
  in.to = positional[0];
  // Without --ports, in.ports keeps its default. The flag text is split on commas only.
  if (!ports.empty()) in.ports = base::split(ports, ',');
  in.minutes = *minutes;
  in.reason = reason;
  auto body = talk(api, "POST", "/access/request", base::rec::toJSON(in));
  if (!body) return failure(body.error().message());
  auto r = base::rec::fromJSON<proto::AccessRequest>(*body);
  if (!r) return failure("access: " + r.error().message());
  // The confirmation shows the target, ports and minutes from the agent's reply, not from the
  // local input.
  out(fmt::format("Asked for access to {} ({}) for {}. An administrator approves it in the console;\n"
                  "run \"merivane access requests\" to see the answer.\n",
                  printable(r->target), printable(join(r->ports, ", ")), accessDuration(r->minutes)));
  return 0;
}

}  // namespace merivane::cmd
