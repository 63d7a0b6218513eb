/*
 * Builds request paths for the coordination API. Caller-supplied identifiers are percent-encoded
 * with escapePathSegment or escapeQueryValue before being appended to fixed prefixes.
 */
#include "proto/endpoints.h"

namespace merivane::proto {
namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Writes the byte as %XY in uppercase hex, high nibble first, so a space (0x20) becomes %20.
void percent(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  // A segment of only dots is escaped in full, so ".." gives %2E%2E, while "a.b" keeps its dot; an
  // empty input stays empty.
  bool onlyDots = !s.empty() && s.find_first_not_of('.') == s.npos;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((unreserved(c) || c == ':' || c == '@') && !(onlyDots && c == '.')) {
      out.push_back(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string escapeQueryValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Unlike in path segments, '@' is escaped here, as are '&' and '=', so a value cannot add
    // query parameters.
    if (unreserved(c) || c == ':') {
      out.push_back(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string netmapPath(uint64_t since) { return "/api/v1/netmap?since=" + std::to_string(since); }

std::string taskPath(std::string_view taskID) {
  return "/api/v1/tasks/" + escapePathSegment(taskID);
}

// Built on taskPath, so the ID is escaped exactly once.
std::string taskKeyPath(std::string_view taskID) { return taskPath(taskID) + "/key"; }

std::string taskManifestPath(std::string_view taskID) { return taskPath(taskID) + "/manifest"; }

std::string releaseBinaryPath(std::string_view releaseID) {
  return "/api/v1/updates/releases/" + escapePathSegment(releaseID) + "/binary";
}

std::string relayTunnelPath(std::string_view relayAddr) {
  return "/api/v1/relay-tunnel?relay=" + escapeQueryValue(relayAddr);
}

}  // namespace merivane::proto
