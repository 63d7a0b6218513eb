/*
 * Checks the STUN codec against messages that attr and message assemble byte by byte, apart from
 * the codec's own encoder. The cases cover request layout, the Is check, every way ParseResponse
 * chooses between address attributes or fails, and a round trip of SuccessResponse back through
 * ParseResponse. ParseRequest is checked for its type and length errors.
 */
#include "stun/stun.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace merivane::stun {
namespace {

namespace ip = boost::asio::ip;

using Bytes = std::vector<uint8_t>;

const TxID kTx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The length field counts only the value; 0x20 fill bytes pad to a multiple of 4 unless pad is
// false, so a 5-byte value gives length 5 and 12 bytes in all.
Bytes attr(uint16_t type, Bytes value, bool pad = true) {
  Bytes b = {uint8_t(type >> 8), uint8_t(type), uint8_t(value.size() >> 8), uint8_t(value.size())};
  b.insert(b.end(), value.begin(), value.end());
  while (pad && b.size() % 4 != 0) {
    b.push_back(0x20);
  }
  return b;
}

// A message of the given type whose declared length is that of attrs, unless
// declared is given.
Bytes message(uint16_t type, std::vector<Bytes> attrs, int declared = -1) {
  Bytes body;
  for (auto& a : attrs) {
    body.insert(body.end(), a.begin(), a.end());
  }
  size_t len = declared >= 0 ? size_t(declared) : body.size();
  Bytes b(20 + body.size());
  // The last four header bytes are kMagicCookie in network order, and kTx follows at offset 8.
  const uint8_t head[8] = {uint8_t(type >> 8), uint8_t(type), uint8_t(len >> 8), uint8_t(len), 0x21, 0x12, 0xa4, 0x42};
  std::copy(std::begin(head), std::end(head), b.begin());
  std::copy(kTx.begin(), kTx.end(), b.begin() + 8);
  std::copy(body.begin(), body.end(), b.begin() + 20);
  return b;
}

// 192.0.2.1:32853 and 2001:db8:1234:5678:11:2233:4455:6677 port 32853 as
// XOR-MAPPED-ADDRESS values under kTx (the well-known STUN sample vectors).
const Bytes kXorV4 = {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
const Bytes kXorV6 = {0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3,
                      0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};
const Bytes kPlainV4 = {0x00, 0x01, 0x12, 0x34, 10, 1, 2, 3};  // 10.1.2.3:4660
const Bytes kPlainV4b = {0x00, 0x01, 0x00, 0x50, 10, 9, 9, 9};  // 10.9.9.9:80

// Two requests must get different transaction IDs; the layout is type 1, length 0x18 (24), a
// PADDING attribute of length 0x14 (20) and zeros from byte 24 to 43.
TEST(StunTest, RequestLayout) {
  auto [b, tx] = Request();
  auto [b2, tx2] = Request();
  EXPECT_NE(tx, tx2);
  const Bytes head = {0x00, 0x01, 0x00, 0x18, 0x21, 0x12, 0xa4, 0x42};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  EXPECT_TRUE(std::equal(tx.begin(), tx.end(), b.begin() + 8));
  const Bytes pad = {0x00, 0x26, 0x00, 0x14};
  EXPECT_TRUE(std::equal(pad.begin(), pad.end(), b.begin() + 20));
  for (size_t i = 24; i < 44; i++) {
    EXPECT_EQ(b[i], 0) << i;
  }
  EXPECT_TRUE(Is(b));
  auto parsed = ParseRequest(b);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, tx);
  // Is accepts the request, but its type is not kBindingSuccess.
  EXPECT_EQ(ParseResponse(b).error().message(), "not a binding success");
}

TEST(StunTest, Is) {
  Bytes ok = message(kBindingSuccess, {});
  Bytes topBits = ok;
  // 64 sets the second-highest bit of the type.
  topBits[0] = 64;
  Bytes cookie = ok;
  // Changing the last cookie byte is enough for Is to refuse the message.
  cookie[7] = 0x43;
  struct Case {
    const char* name;
    Bytes b;
    bool want;
  } cases[] = {
      {"header only", ok, true},
      {"19 bytes", Bytes(ok.begin(), ok.end() - 1), false},
      {"first byte 64", topBits, false},
      {"wrong cookie", cookie, false},
      {"relay probe", Bytes{3, 1, 2, 3, 4, 5, 6, 7, 8}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Is(c.b), c.want) << c.name;
  }
}

TEST(StunTest, ParseResponse) {
  const AddrPort v4(ip::make_address("192.0.2.1"), 32853);
  const AddrPort v6(ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853);
  const AddrPort plain(ip::make_address("10.1.2.3"), 4660);
  const AddrPort plainB(ip::make_address("10.9.9.9"), 80);
  // Expected to come back as plain, because decodeAddr unmaps IPv4-mapped IPv6 addresses.
  Bytes mappedV4Over6 = {0x00, 0x02, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  Bytes shortXor(kXorV4.begin(), kXorV4.end() - 1);
  Bytes family3 = kPlainV4;
  // Family 3 is neither IPv4 nor IPv6, so decodeAddr returns nullopt.
  family3[1] = 3;
  Bytes shortV6(kXorV6.begin(), kXorV6.end() - 1);

  // The sample response with SOFTWARE, MESSAGE-INTEGRITY and FINGERPRINT
  // around the address (integrity is not checked by a client).
  Bytes sample = message(kBindingSuccess, {attr(0x8022, Bytes{'t', 'e', 's', 't', ' ', 'v', 'e', 'c', 't', 'o', 'r'}),
                                           attr(kAttrXorMappedAddress, kXorV4), attr(0x0008, Bytes(20, 0xaa)),
                                           attr(0x8028, Bytes{0xc0, 0x7d, 0x4c, 0x96})});
  Bytes truncated = message(kBindingSuccess, {attr(kAttrXorMappedAddress, kXorV4)});
  // One byte fewer than header plus declared length, which ParseResponse reports as "short
  // message".
  truncated.pop_back();
  // An attribute that runs past the declared length ends the walk even
  // when the datagram holds the bytes.
  Bytes pastEnd = message(kBindingSuccess, {attr(kAttrMappedAddress, kPlainV4)}, 8);

  struct Case {
    const char* name;
    Bytes b;
    std::string err;
    AddrPort want;
  } cases[] = {
      {"sample", sample, "", v4},
      {"xor v6", message(kBindingSuccess, {attr(kAttrXorMappedAddress, kXorV6)}), "", v6},
      {"mapped only", message(kBindingSuccess, {attr(kAttrMappedAddress, kPlainV4)}), "", plain},
      {"xor wins when second",
       message(kBindingSuccess, {attr(kAttrMappedAddress, kPlainV4), attr(kAttrXorMappedAddress, kXorV4)}), "", v4},
      {"xor wins when first",
       message(kBindingSuccess, {attr(kAttrXorMappedAddress, kXorV4), attr(kAttrMappedAddress, kPlainV4)}), "", v4},
      {"last mapped wins",
       message(kBindingSuccess, {attr(kAttrMappedAddress, kPlainV4), attr(kAttrMappedAddress, kPlainV4b)}), "",
       plainB},
      {"short xor passed over",
       message(kBindingSuccess, {attr(kAttrXorMappedAddress, shortXor), attr(kAttrMappedAddress, kPlainV4)}), "",
       plain},
      {"v4-mapped v6 is v4", message(kBindingSuccess, {attr(kAttrMappedAddress, mappedV4Over6)}), "", plain},
      {"odd length attribute skipped",
       message(kBindingSuccess, {attr(0x8022, Bytes{'a', 'b', 'c', 'd', 'e'}), attr(kAttrXorMappedAddress, kXorV4)}),
       "", v4},
      {"error response", message(0x0111, {attr(kAttrXorMappedAddress, kXorV4)}), "not a binding success", {}},
      {"request", message(kBindingRequest, {}), "not a binding success", {}},
      {"19 bytes", Bytes(sample.begin(), sample.begin() + 19), "not a binding success", {}},
      {"short message", truncated, "short message", {}},
      {"empty", message(kBindingSuccess, {}), "no mapped address", {}},
      {"other family", message(kBindingSuccess, {attr(kAttrMappedAddress, family3)}), "no mapped address", {}},
      {"short v6", message(kBindingSuccess, {attr(kAttrXorMappedAddress, shortV6)}), "no mapped address", {}},
      {"attribute past declared length", pastEnd, "no mapped address", {}},
  };
  for (const auto& c : cases) {
    auto r = ParseResponse(c.b);
    // An expected error must match the codec's message text exactly.
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->mapped, c.want) << c.name;
    // A successful parse always copies the transaction ID out of the header.
    EXPECT_EQ(r->txID, kTx) << c.name;
  }
}

TEST(StunTest, SuccessResponseRoundTrip) {
  struct Case {
    AddrPort in;
    AddrPort want;
  } cases[] = {
      {AddrPort(ip::make_address("192.0.2.1"), 32853), AddrPort(ip::make_address("192.0.2.1"), 32853)},
      {AddrPort(ip::make_address("2001:db8::1"), 1), AddrPort(ip::make_address("2001:db8::1"), 1)},
      {AddrPort(ip::make_address("::ffff:127.0.0.1"), 65535), AddrPort(ip::make_address("127.0.0.1"), 65535)},
  };
  for (const auto& c : cases) {
    Bytes b = SuccessResponse(kTx, c.in);
    EXPECT_TRUE(Is(b));
    auto r = ParseResponse(b);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->mapped, c.want);
    EXPECT_EQ(r->txID, kTx);
  }
  // The IPv4 answer carries exactly the sample attribute.
  Bytes b = SuccessResponse(kTx, AddrPort(ip::make_address("192.0.2.1"), 32853));
  // The encoder must match the hand-built sample byte for byte.
  EXPECT_EQ(b, message(kBindingSuccess, {attr(kAttrXorMappedAddress, kXorV4)}));
}

TEST(StunTest, ParseRequest) {
  EXPECT_TRUE(ParseRequest(message(kBindingRequest, {})).has_value());
  EXPECT_EQ(ParseRequest(message(kBindingSuccess, {})).error().message(), "not a binding request");
  // Declared 24 with no body bytes fails the length check.
  EXPECT_EQ(ParseRequest(message(kBindingRequest, {}, 24)).error().message(), "short message");
}

}  // namespace
}  // namespace merivane::stun
