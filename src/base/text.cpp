/*
 * Holds text helpers: quoting strings with escapes for display, formatting and parsing durations
 * with unit suffixes, short float formatting, counting and padding by code point, byte-size
 * labels, base64 and hex codecs, and ASCII-only trim, lower-case, comparison without case, and
 * split. decodeRune is the shared UTF-8 step for quote, runeCount and through it padRight; it
 * turns each bad byte into one unit of length 1 so scanning always moves forward. fmtFrac serves
 * formatDuration by peeling off the fraction digits and returning the whole part.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace merivane::base {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and length 1 for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // ASCII bytes are their own code point.
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t cp;
  int32_t min;
  // The lead byte's high bits give the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives
  // 4. Continuation bytes and 0xF8 and above fall to the invalid case.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off at the end is reported as one bad byte, so the caller goes on at the next
  // byte.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; k++) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms; for example, C0 80 builds 0, which is below 0x80. UTF-16
  // surrogates and values past 0x10FFFF are rejected too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Reports false for controls, C1 controls, separators other than ' ', format characters, private
// use and non-characters. Any other code point, including unassigned ones, counts as printable.
bool isPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;                       // soft hyphen
  // Space separators other than ' ' are not printable either.
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F ||
      r == 0x3000) {
    return false;
  }
  if (r >= 0x200B && r <= 0x200F) return false;      // zero-width and marks
  if (r >= 0x2028 && r <= 0x202E) return false;      // separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;      // private use
  if (r >= 0xF0000) return false;                    // supplementary private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;    // tags
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E ||
      r == 0x110BD || (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A)) {
    return false;                                    // other format characters
  }
  // Matches any code point whose low 16 bits are FFFE or FFFF, in every plane, for example
  // 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;          // non-characters
  return true;
}

// Writes the fraction v/10^prec with trailing zeros dropped; returns v/10^prec.
uint64_t fmtFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  if (print) out += "." + digits;
  return v;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // A bad byte is shown as its own value, so 0xff becomes \xff and is not replaced.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating ns+1 and then adding 1 in unsigned avoids overflow: INT64_MIN gives 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string tail;
  // Below one second, the largest unit not above the value is used, with a fraction; for example,
  // 1500000 ns gives "1.5ms".
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0; unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3; unit = "µs";
    } else {
      prec = 6; unit = "ms";
    }
    std::string frac;
    u = fmtFrac(frac, u, prec);
    tail = std::to_string(u) + frac + unit;
  } else {
    // Example: 3723.5 s gives "3.5s", then 62 minutes gives "2m3.5s", then "1h2m3.5s". With hours
    // present, zero parts stay, so 3600 s gives "1h0m0s".
    std::string frac;
    u = fmtFrac(frac, u, 9);
    tail = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      tail = std::to_string(u % 60) + "m" + tail;
      u /= 60;
      if (u > 0) tail = std::to_string(u) + "h" + tail;
    }
  }
  return neg ? "-" + tail : tail;
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  // Integer arithmetic as Go's time.ParseDuration does it, so that "0.1s"
  // is exactly 100ms and the full int64 range is reachable.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0", with or without a sign, may lack a unit; any other number with no unit fails
  // the unit lookup.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    // Whole part.
    size_t i = 0;
    uint64_t whole = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // The check comes before the multiply, so whole*10 cannot wrap.
      if (whole > kMaxMagnitude / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return std::nullopt;
    }
    bool pre = i > 0;
    // Fraction: digits past what fits are dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    // Fraction digits past the limit are ignored but still count as digits. scale is 10 to the
    // power of the digits kept.
    if (i < s.size() && s[i] == '.') {
      i++;
      bool overflow = false;
      for (; i < s.size() && isDigit(s[i]); i++) {
        post = true;
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMaxMagnitude - 1) {
          overflow = true;
          continue;
        }
        frac = y;
        scale *= 10;
      }
    }
    // Rejects a segment with no digits on either side of the dot, such as ".s".
    if (!pre && !post) return std::nullopt;
    size_t j = i;
    while (j < s.size() && !isDigit(s[j]) && s[j] != '.') j++;
    std::string_view unit = s.substr(i, j - i);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000;
    else if (unit == "m") mult = 60000000000ULL;
    else if (unit == "h") mult = 3600000000000ULL;
    else return std::nullopt;
    if (whole > kMaxMagnitude / mult) return std::nullopt;
    uint64_t v = whole * mult;
    if (frac > 0) {
      // Example: "0.1s" gives frac=1, scale=10 and mult=1e9, so 1*(1e9/10) = 100000000 ns exactly.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kMaxMagnitude) return std::nullopt;
    }
    // Segments add up: "1h30m" is 3600e9 + 1800e9 ns.
    total += v;
    if (total > kMaxMagnitude) return std::nullopt;
    s.remove_prefix(j);
  }
  // A negative total may reach 2^63, so "-9223372036854775808ns" parses to INT64_MIN.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest round-trip digits in exponent form ("1.234567e+06") give
  // the decimal exponent that picks the form, as %g does with precision 6.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // Example: 1234567 gives "1.234567e+06" with exponent 6, so the exponent form is kept. 0.25
  // gives exponent -1, and zero gives "0"; both fall through to shortest fixed form.
  if (v != 0 && (exp < -4 || exp >= 6)) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

// Each bad byte counts as one code point, since decodeRune reports length 1 for it.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += decodeRune(s, i).second;
    n++;
  }
  return n;
}

// Pads by code points rather than bytes and never cuts: "café" is 5 bytes but 4 code points, so
// width 6 adds 2 spaces.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Units step by 1024; 1536 gives "1.5 KB". A negative n takes the first branch, so -5 gives "-5
// B".
std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  auto f = static_cast<double>(n);
  if (n < 1048576) return fmt::format("{:.1f} KB", f / 1024);
  if (n < 1073741824) return fmt::format("{:.1f} MB", f / 1048576);
  return fmt::format("{:.1f} GB", f / 1073741824);
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Returns -1 for '=' and any other character outside the alphabet; the decoder handles '=' before
// calling this.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Each 3 bytes form a 24-bit value split into four 6-bit indices. One leftover byte gives 2
// characters and "==", and two give 3 characters and "=". The output is always (n+2)/3*4 long.
std::string base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = data[i] << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Padding is required, so the length must be a multiple of 4; "3q2+7w=" has 7 characters and
// fails.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      if (c == '=') {
        // '=' is allowed only in the last group and only at positions 2 or 3, so "A===" fails.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        v[k] = 0;
        pad++;
      } else {
        // A data character after '=' fails, as in "AB=C".
        if (pad) return std::nullopt;
        v[k] = b64Value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(w >> 16));
    // Two pads leave one byte, and one pad leaves two.
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
  }
  return out;
}

// Writes lowercase digits, two per byte, with the high nibble first.
std::string hexEncode(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Accepts both cases; odd length or any non-hex character returns nullopt.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = val(s[2 * i]);
    int lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Trims ASCII whitespace only. The result is a view into s, so it must not outlive the input.
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Only A–Z change; bytes 0x80 and above are left alone, so UTF-8 stays intact.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds ASCII letters only; strings of different byte length are never equal.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool endsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }

// Always returns at least one element: "" gives {""}, "a,,b" gives {"a","","b"}, and a trailing
// separator adds an empty last element.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace merivane::base
