// Checks and serialization of HTTP/1.1 message heads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/conn.h"
#include "http/http.h"

namespace merivane::http::detail {

bool validToken(std::string_view s);
bool validFieldValue(std::string_view s);
// "net/http: invalid header field name/value for %q" for a bad field.
base::Status checkHeader(const Header& h);

// Header fields of a parsed message, in order.
template <class Fields>
Header headerOf(const Fields& fields) {
  Header h;
  for (const auto& f : fields) h.add(std::string(f.name_string()), std::string(f.value()));
  return h;
}

}  // namespace merivane::http::detail
