// Text renderings that messages share: quoted strings as Go's %q writes
// them, durations as Go prints them (2h5m0s, 1.5s, 500ms), byte sizes,
// Base64 and hexadecimal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace merivane::base {

// A double-quoted, escaped rendering of s (printable UTF-8 kept as is).
std::string quote(std::string_view s);

// "2h5m0s", "1.5s", "500ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// Parses a duration text of numbers with units ("1h30m", "1.5s", "-2m");
// units ns, us, µs, ms, s, m, h. nullopt when the text is not one.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);

// A float64 as Go's %v writes it: the shortest text that reads back as the
// same value, in exponent form when the exponent is below -4 or 6 and more
// ("1.234567e+06", "1e-05", "0.0001", "42", "-0", "+Inf", "NaN").
std::string formatFloat(double v);

// The number of UTF-8 code points in s (an invalid byte counts as one), the
// width that "%-8v" pads to.
size_t runeCount(std::string_view s);

// s followed by spaces up to width code points, as "%-*v" writes it.
std::string padRight(std::string_view s, size_t width);

// "%d B" below 1 KiB, else "%.1f KB", "%.1f MB", "%.1f GB" (binary multiples).
std::string humanBytes(int64_t n);

std::string base64Encode(std::span<const uint8_t> data);
inline std::string base64Encode(std::string_view s) {
  return base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Standard alphabet, padding required. nullopt on any malformed input.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view s);

std::string hexEncode(std::span<const uint8_t> data);
// Either letter case; nullopt on odd length or a non-hex character.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view s);

std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII only
bool startsWith(std::string_view s, std::string_view p);
bool endsWith(std::string_view s, std::string_view p);
std::vector<std::string> split(std::string_view s, char sep);

}  // namespace merivane::base
