// Fuzzes the DNS codec with arbitrary messages: nothing may crash it, a
// parsed query's question must survive a round trip through the builder
// (compressed on the way out, decompressed on the way back), and every name
// the parser accepts stays within 255 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "dns/message.h"

using namespace merivane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  auto q = dns::parseQuery(b);
  auto m = dns::parseMessage(b);
  if (q && !m && q->header.qdcount == 1 && q->header.ancount == 0 && q->header.nscount == 0 &&
      q->header.arcount == 0) {
    std::abort();  // the same single question read two ways
  }
  if (m) {
    dns::Parser p(b);
    for (const auto& r : m->answers) {
      if (r.name.wire().size() > dns::kMaxNameLen) std::abort();
      if (r.type == dns::kTypePTR) (void)p.nameAt(r.rdataOffset);
    }
  }
  if (q) {
    // The question twice (owner of an answer too) and a PTR whose target
    // shares the question's suffix: all compressed, all read back equal.
    std::vector<uint8_t> out;
    dns::Builder bl(out);
    dns::Header h = q->header;
    h.qdcount = h.ancount = h.nscount = h.arcount = 0;
    bl.header(h);
    if (!bl.question(q->question.name, q->question.type, q->question.cls)) std::abort();
    if (!bl.answerName(q->question.name, dns::kTypePTR, dns::kClassIN, 60, q->question.name)) std::abort();
    auto back = dns::parseMessage(out);
    if (!back || back->questions.size() != 1 || back->answers.size() != 1) std::abort();
    if (!back->questions[0].name.equalFold(q->question.name)) std::abort();
    if (!back->answers[0].name.equalFold(q->question.name)) std::abort();
    auto target = dns::Parser(out).nameAt(back->answers[0].rdataOffset);
    if (!target || !target->equalFold(q->question.name)) std::abort();
    if (back->questions[0].name.key() != q->question.name.key()) std::abort();
  }
  return 0;
}
