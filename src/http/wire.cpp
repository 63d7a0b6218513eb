/*
 * Validates header fields before they are written: checkHeader walks each name/value pair in
 * header order, requires each name to be a non-empty token and each value to hold no control
 * bytes, and reports the first bad field.
 */
#include "http/wire.h"

#include "base/text.h"

namespace merivane::http::detail {

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool validFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    // Tab is the only control byte allowed in a value; DEL (0x7f) is rejected like the rest.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

base::Status checkHeader(const Header& h) {
  for (const auto& [k, v] : h.fields()) {
    if (!validToken(k)) return base::failf("net/http: invalid header field name {}", base::quote(k));
    if (!validFieldValue(v)) {
      return base::failf("net/http: invalid header field value for {}", base::quote(k));
    }
  }
  return {};
}

}  // namespace merivane::http::detail
