/*
 * Reads and writes DNS messages in wire format. Name stores a name as uncompressed length-prefixed
 * labels ending in a zero byte, and the text, key and comparison helpers walk that form directly.
 * Parser moves front to back through a received message: header reads the fixed part and places
 * the cursor after it, then question and record each read one entry and advance the cursor,
 * following compression pointers inside names. Builder appends to a caller-owned vector in the
 * same order (header, then questions, then answers), bumps the section counts as entries are
 * added, and replaces repeated name suffixes with pointers to earlier copies.
 */
#include "dns/message.h"

#include <algorithm>
#include <cstring>

namespace merivane::dns {
namespace {

// Reads a big-endian 16-bit value; callers check bounds beforehand.
uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// Printable ASCII other than space, dot and backslash is copied as is; every other byte is written
// as a three-digit decimal escape.
bool plain(uint8_t c) { return c > 0x20 && c < 0x7f && c != '.' && c != '\\'; }

void appendLabels(std::span<const uint8_t> wire, bool fold, std::string& out) {
  size_t at = 0;
  bool first = true;
  // Stops at the terminating zero or at the end of the span, so the root name yields an empty
  // string.
  while (at < wire.size() && wire[at] != 0) {
    size_t n = wire[at];
    if (!first) out.push_back('.');
    first = false;
    for (size_t i = at + 1; i <= at + n; ++i) {
      uint8_t c = fold ? lower(wire[i]) : wire[i];
      if (plain(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        // For example, byte 46 ('.') inside a label becomes \046 and a space becomes \032, so a
        // dot inside a label cannot be mistaken for a separator.
        char esc[5] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                       static_cast<char>('0' + c % 10), 0};
        out.append(esc, 4);
      }
    }
    at += n + 1;
  }
}

base::Error errShort() { return base::Error("dns: message cut short"); }

}  // namespace

// Packs the header bits in the standard order: QR at the top, four opcode bits, then AA, TC, RD
// and RA, with the rcode in the low four bits.
uint16_t Header::flags() const {
  uint16_t f = 0;
  if (response) f |= 0x8000;
  f |= static_cast<uint16_t>((opcode & 0xF) << 11);
  if (authoritative) f |= 0x0400;
  if (truncated) f |= 0x0200;
  if (recursionDesired) f |= 0x0100;
  if (recursionAvailable) f |= 0x0080;
  f |= rcode & 0xF;
  return f;
}

// Bits 4 to 6, which flags() never sets, are dropped, so calling setFlags and then flags() clears
// them.
void Header::setFlags(uint16_t f) {
  response = f & 0x8000;
  opcode = static_cast<uint8_t>((f >> 11) & 0xF);
  authoritative = f & 0x0400;
  truncated = f & 0x0200;
  recursionDesired = f & 0x0100;
  recursionAvailable = f & 0x0080;
  rcode = static_cast<uint8_t>(f & 0xF);
}

// ---- Name

base::Result<Name> Name::fromText(std::string_view text) {
  Name n;
  // A single trailing dot is accepted and stripped; "" and "." both return a default-constructed
  // Name.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return n;
  size_t len = 0;
  while (true) {
    size_t dot = text.find('.');
    std::string_view label = text.substr(0, dot);
    // Rejects empty labels (as in "a..b" or a leading dot) and labels longer than 63 bytes.
    // Backslash escapes are not interpreted, so the text is copied byte for byte.
    if (label.empty() || label.size() > 63) return base::fail("dns: bad label in " + std::string(text));
    if (len + 1 + label.size() + 1 > kMaxNameLen) return base::fail("dns: name too long");
    n.wire_[len] = static_cast<uint8_t>(label.size());
    std::memcpy(&n.wire_[len + 1], label.data(), label.size());
    len += 1 + label.size();
    n.labels_++;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  n.wire_[len] = 0;
  n.len_ = static_cast<uint16_t>(len + 1);
  return n;
}

void Name::appendKey(std::string& out) const { appendLabels(wire(), true, out); }

std::string Name::key() const {
  std::string s;
  appendKey(s);
  return s;
}

// Unlike key(), keeps the original case and adds the trailing dot, so the root name prints as ".".
std::string Name::text() const {
  std::string s;
  appendLabels(wire(), false, s);
  s.push_back('.');
  return s;
}

// Both names are uncompressed, so equal bytes require equal lengths. Length bytes are at most 63
// and never fall in A-Z, so folding them changes nothing.
bool Name::equalFold(const Name& o) const {
  if (len_ != o.len_) return false;
  for (size_t i = 0; i < len_; ++i) {
    if (lower(wire_[i]) != lower(o.wire_[i])) return false;
  }
  return true;
}

// ---- Parser

base::Result<Name> Parser::readName(size_t at, size_t* next) const {
  Name n;
  size_t len = 0, pos = at;
  // Each pointer must target an offset below both its own position and every earlier target, so a
  // chain of jumps strictly decreases and cannot loop.
  size_t lowest = msg_.size();  // every pointer must point below this
  bool jumped = false;
  for (;;) {
    if (pos >= msg_.size()) return base::fail(errShort());
    uint8_t c = msg_[pos];
    if (c == 0) {
      // next is set only from the first pointer, or from a zero reached before any jump, so it
      // always points just past the name as it sits in the message.
      if (!jumped) *next = pos + 1;
      break;
    }
    if ((c & 0xC0) == 0xC0) {
      if (pos + 1 >= msg_.size()) return base::fail(errShort());
      // The low 14 bits of the two bytes form the target; for example, C0 0C points to offset 12.
      size_t target = static_cast<size_t>((c & 0x3F) << 8 | msg_[pos + 1]);
      if (target >= std::min(lowest, pos)) return base::fail("dns: bad compression pointer");
      if (!jumped) *next = pos + 2;
      jumped = true;
      lowest = target;
      pos = target;
      continue;
    }
    // Rejects the label types whose top bits are 01 or 10.
    if (c & 0xC0) return base::fail("dns: bad label type");
    if (pos + 1 + c > msg_.size()) return base::fail(errShort());
    if (len + 1 + c + 1 > kMaxNameLen) return base::fail("dns: name too long");
    // The label is copied together with its length byte, so the result holds the expanded name
    // with no pointers.
    std::memcpy(&n.wire_[len], &msg_[pos], 1 + c);
    len += 1 + c;
    n.labels_++;
    pos += 1 + c;
  }
  n.wire_[len] = 0;
  n.len_ = static_cast<uint16_t>(len + 1);
  return n;
}

// Reads a name at any offset, such as one inside record data, without moving the cursor.
base::Result<Name> Parser::nameAt(size_t offset) const {
  size_t next = 0;
  return readName(offset, &next);
}

base::Result<Header> Parser::header() {
  if (msg_.size() < kHeaderLen) return base::fail(errShort());
  Header h;
  h.id = get16(msg_, 0);
  h.setFlags(get16(msg_, 2));
  h.qdcount = get16(msg_, 4);
  h.ancount = get16(msg_, 6);
  h.nscount = get16(msg_, 8);
  h.arcount = get16(msg_, 10);
  // Questions and records start right after the fixed header.
  off_ = kHeaderLen;
  return h;
}

base::Result<Question> Parser::question() {
  size_t next = 0;
  auto n = readName(off_, &next);
  if (!n) return std::unexpected(n.error());
  if (next + 4 > msg_.size()) return base::fail(errShort());
  // A 16-bit type and then a 16-bit class follow the name.
  Question q{*n, get16(msg_, next), get16(msg_, next + 2)};
  off_ = next + 4;
  return q;
}

base::Result<Record> Parser::record() {
  size_t next = 0;
  auto n = readName(off_, &next);
  if (!n) return std::unexpected(n.error());
  if (next + 10 > msg_.size()) return base::fail(errShort());
  Record r;
  r.name = *n;
  r.type = get16(msg_, next);
  r.cls = get16(msg_, next + 2);
  // Builds the 32-bit TTL from two big-endian halves.
  r.ttl = static_cast<uint32_t>(get16(msg_, next + 4)) << 16 | get16(msg_, next + 6);
  r.rdataLen = get16(msg_, next + 8);
  // Record data is not decoded; only its offset and length are kept, and after a bounds check the
  // cursor skips past it.
  r.rdataOffset = next + 10;
  if (r.rdataOffset + r.rdataLen > msg_.size()) return base::fail(errShort());
  off_ = r.rdataOffset + r.rdataLen;
  return r;
}

base::Result<Query> parseQuery(std::span<const uint8_t> msg) {
  Parser p(msg);
  auto h = p.header();
  if (!h) return std::unexpected(h.error());
  // Only the first question is read; any others are ignored.
  if (h->qdcount == 0) return base::fail("dns: no question");
  auto q = p.question();
  if (!q) return std::unexpected(q.error());
  return Query{*h, *q};
}

bool isAnswerTo(const Query& q, std::span<const uint8_t> reply) {
  if (reply.size() < kHeaderLen) return false;
  auto r = parseQuery(reply);
  // Matches on id, the response bit, the question type and a case-insensitive name; the class is
  // not compared.
  return r && r->header.id == q.header.id && r->header.response && r->question.type == q.question.type &&
         r->question.name.equalFold(q.question.name);
}

base::Result<Message> parseMessage(std::span<const uint8_t> msg) {
  Parser p(msg);
  Message m;
  auto h = p.header();
  if (!h) return std::unexpected(h.error());
  m.header = *h;
  // Counts come from the header. If a count is larger than what the message holds, the next read
  // fails with a short-message error instead of reading past the end.
  for (uint16_t i = 0; i < h->qdcount; ++i) {
    auto q = p.question();
    if (!q) return std::unexpected(q.error());
    m.questions.push_back(*q);
  }
  auto section = [&](uint16_t count, std::vector<Record>& into) -> base::Status {
    for (uint16_t i = 0; i < count; ++i) {
      auto r = p.record();
      if (!r) return std::unexpected(r.error());
      into.push_back(*r);
    }
    return {};
  };
  if (auto s = section(h->ancount, m.answers); !s) return std::unexpected(s.error());
  if (auto s = section(h->nscount, m.authority); !s) return std::unexpected(s.error());
  if (auto s = section(h->arcount, m.additional); !s) return std::unexpected(s.error());
  return m;
}

// ---- Builder

Builder::Builder(std::vector<uint8_t>& out, size_t limit) : out_(out), limit_(std::min<size_t>(limit, 65535)) {
  out_.clear();
}

void Builder::header(const Header& h) {
  // assign resets the buffer, so header always starts a new message. Counts begin at h's values
  // and each added entry increments them.
  out_.assign(kHeaderLen, 0);
  put16(&out_[0], h.id);
  put16(&out_[2], h.flags());
  put16(&out_[4], h.qdcount);
  put16(&out_[6], h.ancount);
  put16(&out_[8], h.nscount);
  put16(&out_[10], h.arcount);
  section_ = 0;
  ntargets_ = 0;
}

// Increments a count in place: offset 4 holds the question count and offset 6 the answer count.
void Builder::bump(size_t countOffset) {
  put16(&out_[countOffset], static_cast<uint16_t>(get16(out_, countOffset) + 1));
}

bool Builder::labelsMatch(size_t pos, std::span<const uint8_t> wire, size_t at) const {
  for (;;) {
    // Follow pointers in what was written (they always point backwards).
    while ((out_[pos] & 0xC0) == 0xC0) pos = static_cast<size_t>((out_[pos] & 0x3F) << 8 | out_[pos + 1]);
    uint8_t a = out_[pos], b = wire[at];
    // Length bytes are compared exactly and label bytes case-insensitively. A match needs both
    // sides to reach their zero byte together.
    if (a != b) return false;
    if (a == 0) return true;
    for (size_t i = 1; i <= a; ++i) {
      if (lower(out_[pos + i]) != lower(wire[at + i])) return false;
    }
    pos += 1 + a;
    at += 1 + b;
  }
}

uint16_t Builder::findSuffix(std::span<const uint8_t> wire, size_t at, size_t ntargets) const {
  for (size_t i = 0; i < ntargets; ++i) {
    if (labelsMatch(targets_[i], wire, at)) return targets_[i];
  }
  // Zero means no match. It cannot be confused with a real target, because targets always lie
  // after the header.
  return 0;
}

base::Status Builder::writeName(const Name& n) {
  auto wire = n.wire();
  size_t at = 0;
  // Only names written whole are targets, never this one's own first labels.
  const size_t complete = ntargets_;
  // For each remaining suffix, an earlier copy is reused if one exists. For example, writing
  // "mail.example.com" after "example.com" was written at offset 12 emits the label mail and then
  // the pointer C0 0C.
  while (wire[at] != 0) {
    if (uint16_t ptr = findSuffix(wire, at, complete)) {
      out_.push_back(static_cast<uint8_t>(0xC0 | ptr >> 8));
      out_.push_back(static_cast<uint8_t>(ptr));
      return {};
    }
    size_t pos = out_.size();
    // Only offsets below 0x4000 fit in a 14-bit pointer. Once the target table is full, names are
    // still written but no longer become targets.
    if (pos < 0x4000 && ntargets_ < targets_.size()) targets_[ntargets_++] = static_cast<uint16_t>(pos);
    out_.insert(out_.end(), wire.begin() + static_cast<ptrdiff_t>(at),
                wire.begin() + static_cast<ptrdiff_t>(at + 1 + wire[at]));
    at += 1 + wire[at];
  }
  out_.push_back(0);
  return {};
}

base::Status Builder::question(const Name& name, uint16_t type, uint16_t cls) {
  // A question is allowed only after a header and before any answer.
  if (out_.size() < kHeaderLen || section_ > 1) return base::fail("dns: question out of order");
  size_t saved = out_.size(), savedTargets = ntargets_;
  (void)writeName(name);
  uint8_t tail[4];
  put16(tail, type);
  put16(tail + 2, cls);
  out_.insert(out_.end(), tail, tail + 4);
  // On overflow, the buffer and the target count roll back to their state before this entry, so no
  // later pointer can refer past the end.
  if (out_.size() > limit_) {
    out_.resize(saved);
    ntargets_ = savedTargets;
    return base::fail("dns: message too long");
  }
  section_ = 1;
  bump(4);
  return {};
}

base::Status Builder::answer(const Name& owner, uint16_t type, uint16_t cls, uint32_t ttl,
                             std::span<const uint8_t> rdata) {
  if (out_.size() < kHeaderLen || section_ > 2) return base::fail("dns: answer out of order");
  // The data length must fit in the 16-bit length field.
  if (rdata.size() > 65535) return base::fail("dns: record data too long");
  size_t saved = out_.size(), savedTargets = ntargets_;
  (void)writeName(owner);
  uint8_t fixed[10];
  put16(fixed, type);
  put16(fixed + 2, cls);
  put16(fixed + 4, static_cast<uint16_t>(ttl >> 16));
  put16(fixed + 6, static_cast<uint16_t>(ttl));
  put16(fixed + 8, static_cast<uint16_t>(rdata.size()));
  out_.insert(out_.end(), fixed, fixed + 10);
  out_.insert(out_.end(), rdata.begin(), rdata.end());
  if (out_.size() > limit_) {
    out_.resize(saved);
    ntargets_ = savedTargets;
    return base::fail("dns: message too long");
  }
  section_ = 2;
  bump(6);
  return {};
}

base::Status Builder::answerName(const Name& owner, uint16_t type, uint16_t cls, uint32_t ttl,
                                 const Name& target) {
  if (out_.size() < kHeaderLen || section_ > 2) return base::fail("dns: answer out of order");
  size_t saved = out_.size(), savedTargets = ntargets_;
  (void)writeName(owner);
  uint8_t fixed[10];
  put16(fixed, type);
  put16(fixed + 2, cls);
  put16(fixed + 4, static_cast<uint16_t>(ttl >> 16));
  put16(fixed + 6, static_cast<uint16_t>(ttl));
  // The record length is written as zero first and patched below, because the target's compressed
  // size is known only after it is written.
  put16(fixed + 8, 0);
  out_.insert(out_.end(), fixed, fixed + 10);
  size_t rdStart = out_.size();
  (void)writeName(target);
  if (out_.size() > limit_) {
    out_.resize(saved);
    ntargets_ = savedTargets;
    return base::fail("dns: message too long");
  }
  // The length field sits at rdStart - 2, at the end of the fixed part.
  put16(&out_[rdStart - 2], static_cast<uint16_t>(out_.size() - rdStart));
  section_ = 2;
  bump(6);
  return {};
}

}  // namespace merivane::dns
