/*
 * Backs the drive command: listDrives fetches the JSON share list from the local endpoint's
 * "/dav/" URL, driveRow and driveLetter format what the user sees and types, and mountDrive and
 * unmountDrive map or unmap a share by running "sc" and "net" through the given CommandRunner. The
 * share URL is always driveBaseURL(addr) followed by the share name, so listing and mapping
 * address a share the same way.
 */
#include "drives/drive.h"

#include <fmt/format.h>

#include "base/text.h"
#include "http/client.h"

namespace merivane::drives {

std::string driveBaseURL(std::string_view addr) { return fmt::format("http://{}/dav/", addr); }

base::Result<std::vector<driveShare>> listDrives(const std::string& addr, const base::Context& ctx) {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  // Listing bodies are capped at 16 << 20 = 16777216 bytes.
  o.maxBodyBytes = 16u << 20;
  http::Client c(o);
  auto r = c.get(driveBaseURL(addr), ctx);
  if (!r) {
    return base::failf("the Merivane agent isn't serving drives on {} (is `merivane up` running?): {}", addr,
                       r.error().message());
  }
  // A non-200 status and a body that is not a valid share list end in the same error, which
  // carries the HTTP status.
  auto list = r->status == 200 ? base::rec::fromJSON<std::vector<driveShare>>(r->body)
                               : base::Result<std::vector<driveShare>>(std::unexpected(base::Error("status")));
  if (!list) return base::fail(base::Error(fmt::format("listing shares: HTTP {}", r->status)).withHttpStatus(r->status));
  return *list;
}

std::string driveRow(const driveShare& s, std::string_view baseURL) {
  return fmt::format("{:<24} {:<6} {}{}", s.Name, s.Access, baseURL, s.Name);
}

std::string driveLetter(std::string_view arg) {
  if (arg.empty()) return "*";
  if (arg.ends_with(':')) arg.remove_suffix(1);
  std::string d;
  // Only ASCII a-z is uppercased and the length is not checked: "z:" becomes "Z:", "ab" becomes
  // "AB:".
  for (char c : arg) d += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return d + ":";
}

base::Status mountDrive(platform::CommandRunner& run, const std::string& addr, const std::string& share,
                        std::string_view drive, const std::function<void(std::string_view)>& out) {
  const std::string url = driveBaseURL(addr) + share;
  const std::string letter = driveLetter(drive);
  auto q = run.run(platform::Command{"sc", {"query", "WebClient"}});
  // When "sc query" itself fails, no start is attempted and mapping goes ahead; a start is tried
  // only when the output lacks "RUNNING".
  if (q.ok() && q.output.find("RUNNING") == std::string::npos) {
    out("Starting the Windows WebDAV client (WebClient service)...\n");
    auto s = run.run(platform::Command{"sc", {"start", "WebClient"}});
    // A failed start is only a notice, and output containing "1056" gives none; "net use" is run
    // either way.
    if (!s.ok() && s.output.find("1056") == std::string::npos) {
      out(fmt::format("Couldn't start it ({}). In an administrator terminal run: sc config WebClient start= auto "
                      "&& sc start WebClient\n",
                      base::trimSpace(s.output)));
    }
  }
  auto n = run.run(platform::Command{"net", {"use", letter, url, "/persistent:yes"}});
  // The output of "net use" is passed to out before any failure is returned.
  if (!n.output.empty()) out(n.output);
  if (!n.ok()) return base::fail(base::Error::wrap("net use failed", *n.err));
  return {};
}

void unmountDrive(platform::CommandRunner& run, const std::string& arg,
                  const std::function<void(std::string_view)>& out) {
  auto n = run.run(platform::Command{"net", {"use", arg, "/delete", "/y"}});
  if (!n.output.empty()) out(n.output);
}

}  // namespace merivane::drives
