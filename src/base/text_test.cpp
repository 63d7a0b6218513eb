/*
 * Table-driven tests pin each helper declared in base/text.h to exact output: quoting, float and
 * duration text, duration parsing, code-point padding, byte sizes, Base64, hexadecimal and the
 * small string helpers. Each row pairs one input with the single accepted text, and the failure
 * message prints the input so the failing row can be found. The duration tests also feed
 * formatDuration output back into parseDuration, so the two functions have to be changed together.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace merivane::base {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, RendersLikeGoQ) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"\xc3", R"("\xc3")"},                          // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate half
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"no\u00a0break", R"("no\u00a0break")"},        // spaces other than ' '
      {"wide\u3000space", R"("wide\u3000space")"},
      {"\u2028", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\U000E0001", R"("\U000e0001")"},              // tag character
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

// Rows 999999/1000000 and 0.0001/0.00001 sit on each side of the exponent switch, and 1.0/3 shows
// the shortest round-trip digits (sixteen) rather than a fixed precision.
TEST(FloatTest, FormatsLikeGoV) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {42, "42"},
      {-7, "-7"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789012, "1.23456789012e+11"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e100, "1e+100"},
      {3.14159, "3.14159"},
      {1.0 / 3, "0.3333333333333333"},
      {1.0 / 0.0, "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.v), c.want) << c.v;
}

// "été" is five bytes but three code points, so padding to 4 adds one space; text already wider
// than the width comes back unpadded, and a lone 0xff byte counts as one.
TEST(PadTest, CountsCodePoints) {
  EXPECT_EQ(padRight("abc", 5), "abc  ");
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
  EXPECT_EQ(padRight("été", 4), "été ");
  EXPECT_EQ(runeCount("日本"), 2u);
  EXPECT_EQ(runeCount("\xff"), 1u);
}

// The rows walk the unit choice: ns below 1µs, µs (the U+00B5 micro sign) below 1ms, ms below 1s,
// then h/m/s with zero minutes and seconds still written once hours appear. The INT64_MIN row
// expects the full magnitude 9223372036854775808ns, one more than INT64_MAX holds.
TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {500ms, "500ms"},
      {1001us, "1.001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s + 500ms, "1m30.5s"},
      {2h + 5min, "2h5m0s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-3us, "-3\u00b5s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
  }
}

// Accepted forms include a bare "0" with or without sign (the only unitless text), both the U+00B5
// and Greek U+03BC micro signs, a fraction with no integer part or no fraction digits, and several
// units summed in one text.
TEST(DurationTest, ParsesLikeGo) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"90s", 90s},
      {"-2m", -2min},
      {"+5s", 5s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"0.1s", 100ms},
      {"1.1s", 1100ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0.000000001s", 1ns},
      {"1.0000000001s", 1s},  // digits finer than a nanosecond are dropped
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds(INT64_MIN)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
  // Whatever formatDuration writes reads back to the same value.
  for (std::chrono::nanoseconds d : {std::chrono::nanoseconds(1ns), std::chrono::nanoseconds(1234567ns),
                                     std::chrono::nanoseconds(61s + 1ms),
                                     std::chrono::nanoseconds(49h + 59min + 59s + 999999999ns)}) {
    // The round-trip values carry odd nanosecond tails (1234567ns is 1.234567ms;
    // 49h59m59.999999999s has nine fraction digits), so each rendering unit and the longest
    // fraction are read back.
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.has_value()) << formatDuration(d);
    EXPECT_EQ(back->count(), d.count()) << formatDuration(d);
  }
}

// Refused: a nonzero number without a unit, a unit without a number, a sign after the start
// ("1h-30m"), any whitespace, units outside the seven listed ("1d"), and values one nanosecond
// past either int64 limit.
TEST(DurationTest, RejectsBadTexts) {
  for (const char* s : {"", "-", "+", "5", "s", "1x", "1hh", "1h-30m", ".", ".s", "1.2.3s", "h1",
                        " 1s", "1s ", "1 s", "1d", "2562047h47m16.854775808s", "9999999999999h", "9223372036854775808ns",
                        "99999999999999999999ns"}) {
    EXPECT_FALSE(parseDuration(s).has_value()) << quote(s);
  }
}

// Rows sit on each side of 1024, 1024² and 1024³: 1048575 is one byte short of 1 MiB, so it stays
// in KB and rounds up to "1024.0 KB". There is no unit above GB, so 5 TiB reads "5120.0 GB".
TEST(HumanBytesTest, Boundaries) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {int64_t{5} << 40, "5120.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

// One raw length per padding amount: 1 byte gives two '=', 2 bytes one, 3 bytes none; the last row
// adds a NUL and high bytes. Afterwards all 256 byte values must survive encode then decode.
TEST(Base64Test, RoundTripsEveryPaddingLength) {
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.text);
    auto back = base64Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.raw);
  }
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

// Each text breaks one rule: missing or partial padding, padding in the middle or followed by
// data, the URL-safe characters '-' and '_', an invalid character, or any space or line break.
TEST(Base64Test, RejectsMalformedText) {
  for (const char* s : {"Zg", "Zg=", "Zm8", "Z===", "====", "Zg==Zg==", "Zm=v", "Zg=A", "Zm9v!A==",
                        "Zm9-", "Zm9_", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(base64Decode(s).has_value()) << quote(s);
  }
}

// 0xCD and 0xcd are the same value; the encoder writes lower case only. Odd lengths, a "0x" prefix
// and surrounding spaces are refused.
TEST(HexTest, EncodesLowerAndDecodesEitherCase) {
  std::vector<uint8_t> b = {0x00, 0xab, 0xCD, 0xef, 0x10};
  EXPECT_EQ(hexEncode(b), "00abcdef10");
  EXPECT_EQ(hexDecode("00abcdef10"), b);
  EXPECT_EQ(hexDecode("00ABCDEF10"), b);
  EXPECT_EQ(hexDecode("00AbCdEf10"), b);
  EXPECT_EQ(hexDecode(""), std::vector<uint8_t>{});
  for (const char* s : {"0", "abc", "0g", "g0", "0x12", " 12", "12 "}) {
    EXPECT_FALSE(hexDecode(s).has_value()) << s;
  }
}

// split keeps empty fields, so "a,,b," yields four items and "" yields one empty item, not an
// empty vector.
TEST(TextHelpersTest, TrimFoldSplit) {
  EXPECT_EQ(trimSpace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_TRUE(equalFold("Machine_Token", "machine_TOKEN"));
  EXPECT_FALSE(equalFold("token", "tokens"));
  EXPECT_FALSE(equalFold("a", "b"));
  EXPECT_EQ(toLower("AbC-1"), "abc-1");
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace merivane::base
