#include "dns/message.h"

#include <gtest/gtest.h>

#include <functional>

namespace merivane::dns {
namespace {

using Bytes = std::vector<uint8_t>;

Name N(std::string_view s) {
  auto n = Name::fromText(s);
  EXPECT_TRUE(n) << s;
  return n ? *n : Name();
}

// A query as a stub resolver sends it: ID 0x1234, recursion desired.
Bytes query(std::string_view name, uint16_t type) {
  Bytes out;
  Builder b(out);
  Header h;
  h.id = 0x1234;
  h.recursionDesired = true;
  b.header(h);
  EXPECT_TRUE(b.question(N(name), type, kClassIN));
  return out;
}

TEST(Message, CompressesNamesAndReadsThemBack) {
  Bytes out;
  Builder b(out);
  Header h;
  h.id = 7;
  h.response = true;
  h.authoritative = true;
  b.header(h);
  ASSERT_TRUE(b.question(N("5.0.64.100.in-addr.arpa"), kTypePTR, kClassIN));
  // The owner repeats the question: one pointer to offset 12.
  ASSERT_TRUE(b.answerName(N("5.0.64.100.in-addr.ARPA"), kTypePTR, kClassIN, 60, N("laptop.corp.mesh")));
  ASSERT_TRUE(b.answerName(N("www.corp.mesh"), kTypePTR, kClassIN, 60, N("Laptop.corp.mesh")));

  size_t q = 12 + 25 + 4;  // header, question name, type and class
  ASSERT_GE(out.size(), q + 2);
  EXPECT_EQ(out[q], 0xC0);
  EXPECT_EQ(out[q + 1], 12);
  // First target written in full (18 bytes), the second owner's "corp.mesh"
  // points into it (7 bytes after "laptop"'s label), the second target is one
  // pointer to the first (letter case ignored).
  size_t target1 = q + 2 + 10;
  EXPECT_EQ(out[target1 - 1], 18);
  size_t owner2 = target1 + 18;
  EXPECT_EQ(out[owner2], 3);
  EXPECT_EQ(out[owner2 + 4], 0xC0);
  EXPECT_EQ(out[owner2 + 5], target1 + 7);
  size_t target2 = owner2 + 6 + 10;
  EXPECT_EQ(out[target2 - 1], 2);  // rdata length: one pointer
  EXPECT_EQ(out.size(), target2 + 2);

  auto m = parseMessage(out);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->header.id, 7);
  EXPECT_TRUE(m->header.response);
  EXPECT_TRUE(m->header.authoritative);
  ASSERT_EQ(m->questions.size(), 1u);
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].name.text(), "5.0.64.100.in-addr.arpa.");
  EXPECT_EQ(m->answers[1].name.text(), "www.corp.mesh.");
  EXPECT_EQ(m->answers[1].ttl, 60u);
  Parser p(out);
  EXPECT_EQ(p.nameAt(m->answers[0].rdataOffset)->text(), "laptop.corp.mesh.");
  EXPECT_EQ(p.nameAt(m->answers[1].rdataOffset)->text(), "laptop.corp.mesh.");
}

TEST(Message, RepeatedLabelsAreNotPointersIntoThemselves) {
  Bytes out;
  Builder b(out);
  b.header(Header{});
  ASSERT_TRUE(b.question(N("x.x.x"), kTypeA, kClassIN));
  ASSERT_TRUE(b.answerName(N("x.x"), kTypePTR, kClassIN, 60, N("x")));
  // The question in full; "x.x" and "x" point at its second and third labels.
  EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 19), (Bytes{1, 'x', 1, 'x', 1, 'x', 0}));
  EXPECT_EQ(out[23], 0xC0);
  EXPECT_EQ(out[24], 14);
  auto m = parseMessage(out);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->questions[0].name.key(), "x.x.x");
  EXPECT_EQ(m->answers[0].name.key(), "x.x");
  EXPECT_EQ(Parser(out).nameAt(m->answers[0].rdataOffset)->key(), "x");
}

TEST(Message, ReadsCompressedQuestionsFromOthers) {
  // A question whose name ends in a pointer to a name stored earlier in an
  // answer cannot happen (pointers go backwards), but a second question may
  // point into the first.
  Bytes m = query("host.corp.example", 1);
  m[5] = 2;  // two questions
  Bytes second = {3, 'w', 'w', 'w', 0xC0, 12 + 5, 0, 28, 0, 1};
  m.insert(m.end(), second.begin(), second.end());
  auto pm = parseMessage(m);
  ASSERT_TRUE(pm) << pm.error().message();
  ASSERT_EQ(pm->questions.size(), 2u);
  EXPECT_EQ(pm->questions[1].name.key(), "www.corp.example");
  EXPECT_EQ(pm->questions[1].type, kTypeAAAA);
}

TEST(Message, BadMessagesFail) {
  Bytes good = query("a.b", 1);
  struct Case {
    const char* what;
    Bytes msg;
  };
  auto with = [&](std::function<void(Bytes&)> f) {
    Bytes b = good;
    f(b);
    return b;
  };
  std::vector<Case> cases = {
      {"short header", Bytes(good.begin(), good.begin() + 11)},
      {"no question", with([](Bytes& b) { b[5] = 0; })},
      {"name cut short", Bytes(good.begin(), good.begin() + 15)},
      {"type cut short", Bytes(good.begin(), good.end() - 1)},
      {"pointer to itself", with([](Bytes& b) { b.resize(12), b.insert(b.end(), {0xC0, 12, 0, 1, 0, 1}); })},
      {"pointer forwards", with([](Bytes& b) { b.resize(12), b.insert(b.end(), {0xC0, 14, 0, 0, 1, 0, 1}); })},
      {"pointer past the end", with([](Bytes& b) { b.resize(12), b.insert(b.end(), {0xFF, 0xFF, 0, 1, 0, 1}); })},
      {"pointer cut short", with([](Bytes& b) { b.resize(12), b.push_back(0xC0); })},
      {"label type 01", with([](Bytes& b) { b[12] = 0x41; })},
      {"label past the end", with([](Bytes& b) { b[12] = 60; })},
      {"thousands of questions", with([](Bytes& b) { b[4] = 0x0F; })},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.what) == "thousands of questions") {
      EXPECT_TRUE(parseQuery(c.msg)) << c.what;  // the first question is fine
      EXPECT_FALSE(parseMessage(c.msg)) << c.what;
      continue;
    }
    EXPECT_FALSE(parseQuery(c.msg)) << c.what;
    // A message without questions is whole, just not a query.
    if (std::string_view(c.what) != "no question") {
      EXPECT_FALSE(parseMessage(c.msg)) << c.what;
    }
  }

  // A name longer than 255 bytes made of a chain of pointers, each one
  // further back: 5 names of 62-byte labels.
  Bytes chain = good;
  chain.resize(12);
  std::vector<size_t> starts;
  for (int i = 0; i < 5; ++i) {
    starts.push_back(chain.size());
    chain.push_back(62);
    chain.insert(chain.end(), 62, 'x');
    if (i == 0) {
      chain.push_back(0);
    } else {
      chain.push_back(static_cast<uint8_t>(0xC0 | starts[i - 1] >> 8));
      chain.push_back(static_cast<uint8_t>(starts[i - 1]));
    }
  }
  Parser p(chain);
  EXPECT_TRUE(p.nameAt(starts[3]));  // 4 labels: 253 bytes
  EXPECT_FALSE(p.nameAt(starts[4]));  // 5 labels: 316 bytes
}

TEST(Message, NamesFromText) {
  EXPECT_EQ(N("Laptop.Corp.Mesh.").text(), "Laptop.Corp.Mesh.");
  EXPECT_EQ(N("Laptop.Corp.Mesh").key(), "laptop.corp.mesh");
  EXPECT_TRUE(N("").isRoot());
  EXPECT_TRUE(N(".").isRoot());
  for (std::string_view bad : {"a..b", ".a", "a..."}) {
    EXPECT_FALSE(Name::fromText(bad)) << bad;
  }
  EXPECT_FALSE(Name::fromText(std::string(64, 'a') + ".b"));
  std::string longName;
  for (int i = 0; i < 4; ++i) longName += std::string(63, 'a') + ".";
  EXPECT_FALSE(Name::fromText(longName));           // 257 bytes on the wire
  EXPECT_TRUE(Name::fromText(longName.substr(0, 253)));  // 255
}

TEST(Message, KeysNeverLookLikeHostNames) {
  // One label "laptop.corp" (a dot inside) and "mesh": not laptop.corp.mesh.
  Bytes m = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 11, 'L', 'a', 'p', 't', 'o', 'p', '.', 'c', 'o', 'r', 'p',
             4,   'm', 'e', 's', 'h', 0, 0, 1, 0, 1};
  auto q = parseQuery(m);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->question.name.key(), "laptop\\046corp.mesh");
  EXPECT_EQ(q->question.name.labels(), 2u);
  EXPECT_FALSE(q->question.name.equalFold(N("laptop.corp.mesh")));
  EXPECT_TRUE(N("A.b").equalFold(N("a.B")));
}

TEST(Message, BuilderKeepsWithinItsLimit) {
  Bytes out;
  Builder b(out, 43);
  b.header(Header{});
  ASSERT_TRUE(b.question(N("a.example"), kTypeA, kClassIN));  // 12 + 11 + 4 = 27
  size_t before = out.size();
  uint8_t addr[4] = {1, 2, 3, 4};
  EXPECT_FALSE(b.answer(N("other.example"), kTypeA, kClassIN, 60, addr));  // 27 + 8 + 10 + 4 = 49
  EXPECT_EQ(out.size(), before);
  EXPECT_EQ(out[7], 0);  // no answer counted
  EXPECT_TRUE(b.answer(N("a.example"), kTypeA, kClassIN, 60, addr));  // a pointer: 27 + 2 + 10 + 4 = 43
  auto m = parseMessage(out);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->answers.size(), 1u);
  EXPECT_FALSE(b.question(N("late.example"), kTypeA, kClassIN));  // questions after answers
}

}  // namespace
}  // namespace merivane::dns
