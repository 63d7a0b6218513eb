// The DNS message codec of the name service (RFC 1035): the header, names
// with compression pointers, questions and resource records. Parsing never
// trusts the counts of the header: it reads what the message holds and
// stops at the first fault. Building compresses names against everything
// already written. No allocation per name: names live in fixed buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace merivane::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint8_t kRcodeOK = 0;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNameError = 3;
inline constexpr uint8_t kRcodeRefused = 5;

inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kMaxNameLen = 255;  // wire form, final zero byte included

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;  // 0: a standard query
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  uint8_t rcode = 0;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;

  uint16_t flags() const;
  void setFlags(uint16_t f);
};

// A domain name in its uncompressed wire form: labels with their length
// bytes, ending in the zero byte.
class Name {
 public:
  Name() { wire_[0] = 0; }
  // From dotted text ("laptop.corp.mesh", a trailing dot allowed; "" and
  // "." are the root). Fails on an empty or over-long label or name.
  static base::Result<Name> fromText(std::string_view text);

  std::span<const uint8_t> wire() const { return {wire_.data(), len_}; }
  size_t labels() const { return labels_; }
  bool isRoot() const { return len_ == 1; }

  // The name as lower-case dotted text without a trailing dot, appended to
  // out; bytes that a host name cannot hold ('.', '\\', spaces, control
  // and non-ASCII bytes) are written as "\DDD", so such a name never
  // equals a host name. The root is "".
  void appendKey(std::string& out) const;
  std::string key() const;
  // The dotted text as it was sent (case kept), with a trailing dot.
  std::string text() const;

  // Same labels, letters compared without regard to case.
  bool equalFold(const Name& o) const;

 private:
  friend class Parser;
  std::array<uint8_t, kMaxNameLen> wire_;
  uint16_t len_ = 1;
  uint16_t labels_ = 0;
};

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t cls = 0;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  size_t rdataOffset = 0;  // in the message
  uint16_t rdataLen = 0;
};

// Reads a message front to back. Every method fails on a message cut short,
// a bad label type, a name over 255 bytes or a compression pointer that
// does not point strictly backwards (which rules out loops).
class Parser {
 public:
  explicit Parser(std::span<const uint8_t> msg) : msg_(msg) {}

  base::Result<Header> header();
  base::Result<Question> question();
  base::Result<Record> record();
  // A name at offset (inside record data, e.g. a PTR target).
  base::Result<Name> nameAt(size_t offset) const;

  size_t offset() const { return off_; }

 private:
  // Reads the name at at; next gets the offset after it in the message.
  base::Result<Name> readName(size_t at, size_t* next) const;

  std::span<const uint8_t> msg_;
  size_t off_ = 0;
};

// The header and first question of a message.
struct Query {
  Header header;
  Question question;
};
base::Result<Query> parseQuery(std::span<const uint8_t> msg);

// Whether reply answers q: at least a header, the same ID, the response
// flag and the same question (name in any letter case, same type).
bool isAnswerTo(const Query& q, std::span<const uint8_t> reply);

// A whole message, for tests, checks and the fuzzer.
struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers, authority, additional;
};
base::Result<Message> parseMessage(std::span<const uint8_t> msg);

// Writes a message into out (cleared first): the header, then questions,
// then answers; counts are kept in the header as sections are added. Names
// are compressed against every name already written. A call fails, leaving
// the message as it was before it, when the message would pass limit bytes
// or a section comes out of order.
class Builder {
 public:
  explicit Builder(std::vector<uint8_t>& out, size_t limit = 65535);

  void header(const Header& h);
  base::Status question(const Name& name, uint16_t type, uint16_t cls);
  base::Status answer(const Name& owner, uint16_t type, uint16_t cls, uint32_t ttl,
                      std::span<const uint8_t> rdata);
  // An answer whose data is a name (PTR), compressed like the owner.
  base::Status answerName(const Name& owner, uint16_t type, uint16_t cls, uint32_t ttl, const Name& target);

  size_t size() const { return out_.size(); }

 private:
  base::Status writeName(const Name& n);
  // The offset of an earlier copy of the labels starting at wire[at] among
  // the first ntargets targets, or 0.
  uint16_t findSuffix(std::span<const uint8_t> wire, size_t at, size_t ntargets) const;
  bool labelsMatch(size_t pos, std::span<const uint8_t> wire, size_t at) const;
  void bump(size_t countOffset);

  std::vector<uint8_t>& out_;
  size_t limit_;
  int section_ = 0;  // 0 header only, 1 questions, 2 answers
  // Offsets of labels written uncompressed (compression targets).
  std::array<uint16_t, 64> targets_{};
  size_t ntargets_ = 0;
};

}  // namespace merivane::dns
