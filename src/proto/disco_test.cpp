/*
 * Tests the disco datagram codec in its plain form and its two sealed forms. The plain form is
 * built by Marshal and read by IsDisco and ParseDisco. The sealed forms are built by SealDisco,
 * SealDiscoTimed and the internal seal and sealWithNonce, and are read by IsSealedDisco,
 * SealedDiscoSender and OpenDisco with a key from DiscoKey. The plain layout is magic (5), type
 * (1), sender (32) and TxID (12), then the payload. The sealed layout is magic (5), sender (32)
 * and nonce (24), then a secretbox over the type, the TxID and, when timed, an 8-byte millisecond
 * stamp and an inner sender copy, then the payload. Helpers build fixed records, fresh key pairs
 * and hand-made boxes so each opener check can be hit alone, and failing parses and opens are
 * checked against their exact error text.
 */
#include "proto/disco.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/text.h"

namespace merivane::proto {
namespace {

using Bytes = std::vector<uint8_t>;

// Decodes two hex digits at a time, and a trailing odd digit is ignored, so "abc" gives the single
// byte 0xab.
Bytes fromHex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The array starts zero-filled, so hex shorter than N bytes leaves the tail as zeros.
template <size_t N>
std::array<uint8_t, N> arr(std::string_view h) {
  Bytes b = fromHex(h);
  std::array<uint8_t, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Pair {
  PrivateKeyBytes priv;
  Key pub;
};

// crypto_box_keypair takes the public-key buffer first and the secret-key buffer second.
Pair newPair() {
  Pair p;
  crypto_box_keypair(p.pub.data(), p.priv.data());
  return p;
}

// Fixed, recognisable fields: sender bytes run 1 to 32 and TxID bytes count up from 0xa0, so byte
// offsets in the datagrams can be checked against known values.
Disco sample(uint8_t type, std::string payload) {
  Disco d;
  d.Type = type;
  for (size_t i = 0; i < Key::kSize; i++) d.Sender.bytes[i] = uint8_t(i + 1);
  for (size_t i = 0; i < kDiscoTxIDLen; i++) d.TxID[i] = uint8_t(0xa0 + i);
  d.Payload = std::move(payload);
  return d;
}

// Builds a sealed-form datagram around an arbitrary plaintext, for the
// cases the sealer itself never produces.
Bytes rawBox(std::string_view magic, const Key& sender, const Bytes& plain, const DiscoSecret& k) {
  Bytes out(bytesOf(magic));
  out.insert(out.end(), sender.bytes.begin(), sender.bytes.end());
  // This nonce goes into the datagram right after the sender, at offset 37, so the opener reads
  // back the same nonce used to box here.
  DiscoNonce n{};
  n[0] = 7;
  out.insert(out.end(), n.begin(), n.end());
  // The secretbox output is the plaintext plus the 16-byte authenticator; with a key from DiscoKey
  // it is the same box crypto_box_easy makes, as SealedMessageIsANaClBox shows.
  Bytes box(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(box.data(), plain.data(), plain.size(), n.data(), k.data());
  out.insert(out.end(), box.begin(), box.end());
  return out;
}

TEST(Disco, PlainFormLayoutAndRoundTrip) {
  Disco d = sample(kDiscoPong, "198.51.100.7:41641");
  Bytes b = Marshal(d);
  // 50 = 5 magic + 1 type + 32 sender + 12 TxID, and the payload follows unchanged.
  ASSERT_EQ(b.size(), 50 + d.Payload.size());
  EXPECT_EQ(std::string(b.begin(), b.begin() + 5), "MVDSC");
  EXPECT_EQ(b[5], kDiscoPong);
  EXPECT_TRUE(std::equal(d.Sender.bytes.begin(), d.Sender.bytes.end(), b.begin() + 6));
  EXPECT_TRUE(std::equal(d.TxID.begin(), d.TxID.end(), b.begin() + 38));
  EXPECT_EQ(std::string(b.begin() + 50, b.end()), d.Payload);

  auto got = ParseDisco(b);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, d);
  // The payload is a copy: changing the datagram leaves the record alone.
  b[50] = 'X';
  EXPECT_EQ(got->Payload, "198.51.100.7:41641");
}

TEST(Disco, PlainFormRecognition) {
  // An empty payload gives exactly the 50-byte header, the shortest plain datagram accepted.
  Bytes exact = Marshal(sample(kDiscoPing, ""));
  ASSERT_EQ(exact.size(), 50u);
  Bytes oneShort(exact.begin(), exact.end() - 1);
  Bytes wrongMagic = exact;
  wrongMagic[4] = 'B';
  Bytes sealedMagic = exact;
  std::memcpy(sealedMagic.data(), "MVDSB", 5);
  // Type 200 is not one of the named types, yet the parser keeps it rather than rejecting it.
  Bytes otherType = Marshal(sample(200, "x"));
  struct Case {
    const char* name;
    Bytes b;
    bool ok;
  } cases[] = {
      {"exactly 50 bytes, empty payload", exact, true},
      {"49 bytes", oneShort, false},
      {"empty", {}, false},
      {"wrong magic", wrongMagic, false},
      {"sealed magic", sealedMagic, false},
      {"unknown type is carried", otherType, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDisco(c.b), c.ok);
    auto got = ParseDisco(c.b);
    EXPECT_EQ(got.has_value(), c.ok);
    // Every rejection reports the same text, whatever its cause.
    if (!got) {
      EXPECT_EQ(got.error().message(), "not disco");
    }
  }
  EXPECT_EQ(ParseDisco(otherType)->Type, 200);
  EXPECT_TRUE(ParseDisco(exact)->Payload.empty());
}

TEST(Disco, SealedFormRecognitionBySize) {
  // Bytes after the magic are 0x55, so a recognised sender field reads back as 0x55 bytes; the
  // copy is capped at n, so the 4-byte case holds only "MVDS".
  auto make = [](std::string_view magic, size_t n) {
    Bytes b(n, 0x55);
    std::memcpy(b.data(), magic.data(), std::min(n, magic.size()));
    return b;
  };
  struct Case {
    std::string_view magic;
    size_t len;
    bool sealed;
  } cases[] = {
      {"MVDSB", 89, false}, {"MVDSB", 90, true},  {"MVDST", 129, false}, {"MVDST", 130, true},
      {"MVDST", 90, false}, {"MVDSC", 200, false}, {"MVDSX", 200, false}, {"MVDS", 4, false},
  };
  // The thresholds come from the smallest possible box. Sealed plaintext is type + TxID = 13
  // bytes, its box is 29, and with the 61-byte header that makes 90. Timed plaintext adds 8 + 32
  // for 53 bytes, its box is 69, and the total is 130, so MVDST at 90 is too short.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.magic, c.len));
    Bytes b = make(c.magic, c.len);
    EXPECT_EQ(IsSealedDisco(b), c.sealed);
    auto sender = SealedDiscoSender(b);
    EXPECT_EQ(sender.has_value(), c.sealed);
    if (sender) {
      EXPECT_EQ(sender->bytes[0], 0x55);
    }
    // Only the plain magic makes a plain message.
    EXPECT_EQ(IsDisco(b), c.magic == "MVDSC");
    if (!c.sealed) {
      // A zero key is enough, since these datagrams are rejected on shape before any decryption.
      auto got = OpenDisco(b, DiscoSecret{});
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "not a sealed disco message");
    }
  }
}

TEST(Disco, DiscoKeyIsNaClBeforenm) {
  // NaCl's published box test vectors: Alice's secret, Bob's public key and
  // the precomputed key ("firstkey").
  auto aliceSk = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPk = arr<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto bobSk = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePk = arr<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto want = arr<32>("1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389");

  // Each side combines the other's public key with its own secret, and both must reach the same
  // shared key.
  auto ab = DiscoKey(Key(bobPk), aliceSk);
  auto ba = DiscoKey(Key(alicePk), bobSk);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, want);
  EXPECT_EQ(*ba, want);

  // And for fresh pairs, both sides agree and match the library call.
  Pair a = newPair(), b = newPair();
  auto k1 = DiscoKey(b.pub, a.priv), k2 = DiscoKey(a.pub, b.priv);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
  DiscoSecret lib;
  // crypto_box_beforenm returns 0 on success, and the shared key must match its output byte for
  // byte.
  ASSERT_EQ(crypto_box_beforenm(lib.data(), b.pub.data(), a.priv.data()), 0);
  EXPECT_EQ(*k1, lib);
}

TEST(Disco, DiscoKeyRefusesLowOrderPeers) {
  Pair a = newPair();
  // Each listed public key must make DiscoKey fail instead of returning a key.
  for (const char* hex : {
           "0000000000000000000000000000000000000000000000000000000000000000",  // 0
           "0100000000000000000000000000000000000000000000000000000000000000",  // 1
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
       }) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(DiscoKey(Key(arr<32>(hex)), a.priv));
  }
}

TEST(Disco, SealedMessageIsANaClBox) {
  // With a fixed nonce the box part equals crypto_box_easy between the two
  // key pairs over the documented plaintext.
  Pair a = newPair(), b = newPair();
  auto k = DiscoKey(b.pub, a.priv);
  ASSERT_TRUE(k);
  Disco d = sample(kDiscoPing, "");
  d.Sender = a.pub;
  // A deterministic nonce lets the expected bytes be rebuilt independently with crypto_box_easy.
  DiscoNonce n;
  for (size_t i = 0; i < n.size(); i++) n[i] = uint8_t(3 * i);
  Bytes got = sealWithNonce(d, *k, base::Time{}, n);

  // The untimed plaintext is the type byte then the TxID; with an empty payload nothing follows.
  Bytes plain{kDiscoPing};
  plain.insert(plain.end(), d.TxID.begin(), d.TxID.end());
  Bytes box(plain.size() + crypto_box_MACBYTES);
  ASSERT_EQ(crypto_box_easy(box.data(), plain.data(), plain.size(), n.data(), b.pub.data(), a.priv.data()), 0);

  // 61 = 5 magic + 32 sender + 24 nonce. The sender sits at 5 and the nonce at 37, and no type
  // byte appears outside the box.
  ASSERT_EQ(got.size(), 61 + box.size());
  EXPECT_EQ(std::string(got.begin(), got.begin() + 5), "MVDSB");
  EXPECT_TRUE(std::equal(a.pub.bytes.begin(), a.pub.bytes.end(), got.begin() + 5));
  EXPECT_TRUE(std::equal(n.begin(), n.end(), got.begin() + 37));
  EXPECT_TRUE(std::equal(box.begin(), box.end(), got.begin() + 61));
}

TEST(Disco, TimedPlaintextLayout) {
  // Any 32 bytes serve as the secretbox key here, since only the layout inside the box is checked.
  DiscoSecret k{};
  k[0] = 1;
  Disco d = sample(kDiscoCallMe, "1.2.3.4:5");
  base::Time t = base::Time::fromUnix(1700000000, 987654321);
  DiscoNonce n{};
  Bytes got = sealWithNonce(d, k, t, n);
  // 130 = 61 header + 16 authenticator + 53 plaintext bytes before the payload.
  ASSERT_EQ(got.size(), 130 + d.Payload.size());
  EXPECT_EQ(std::string(got.begin(), got.begin() + 5), "MVDST");
  Bytes plain(got.size() - 61 - 16);
  ASSERT_EQ(crypto_secretbox_open_easy(plain.data(), got.data() + 61, got.size() - 61, n.data(), k.data()), 0);
  // In the timed form the type byte carries the 0x80 bit. OpenDisco requires it there and strips
  // it from the record.
  EXPECT_EQ(plain[0], 0x83);
  // Plaintext offsets: TxID at 1..13, milliseconds at 13..21, the sender copy at 21..53, and the
  // payload from 53.
  EXPECT_TRUE(std::equal(d.TxID.begin(), d.TxID.end(), plain.begin() + 1));
  // 1700000000987 ms, big-endian.
  EXPECT_EQ(Bytes(plain.begin() + 13, plain.begin() + 21), fromHex("0000018bcfe56bdb"));
  // OpenDisco compares this inner sender with the outer one, and a mismatch fails, as OpenFailures
  // shows.
  EXPECT_TRUE(std::equal(d.Sender.bytes.begin(), d.Sender.bytes.end(), plain.begin() + 21));
  EXPECT_EQ(std::string(plain.begin() + 53, plain.end()), d.Payload);
}

TEST(Disco, SealOpenRoundTrips) {
  Pair a = newPair(), b = newPair();
  // kA and kB are the same shared key computed from either side, so sealing with one and opening
  // with the other proves the two sides agree.
  auto kA = DiscoKey(b.pub, a.priv), kB = DiscoKey(a.pub, b.priv);
  ASSERT_TRUE(kA && kB);
  const std::string big(65000, 'p');  // about the largest UDP payload
  struct Case {
    const char* name;
    uint8_t type;
    std::string payload;
    base::Time t;
  } cases[] = {
      {"sealed ping", kDiscoPing, "", {}},
      {"sealed pong", kDiscoPong, "198.51.100.7:41641", {}},
      {"sealed call-me", kDiscoCallMe, "203.0.113.5:41641,hard:203.0.113.5:40100-40100", {}},
      {"sealed unknown type", 0x7f, "?", {}},
      {"sealed large", kDiscoCallMe, big, {}},
      {"timed ping", kDiscoPing, "", base::Time::fromUnix(1700000000, 123456789)},
      {"timed pong", kDiscoPong, "10.0.0.1:1", base::Time::fromUnix(1, 999999999)},
      {"timed before 1970", kDiscoPing, "", base::Time::fromUnix(-1, 500000000)},
      {"timed large", kDiscoCallMe, big, base::Time::now()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Disco d = sample(c.type, c.payload);
    d.Sender = a.pub;
    // Nonce and Sealed of the input are not read.
    d.Nonce[0] = 9;
    d.Sealed = base::Time::fromUnix(5);
    // A zero time selects the untimed sealer, which leaves Sealed zero after opening.
    Bytes m = c.t.isZero() ? SealDisco(d, *kA) : SealDiscoTimed(d, *kA, c.t);
    EXPECT_TRUE(IsSealedDisco(m));
    EXPECT_FALSE(IsDisco(m));
    EXPECT_EQ(SealedDiscoSender(m), a.pub);
    auto got = OpenDisco(m, *kB);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Type, c.type);
    EXPECT_EQ(got->Sender, a.pub);
    EXPECT_EQ(got->TxID, d.TxID);
    EXPECT_EQ(got->Payload, c.payload);
    // The opened record reports the nonce actually used, read from offset 37, not the Nonce set on
    // the input.
    EXPECT_TRUE(std::equal(got->Nonce.begin(), got->Nonce.end(), m.begin() + 37));
    if (c.t.isZero()) {
      EXPECT_TRUE(got->Sealed.isZero());
    } else {
      // Truncated to whole milliseconds.
      int64_t wantMs = c.t.unix * 1000 + c.t.nsec / 1000000;
      // For the pre-1970 case, -1 s and 500000000 ns give -1000 + 500 = -500 ms on both sides.
      EXPECT_EQ(got->Sealed.unix * 1000 + got->Sealed.nsec / 1000000, wantMs);
      EXPECT_EQ(got->Sealed.nsec % 1000000, 0);
    }
  }
  // Sub-millisecond digits are dropped, the instant is otherwise kept.
  auto t = base::Time::fromUnix(1700000000, 123456789);
  // Opening with kA itself works because both directions derive the same key; 123456789 ns keeps
  // only 123 ms.
  auto opened = OpenDisco(SealDiscoTimed(sample(1, ""), *kA, t), *kA);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Sealed, base::Time::fromUnix(1700000000, 123000000));
}

TEST(Disco, FreshNonceEverySealing) {
  DiscoSecret k{};
  Disco d = sample(kDiscoPong, "1.1.1.1:1");
  for (bool timed : {false, true}) {
    base::Time t = timed ? base::Time::now() : base::Time{};
    // Two sealings of the same record with the same key must differ in their 24-byte nonce at
    // 37..61, and both must still open.
    Bytes m1 = seal(d, k, t), m2 = seal(d, k, t);
    EXPECT_NE(m1, m2);
    EXPECT_FALSE(std::equal(m1.begin() + 37, m1.begin() + 61, m2.begin() + 37));
    for (const Bytes& m : {m1, m2}) {
      auto got = OpenDisco(m, k);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Type, d.Type);
      EXPECT_EQ(got->TxID, d.TxID);
      EXPECT_EQ(got->Payload, d.Payload);
    }
  }
}

TEST(Disco, RecordNeverCarriesTheTimedBit) {
  DiscoSecret k{};
  // 0x81 is type 1 with the timed bit set; the sealer drops that bit, so both forms open and
  // report 0x01.
  Disco d = sample(0x81, "");
  for (const Bytes& m : {SealDisco(d, k), SealDiscoTimed(d, k, base::Time::now())}) {
    auto got = OpenDisco(m, k);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Type, 0x01);
  }
}

TEST(Disco, OpenFailures) {
  Pair a = newPair(), b = newPair(), c = newPair();
  // wrong is a valid key for another pair, so failures with it come from authentication, not from
  // shape.
  DiscoSecret k = *DiscoKey(b.pub, a.priv);
  DiscoSecret wrong = *DiscoKey(c.pub, a.priv);
  Disco d = sample(kDiscoPing, "payload");
  d.Sender = a.pub;
  Bytes sealed = SealDisco(d, k);
  Bytes timed = SealDiscoTimed(d, k, base::Time::now());

  // Offsets used below: 40 falls in the nonce (37..61), 61 is the first authenticator byte, and 70
  // lies inside the box.
  auto flip = [](Bytes m, size_t at) {
    m[at] ^= 0x01;
    return m;
  };
  auto truncate = [](Bytes m, size_t n) { return Bytes(m.begin(), m.end() - n); };
  auto withMagic = [](Bytes m, std::string_view magic) {
    std::memcpy(m.data(), magic.data(), 5);
    return m;
  };

  Bytes txid(d.TxID.begin(), d.TxID.end());
  // Builds a box plaintext by hand, so single fields can be made inconsistent: the type, the TxID
  // and, for the timed form, an all-zero stamp and an inner sender.
  auto plain = [&](uint8_t type, bool withTime, const Key& inner) {
    Bytes p{type};
    p.insert(p.end(), txid.begin(), txid.end());
    if (withTime) {
      Bytes ms(8, 0);
      p.insert(p.end(), ms.begin(), ms.end());
      p.insert(p.end(), inner.bytes.begin(), inner.bytes.end());
    }
    return p;
  };

  const std::string notSealed = "not a sealed disco message";
  const std::string noOpen = "disco message doesn't open";
  struct Case {
    const char* name;
    Bytes m;
    DiscoSecret key;
    std::string err;
  } cases[] = {
      {"empty", {}, k, notSealed},
      {"plain form", Marshal(d), k, notSealed},
      {"sealed cut below 90", Bytes(sealed.begin(), sealed.begin() + 89), k, notSealed},
      {"timed cut below 130", Bytes(timed.begin(), timed.begin() + 129), k, notSealed},
      {"unknown magic", withMagic(sealed, "MVDSX"), k, notSealed},
      {"sealed, wrong key", sealed, wrong, noOpen},
      {"timed, wrong key", timed, wrong, noOpen},
      {"sealed, box byte flipped", flip(sealed, 70), k, noOpen},
      {"sealed, last byte flipped", flip(sealed, sealed.size() - 1), k, noOpen},
      {"timed, authenticator flipped", flip(timed, 61), k, noOpen},
      {"sealed, nonce flipped", flip(sealed, 40), k, noOpen},
      {"sealed, truncated by one", truncate(sealed, 1), k, noOpen},
      {"timed, truncated by one", truncate(timed, 1), k, noOpen},
      {"sealed relabelled as timed", withMagic(timed, "MVDSB"), k, noOpen},
      {"timed relabelled as sealed", withMagic(SealDisco(sample(1, std::string(60, 'x')), k), "MVDST"), k, noOpen},
      {"timed box without the timed bit", rawBox("MVDST", a.pub, plain(0x01, true, a.pub), k), k, noOpen},
      {"sealed box with the timed bit", rawBox("MVDSB", a.pub, plain(0x81, false, a.pub), k), k, noOpen},
      {"timed, inner sender differs", rawBox("MVDST", a.pub, plain(0x81, true, c.pub), k), k, noOpen},
  };
  // Size and magic problems give notSealed; anything that passes shape but fails decryption or a
  // consistency check gives noOpen. For example, the 60-byte payload makes the relabelled sealed
  // message 150 bytes, above the 130 minimum, so it reaches decryption and fails for lack of the
  // timed bit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OpenDisco(c.m, c.key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
  // The hand-built boxes are sound otherwise: with consistent fields they open.
  EXPECT_TRUE(OpenDisco(rawBox("MVDST", a.pub, plain(0x81, true, a.pub), k), k));
  EXPECT_TRUE(OpenDisco(rawBox("MVDSB", a.pub, plain(0x01, false, a.pub), k), k));
}

TEST(Disco, CallMePayloadCapsAndKeepsTheHint) {
  std::vector<std::string> eps;
  for (int i = 0; i < 300; i++) eps.push_back(fmt::format("10.{}.{}.1:41641", i / 250, i % 250));
  eps.push_back("203.0.113.5:41641");  // sorts late, but is the one that matters
  std::string hint = "hard:203.0.113.5:40100-40100";
  std::string p = CallMePayload(eps, hint);

  CallMe got = ParseCallMe(p);
  ASSERT_EQ(got.endpoints.size(), kMaxCallMeEndpoints);
  EXPECT_EQ(got.endpoints[0].string(), "203.0.113.5:41641");
  EXPECT_EQ(got.endpoints[1].string(), "10.0.0.1:41641");
  EXPECT_EQ(got.hint, hint);
  // The cap keeps the whole payload below 1200 bytes even with 301 inputs.
  EXPECT_LT(p.size(), 1200u);

  // Endpoints are joined by commas. With no endpoints the payload is the hint alone, and with
  // neither it is empty.
  EXPECT_EQ(CallMePayload(std::vector<std::string>{"1.2.3.4:5", "10.0.0.1:6"}, ""), "1.2.3.4:5,10.0.0.1:6");
  EXPECT_EQ(CallMePayload({}, hint), hint);
  EXPECT_EQ(CallMePayload({}, ""), "");
}

TEST(Disco, ParseCallMe) {
  // Hundreds of endpoints from a peer: only the first ones are kept, the
  // hint at the end still counts.
  std::string many;
  for (int i = 0; i < 500; i++) many += fmt::format("198.51.{}.{}:{},", i / 200, i % 200, 1000 + i);
  many += "hard:198.51.100.9:5000-5001";
  CallMe big = ParseCallMe(many);
  ASSERT_EQ(big.endpoints.size(), kMaxCallMeEndpoints);
  EXPECT_EQ(big.endpoints.front().string(), "198.51.0.0:1000");
  EXPECT_EQ(big.hint, "hard:198.51.100.9:5000-5001");

  // Empty fields and "junk" are skipped and the v4-mapped address becomes plain IPv4. Of two hints
  // only the first, hard:a, is kept.
  CallMe mixed = ParseCallMe(",junk,[::ffff:1.2.3.4]:7,hard:a,hard:b,[fd00::1]:9,,");
  ASSERT_EQ(mixed.endpoints.size(), 2u);
  EXPECT_EQ(mixed.endpoints[0].string(), "1.2.3.4:7");  // mapped made plain
  EXPECT_EQ(mixed.endpoints[1].string(), "[fd00::1]:9");
  EXPECT_EQ(mixed.hint, "hard:a");

  CallMe empty = ParseCallMe("");
  EXPECT_TRUE(empty.endpoints.empty());
  EXPECT_TRUE(empty.hint.empty());
}

}  // namespace
}  // namespace merivane::proto
