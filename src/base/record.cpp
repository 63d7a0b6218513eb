/*
 * Writes JSON text in the forms records use: strings are escaped and checked as UTF-8, whole
 * doubles print as integers, and any parsed value is written again in these same forms. For
 * decoding it turns a failure's key path into a message and parses with a nesting limit of 64.
 * indentJSON re-lays JSON text by scanning characters; it does not parse or check it.
 */
#include "base/record.h"

#include <fmt/format.h>

namespace merivane::base::rec {
namespace detail {

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    // A run of printable ASCII with no quote or backslash is copied with a single append.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      size_t j = i + 1;
      while (j < s.size()) {
        auto d = static_cast<uint8_t>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
        j++;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      i++;
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, replace invalid bytes.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n != 0 && i + n <= s.size();
    uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < n; k++) {
      auto d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (ok) {
      // Rejects overlong forms, values past U+10FFFF and surrogates: C0 80 decodes to 0, below the
      // two-byte minimum 0x80, and is replaced.
      uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      i++;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // U+2028 and U+2029 are line ends in JavaScript, so they are always escaped.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

void writeDouble(std::string& out, double d) {
  // The range first: converting a double outside int64's range is undefined.
  if (d > -1e15 && d < 1e15 && d == static_cast<double>(static_cast<int64_t>(d))) {
    out.append(std::to_string(static_cast<int64_t>(d)));
  } else {
    out.append(fmt::format("{}", d));
  }
}

void writeValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out.append("null"); return;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case boost::json::kind::int64: out.append(std::to_string(v.get_int64())); return;
    case boost::json::kind::uint64: out.append(std::to_string(v.get_uint64())); return;
    case boost::json::kind::double_: writeDouble(out, v.get_double()); return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      writeString(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, x);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        // Object keys get the same escaping and UTF-8 checks as string values.
        writeString(out, std::string_view(kv.key().data(), kv.key().size()));
        out.push_back(':');
        writeValue(out, kv.value());
      }
      out.push_back('}');
      return;
    }
  }
}

std::string kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "true/false";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

std::string DecodeError::text(std::string_view record) const {
  std::string p;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    // The path is stored innermost first, so it is walked backwards, and index parts are joined
    // without a dot: {"name", "[0]", "peers"} gives "peers[0].name".
    if (!p.empty() && (*it)[0] != '[') p.push_back('.');
    p += *it;
  }
  if (p.empty()) return fmt::format("decode {}: {}", record, msg);
  return fmt::format("decode {}: {}: {}", record, p, msg);
}

boost::json::value parseForDecode(std::string_view text, boost::json::storage_ptr sp,
                                  std::string& err) {
  boost::system::error_code ec;
  boost::json::parse_options opt;
  opt.max_depth = 64;
  boost::json::value jv = boost::json::parse(text, ec, std::move(sp), opt);
  // The parsed value is not usable when err is set; callers check err first.
  if (ec) err = ec.message();
  return jv;
}

}  // namespace detail

std::string indentJSON(std::string_view json, std::string_view indent) {
  std::string out;
  out.reserve(json.size() * 2);
  int depth = 0;
  bool inStr = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    for (int i = 0; i < d; i++) out.append(indent);
  };
  for (size_t i = 0; i < json.size(); i++) {
    char c = json[i];
    if (inStr) {
      out.push_back(c);
      // The byte after a backslash is copied as it is, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < json.size()) {
        out.push_back(json[++i]);
      } else if (c == '"') {
        inStr = false;
      }
      continue;
    }
    switch (c) {
      // Whitespace outside strings is dropped; newlines and indents are added back from the depth.
      case ' ': case '\n': case '\r': case '\t':
        break;
      case '"':
        inStr = true;
        out.push_back(c);
        break;
      case '{': case '[': {
        size_t j = i + 1;
        while (j < json.size() && (json[j] == ' ' || json[j] == '\n' || json[j] == '\r' || json[j] == '\t')) j++;
        char close = c == '{' ? '}' : ']';
        // An empty object or array stays on one line: "[ ]" becomes "[]" and the depth does not
        // change.
        if (j < json.size() && json[j] == close) {
          out.push_back(c);
          out.push_back(close);
          i = j;
        } else {
          out.push_back(c);
          depth++;
          newline(depth);
        }
        break;
      }
      case '}': case ']':
        depth--;
        newline(depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(depth);
        break;
      case ':':
        // Every key is followed by a colon and one space.
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace merivane::base::rec
