/*
 * Exercises the JSON record mapping, where each type lists its members as a tuple of named member
 * pointers, some flagged kOmit. It also checks the encoded text byte for byte. full() builds a
 * Fixture with every member set, many to edge values. The tests encode that Fixture and decode it
 * back, then check indentation, key matching without case, null and missing keys, error messages
 * with member paths, malformed input, and raw values copied through unchanged. The decode
 * overloads either return a new record or fill an existing one and return a status.
 */
#include "base/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace merivane::base {
namespace {

// Nested record used for single, optional, and list members; n is flagged kOmit, so a zero n is
// dropped, as in {"name":"q"} in the expected text.
struct Inner {
  std::string name;
  int32_t n = 0;
  bool operator==(const Inner&) const = default;
  static constexpr std::string_view kName = "Inner";
  static constexpr auto fields() {
    using namespace rec;
    return std::make_tuple(field("name", &Inner::name), field("n", &Inner::n, kOmit));
  }
};

// A value written as text: "k:" followed by its content.
struct TextKey {
  std::string v;
  bool operator==(const TextKey&) const = default;
  // Writes the prefix even when v is empty, so an empty key is encoded as "k:" and is never an
  // empty string.
  std::string marshalText() const { return "k:" + v; }
  // Any text without the "k:" prefix fails, and the message ends up in the decode error as "key:
  // invalid key".
  Status unmarshalText(std::string_view s) {
    if (!s.starts_with("k:")) return fail("invalid key");
    v = std::string(s.substr(2));
    return {};
  }
};

// Holds one member of each supported kind, often as a pair with and without kOmit, so each test
// can compare how the two encode.
struct Fixture {
  std::string text;
  bool flag = false;
  int32_t small = 0;
  uint16_t port = 0;
  int64_t big = 0;
  uint64_t huge = 0;
  double ratio = 0;
  Time when;
  Time maybe;
  rec::Bytes blob;
  std::vector<std::string> list;
  std::vector<std::string> listOmit;
  std::map<std::string, int> counts;
  std::map<std::string, int> countsOmit;
  std::optional<Inner> ref;
  std::optional<Inner> refKeep;
  Inner inner;
  Inner innerOmit;
  std::vector<Inner> inners;
  rec::Raw raw;
  rec::Raw rawKeep;
  TextKey key;
  std::string textOmit;
  bool flagOmit = false;
  int64_t bigOmit = 0;
  double ratioOmit = 0;
  bool operator==(const Fixture&) const = default;

  static constexpr std::string_view kName = "Fixture";
  // The tuple order is the key order of the encoded object, and the key names given here are the
  // ones used in error paths such as inners[1].name.
  static constexpr auto fields() {
    using namespace rec;
    return std::make_tuple(
        field("text", &Fixture::text), field("flag", &Fixture::flag),
        field("small", &Fixture::small), field("port", &Fixture::port),
        field("big", &Fixture::big), field("huge", &Fixture::huge),
        field("ratio", &Fixture::ratio), field("when", &Fixture::when),
        field("maybe", &Fixture::maybe, kOmit), field("blob", &Fixture::blob, kOmit),
        field("list", &Fixture::list), field("list_omit", &Fixture::listOmit, kOmit),
        field("counts", &Fixture::counts), field("counts_omit", &Fixture::countsOmit, kOmit),
        field("ref", &Fixture::ref, kOmit), field("ref_keep", &Fixture::refKeep),
        field("inner", &Fixture::inner), field("inner_omit", &Fixture::innerOmit, kOmit),
        field("inners", &Fixture::inners, kOmit), field("raw", &Fixture::raw, kOmit),
        field("raw_keep", &Fixture::rawKeep), field("key", &Fixture::key, kOmit),
        field("text_omit", &Fixture::textOmit, kOmit), field("flag_omit", &Fixture::flagOmit, kOmit),
        field("big_omit", &Fixture::bigOmit, kOmit), field("ratio_omit", &Fixture::ratioOmit, kOmit));
  }
};

Fixture full() {
  Fixture f;
  // Holds a tab, a quote, a backslash, a control byte, an accented letter, the invalid byte 0xff
  // and U+2028. The expected text shows how each one is escaped, kept as is or replaced.
  f.text = "tab\there \"q\" \\ \x01 caf\u00e9 \xff \u2028";
  f.flag = true;
  f.small = -7;
  f.port = 65535;
  f.big = INT64_MIN;
  f.huge = UINT64_MAX;
  f.ratio = 0.25;
  // The +02:00 offset is kept and written back unchanged, rather than being turned into UTC.
  f.when = *parseRFC3339("2024-05-06T07:08:09.5+02:00");
  f.maybe = Time::fromUnix(0);
  f.blob.data = {0xde, 0xad, 0xbe, 0xef};
  f.list = {"a", "b"};
  // The list holds one empty string, so it is not empty and is still written as [""].
  f.listOmit = {""};
  // Inserted as x then a, but std::map orders its keys, so the text reads {"a":2,"x":1}.
  f.counts = {{"x", 1}, {"a", 2}};
  // A map with one zero entry is not empty, so the kOmit member is still written.
  f.countsOmit = {{"k", 0}};
  f.ref = Inner{"r", 1};
  // The optional holds a value, so it encodes as {"name":""} and not null; the zero n is dropped.
  f.refKeep = Inner{"", 0};
  f.inner = Inner{"i", 0};
  f.inners = {Inner{"p", 2}, Inner{"q", 0}};
  // Keys z and a are in reverse order, and the expected text keeps that order.
  f.raw.value = boost::json::parse(R"({"z":[1,{"y":null}],"a":"b"})");
  f.rawKeep.value = boost::json::object{};
  f.key.v = "abc";
  f.textOmit = "t";
  f.flagOmit = true;
  f.bigOmit = 3;
  f.ratioOmit = 1.5;
  return f;
}

// The kOmit optional ref is absent, while ref_keep is null. inner_omit still appears, holding only
// name, because n is kOmit too.
TEST(RecordTest, EncodesEmptyRecord) {
  // Empty "omit" keys are left out, except times, records and text values;
  // empty lists and maps that are not "omit" are [] and {}.
  EXPECT_EQ(rec::toJSON(Fixture{}),
            R"({"text":"","flag":false,"small":0,"port":0,"big":0,"huge":0,"ratio":0,)"
            R"("when":"0001-01-01T00:00:00Z","maybe":"0001-01-01T00:00:00Z","list":[],"counts":{},)"
            R"("ref_keep":null,"inner":{"name":""},"inner_omit":{"name":""},"raw_keep":null,)"
            R"("key":"k:"})");
}

TEST(RecordTest, EncodesFullRecordAndReadsItBack) {
  Fixture f = full();
  std::string json = rec::toJSON(f);
  EXPECT_EQ(json,
            R"({"text":"tab\there \"q\" \\ \u0001 café \ufffd \u2028","flag":true,"small":-7,)"
            R"("port":65535,"big":-9223372036854775808,"huge":18446744073709551615,"ratio":0.25,)"
            R"("when":"2024-05-06T07:08:09.5+02:00","maybe":"1970-01-01T00:00:00Z",)"
            R"("blob":"3q2+7w==","list":["a","b"],"list_omit":[""],"counts":{"a":2,"x":1},)"
            R"("counts_omit":{"k":0},"ref":{"name":"r","n":1},"ref_keep":{"name":""},)"
            R"("inner":{"name":"i"},"inner_omit":{"name":""},)"
            R"("inners":[{"name":"p","n":2},{"name":"q"}],"raw":{"z":[1,{"y":null}],"a":"b"},)"
            R"("raw_keep":{},"key":"k:abc","text_omit":"t","flag_omit":true,"big_omit":3,)"
            R"("ratio_omit":1.5})");
  auto back = rec::fromJSON<Fixture>(json);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  Fixture want = f;
  want.text = "tab\there \"q\" \\ \x01 caf\u00e9 \ufffd \u2028";  // the invalid byte was replaced
  EXPECT_EQ(*back, want);
  // The +02:00 offset reads back as 7200 seconds (2 × 3600).
  EXPECT_EQ(back->when.offset, 7200);
  // Re-encoding the decoded record must give the same text as the adjusted expected record.
  EXPECT_EQ(rec::toJSON(*back), rec::toJSON(want));
}

TEST(RecordTest, IndentsWithTwoSpaces) {
  // The name is full of braces, brackets, commas, colons and escaped quotes, so indenting must not
  // treat string content as structure.
  Inner in{"a{b}[c],\"d\":e", 1};
  EXPECT_EQ(rec::toJSONIndent(in), "{\n  \"name\": \"a{b}[c],\\\"d\\\":e\",\n  \"n\": 1\n}");
  // Empty containers, including ones written with inner spaces such as "{ }" and "[ ]", collapse
  // to {} and [] with no line breaks.
  EXPECT_EQ(rec::indentJSON(R"({"a":[1,{"b":[]},{}],"c":{ },"d":[ ]})"),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": []\n"
            "}");
  // A lone scalar is returned as is, and the space inside the string is kept.
  EXPECT_EQ(rec::indentJSON(R"("x y")"), R"("x y")");
  // Indented text reads back to the same record.
  Fixture f = full();
  // The invalid byte in the full text would come back replaced, so plain text is used to allow a
  // direct equality check.
  f.text = "plain";
  auto back = rec::fromJSON<Fixture>(rec::toJSONIndent(f));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, f);
}

TEST(RecordTest, DecodeMatchesKeysWithoutCaseAndIgnoresUnknown) {
  auto f = rec::fromJSON<Fixture>(
      R"({"TEXT":"x","Port":80,"unknown":[1,{"deep":[null]}],"INNER":{"NAME":"n"},"ref":{"N":4}})");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->text, "x");
  EXPECT_EQ(f->port, 80);
  EXPECT_EQ(f->inner.name, "n");
  ASSERT_TRUE(f->ref.has_value());
  EXPECT_EQ(f->ref->n, 4);
  // Keys that differ only in case name the same member.
  auto g = rec::fromJSON<Fixture>(R"({"text_omit":"exact","TEXT_OMIT":"folded"})");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->textOmit, "folded");  // later keys win, as in Go
}

TEST(RecordTest, DecodeNullAndMissingKeys) {
  Fixture f = full();
  // This overload decodes into an existing record and returns only a status, so the test can see
  // which members null overwrote.
  auto st = rec::fromJSON(
      R"({"text":null,"flag":null,"small":null,"when":null,"blob":null,"key":null,"inner":null,)"
      R"("list":null,"counts":null,"ref":null,"raw":null,"inners":null})",
      f);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  Fixture want = full();
  // Lists, maps, optionals and raw values are reset by null; the rest keeps its value.
  want.list.clear();
  want.counts.clear();
  want.ref.reset();
  want.raw.value = nullptr;
  want.inners.clear();
  EXPECT_EQ(f, want);
  // Keys that are not in the text leave the members alone.
  Fixture g = full();
  ASSERT_TRUE(rec::fromJSON("{}", g).has_value());
  EXPECT_EQ(g, full());
  // A top-level null is accepted and changes no member.
  ASSERT_TRUE(rec::fromJSON("null", g).has_value());
  EXPECT_EQ(g, full());
}

// The path joins member names with dots, array positions as [i] and map keys as names, all after
// the record's kName.
TEST(RecordTest, DecodeErrorsNameRecordAndPath) {
  struct Case {
    std::string json;
    std::string err;
  } cases[] = {
      {R"([])", "decode Fixture: expected object, got array"},
      {R"({"text":1})", "decode Fixture: text: expected string, got number"},
      {R"({"flag":"true"})", "decode Fixture: flag: expected true or false, got string"},
      {R"({"inner":{"n":"x"}})", "decode Fixture: inner.n: expected integer, got string"},
      {R"({"inners":[{"name":"a"},{"name":true}]})",
       "decode Fixture: inners[1].name: expected string, got true/false"},
      {R"({"counts":{"a":1,"b":[]}})", "decode Fixture: counts.b: expected integer, got array"},
      {R"({"list":"a"})", "decode Fixture: list: expected array, got string"},
      {R"({"ref":[1]})", "decode Fixture: ref: expected object, got array"},
      {R"({"when":"yesterday"})",
       "decode Fixture: when: parsing time \"yesterday\": not RFC 3339"},
      {R"({"when":5})", "decode Fixture: when: expected time text, got number"},
      {R"({"blob":"3q2+7w="})", "decode Fixture: blob: illegal Base64 data"},
      {R"({"key":"abc"})", "decode Fixture: key: invalid key"},
      {R"({"ratio":"1"})", "decode Fixture: ratio: expected number, got string"},
      // Integer ranges.
      {R"({"small":2147483648})", "decode Fixture: small: number 2147483648 out of range"},
      {R"({"small":-2147483649})", "decode Fixture: small: number -2147483649 out of range"},
      {R"({"port":65536})", "decode Fixture: port: number 65536 out of range"},
      {R"({"port":-1})", "decode Fixture: port: number -1 out of range"},
      {R"({"big":9223372036854775808})",
       "decode Fixture: big: number 9223372036854775808 out of range"},
      {R"({"huge":-1})", "decode Fixture: huge: number -1 out of range"},
      {R"({"small":1.5})", "decode Fixture: small: expected integer, got number"},
      {R"({"small":1e2})", "decode Fixture: small: expected integer, got number"},
      {R"({"huge":18446744073709551616})", "decode Fixture: huge: expected integer, got number"},
  };
  // Each input must fail and give exactly the message listed; the input is printed with any
  // failure.
  for (const auto& c : cases) {
    auto f = rec::fromJSON<Fixture>(c.json);
    ASSERT_FALSE(f.has_value()) << c.json;
    EXPECT_EQ(f.error().message(), c.err) << c.json;
  }
  // Values at the edges of the ranges are accepted.
  auto ok = rec::fromJSON<Fixture>(
      R"({"small":-2147483648,"port":65535,"big":-9223372036854775808,"huge":18446744073709551615})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // Both INT32_MIN and UINT64_MAX must decode exactly, which rules out a round trip through
  // double.
  EXPECT_EQ(ok->small, INT32_MIN);
  EXPECT_EQ(ok->huge, UINT64_MAX);
}

TEST(RecordTest, MalformedTextFailsWithoutCrashing) {
  // A 100000-level nesting of arrays must produce an error rather than exhaust the stack.
  std::string deep(100000, '[');
  for (const std::string& text :
       {std::string(""), std::string("{"), std::string(R"({"text":"x")"),
        std::string(R"({"text":"x"} trailing)"), std::string("\xff\xfe"), std::string("nul\0l", 5),
        std::string(R"({"raw":)") + deep, std::string(R"({"text":"\ud800"})")}) {
    Fixture f;
    auto st = rec::fromJSON(text, f);
    ASSERT_FALSE(st.has_value()) << text.substr(0, 40);
    // Syntax errors also carry the record-name prefix, not only type mismatches.
    EXPECT_TRUE(st.error().message().starts_with("decode Fixture: ")) << st.error().message();
  }
  // A member of the wrong type fails the decode, but the other members are
  // still read (a state file with one bad value keeps the rest), and the
  // first failure is the one reported.
  Fixture f;
  // flag:1 is also the wrong type, but the reported error is the earlier small, and port, which
  // comes after the bad value, is still set.
  auto st = rec::fromJSON(R"({"text":"kept","small":"bad","port":9,"flag":1})", f);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "decode Fixture: small: expected integer, got string");
  EXPECT_EQ(f.text, "kept");
  EXPECT_EQ(f.port, 9);
}

TEST(RecordTest, RawKeepsAnyValue) {
  // Covers scalars, nesting, control escapes, non-ASCII text, UINT64_MAX and exponent forms. The
  // test checks that each value is written back with exactly the same spelling.
  for (const char* v : {R"(1)", R"("s")", R"([1,"a",null])", R"({"b":{"c":[true]},"a":1.5})",
                        R"(["\u0001","café",-1,18446744073709551615,1e+100])",
                        // doubles beyond what an int64 holds, either side
                        R"([1.22222e+24,-1e+300,9.3e+18,-9.3e+18])"}) {
    auto f = rec::fromJSON<Fixture>(std::string(R"({"raw_keep":)") + v + "}");
    ASSERT_TRUE(f.has_value()) << v;
    std::string json = rec::toJSON(*f);
    EXPECT_NE(json.find(std::string(R"("raw_keep":)") + v), std::string::npos) << json;
  }
  // A raw value outlives the text and the parser's memory it came from.
  Fixture f;
  {
    // The text and its parse go out of scope at the closing brace, so the later read must use the
    // record's own copy.
    std::string text = R"({"raw":{"big":")" + std::string(4096, 'x') + R"("}})";
    ASSERT_TRUE(rec::fromJSON(text, f).has_value());
  }
  // Copying the record must carry the raw value with it, and the 4096-character string is read
  // through the copy.
  Fixture copy = f;
  EXPECT_EQ(copy.raw.value.as_object().at("big").as_string().size(), 4096u);
}

}  // namespace
}  // namespace merivane::base
