// The building blocks: hashing and AEAD, the replay window, the allowed-IPs
// table and message classification.
#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "base/text.h"
#include "wg/allowedips.h"
#include "wg/crypto.h"
#include "wg/noise.h"
#include "wg/replay.h"

namespace merivane::wg {
namespace {

// Views the characters of s as bytes without copying; the span is usable only while s's storage
// lives, as with the string literals passed here.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Crypto, KnownAnswers) {
  // BLAKE2s-256 test vectors.
  EXPECT_EQ(base::hexEncode(crypto::hash({})),
            "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // The hash takes a list of byte pieces; this checks a two-piece input against a fixed digest.
  EXPECT_EQ(base::hexEncode(crypto::hash({bytes("a"), bytes("bc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // X25519 (RFC 7748, section 6.1).
  auto k = [](std::string_view hex) {
    crypto::Key out;
    auto v = base::hexDecode(hex);
    std::copy(v->begin(), v->end(), out.begin());
    return out;
  };
  crypto::Key alice = k("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  crypto::Key bobPub = k("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // The public key derived from the private scalar must equal the published one.
  EXPECT_EQ(base::hexEncode(crypto::publicKey(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  crypto::Key shared;
  // Scalar multiplication of the private key with the other side's public key must give the
  // published shared value.
  ASSERT_TRUE(crypto::x25519(shared, alice, bobPub));
  EXPECT_EQ(base::hexEncode(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  crypto::Key zero{};
  EXPECT_FALSE(crypto::x25519(shared, alice, zero)) << "a low-order point must be refused";
}

TEST(Crypto, AeadRejectsAnyChange) {
  crypto::Key key = crypto::generatePrivateKey();
  std::string msg = "sixteen byte msg and more";
  // Ciphertext is the message plus a 16-byte tag.
  std::vector<uint8_t> box(msg.size() + 16);
  crypto::seal(key, 7, bytes(msg), bytes("ad"), box.data());
  std::vector<uint8_t> out(msg.size());
  ASSERT_TRUE(crypto::open(key, 7, box, bytes("ad"), out.data()));
  EXPECT_EQ(std::string(out.begin(), out.end()), msg);
  EXPECT_FALSE(crypto::open(key, 8, box, bytes("ad"), out.data())) << "other counter";
  EXPECT_FALSE(crypto::open(key, 7, box, bytes("ae"), out.data())) << "other data";
  box[3] ^= 1;
  EXPECT_FALSE(crypto::open(key, 7, box, bytes("ad"), out.data())) << "flipped bit";
  // Ten bytes are fewer than a tag, so opening has nothing to authenticate and must fail.
  EXPECT_FALSE(crypto::open(key, 7, std::span(box).first(10), {}, out.data())) << "short";

  // Only the first byte of the 24-byte extended nonce is 1; the rest are zero, and changing that
  // byte alone must break opening.
  uint8_t nonce[24] = {1};
  std::vector<uint8_t> xbox(msg.size() + 16);
  crypto::xseal(key, nonce, bytes(msg), {}, xbox.data());
  EXPECT_TRUE(crypto::xopen(key, nonce, xbox, {}, out.data()));
  nonce[0] = 2;
  EXPECT_FALSE(crypto::xopen(key, nonce, xbox, {}, out.data()));
}

// The keyed contexts of the data path against an independent implementation,
// across sizes (empty, under a block, odd, full-size), in batches and one by
// one; a batch with a changed packet in the middle opens all the others.
TEST(Crypto, KeyedAeadMatchesIndependentImplementation) {
  crypto::Key key = crypto::generatePrivateKey();
  crypto::Aead aead(key);
  const size_t sizes[] = {0, 1, 15, 16, 63, 64, 65, 1420, 1436, 9000};
  std::vector<std::vector<uint8_t>> data;
  std::vector<crypto::Aead::Packet> pkts;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // Each buffer keeps 16 spare bytes after the data so that sealing in place can append the tag.
    std::vector<uint8_t> d(sizes[i] + 16);
    crypto::randomBytes(std::span(d).first(sizes[i]));
    data.push_back(d);
  }
  // The plaintexts are kept before sealBatch overwrites data in place; they are needed later for
  // the one-packet seal.
  const auto plain = data;
  auto ref = data;  // sealed by the other implementation
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // Counters start at 2^40, so bytes above the low 32 bits of the nonce are nonzero. Stepping by
    // 977 gives each packet its own nonce.
    uint64_t counter = (uint64_t(1) << 40) + i * 977;
    uint8_t nonce[12] = {};
    // The reference nonce is four zero bytes followed by the counter in little-endian. The batch
    // seal must build the same nonce, or its output would not match ref.
    for (int b = 0; b < 8; ++b) nonce[4 + b] = uint8_t(counter >> (8 * b));
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(ref[i].data(), &clen, data[i].data(), sizes[i], nullptr, 0,
                                              nullptr, nonce, key.data());
    // len starts as the plaintext length; sealing sets it to length plus tag, and opening sets it
    // back, or to 0 when a packet fails.
    pkts.push_back({counter, data[i].data(), sizes[i], false});
  }
  aead.sealBatch(pkts);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(pkts[i].len, sizes[i] + 16);
    EXPECT_EQ(data[i], ref[i]) << "size " << sizes[i];
    std::vector<uint8_t> one(sizes[i] + 16);
    crypto::seal(key, pkts[i].counter, std::span(plain[i]).first(sizes[i]), {}, one.data());
    EXPECT_EQ(one, ref[i]) << "per-packet seal, size " << sizes[i];
  }
  // Flips a bit in the ciphertext of the 63-byte packet, so only that packet's tag check fails
  // while the rest of the batch still opens.
  data[4][2] ^= 0x80;
  aead.openBatch(pkts);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    if (i == 4) {
      EXPECT_FALSE(pkts[i].ok);
      EXPECT_EQ(pkts[i].len, 0u);
      continue;
    }
    EXPECT_TRUE(pkts[i].ok) << "size " << sizes[i];
    EXPECT_EQ(pkts[i].len, sizes[i]);
  }
  // Short input, an associated-data mismatch and another counter fail.
  std::vector<uint8_t> box(32), out(32);
  // Seals the 16 zero bytes at the front of box in place, which fills all 32 bytes with ciphertext
  // and tag.
  aead.seal(5, std::span(box).first(16), bytes("ad"), box.data());
  EXPECT_TRUE(aead.open(5, box, bytes("ad"), out.data()));
  EXPECT_FALSE(aead.open(5, box, bytes("ae"), out.data()));
  EXPECT_FALSE(aead.open(6, box, bytes("ad"), out.data()));
  EXPECT_FALSE(aead.open(5, std::span(box).first(15), {}, out.data()));
}

// More threads than kept contexts use one key at once.
TEST(Crypto, KeyedAeadSharedByThreads) {
  crypto::Key key = crypto::generatePrivateKey();
  crypto::Aead sender(key), receiver(key);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 12; ++t) {
    // Twelve threads share one sender and one receiver, and each thread works on its own buffers.
    ts.emplace_back([&, t] {
      std::vector<uint8_t> bufs(16 * 1500);
      crypto::Aead::Packet pkts[16];
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 16; ++i) {
          uint8_t* d = bufs.data() + i * 1500;
          std::memset(d, t + i, 1400);
          // Counters are t*1,000,000 plus at most 199*16+15 = 3199, so no two packets in any
          // thread share a nonce. Filling with t+i makes a buffer swapped between packets show up.
          pkts[i] = {uint64_t(t) * 1000000 + uint64_t(round) * 16 + uint64_t(i), d, 1400, false};
        }
        sender.sealBatch(pkts);
        receiver.openBatch(pkts);
        for (int i = 0; i < 16; ++i) {
          uint8_t* d = bufs.data() + i * 1500;
          // Checking the first and last of the 1400 bytes catches a packet that is decrypted only
          // in part or with another packet's bytes.
          if (!pkts[i].ok || pkts[i].len != 1400 || d[0] != uint8_t(t + i) || d[1399] != uint8_t(t + i)) bad++;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Crypto, TimestampsGrowWithTime) {
  Wall t0 = std::chrono::system_clock::now();
  auto a = crypto::tai64n(t0);
  // The 50 ms step stays within one second, so only the sub-second part of the timestamp can make
  // b sort after a.
  auto b = crypto::tai64n(t0 + std::chrono::milliseconds(50));
  auto c = crypto::tai64n(t0 + std::chrono::seconds(2));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(ReplayFilter, Sequences) {
  const uint64_t W = ReplayFilter::kWindowSize;
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}},
      {"duplicate", {{0, true}, {0, false}, {1, true}, {1, false}}},
      {"reordered inside the window", {{5, true}, {2, true}, {4, true}, {2, false}, {3, true}}},
      {"far jump then old", {{0, true}, {W + 10, true}, {9, false}, {10, true}, {11, true}, {10, false}}},
      {"window edge", {{W + 64, true}, {64, true}, {63, false}, {64, false}}},
      {"huge jump clears the ring", {{1, true}, {1000000, true}, {1000000 - 1, true}, {1, false}}},
      {"limit", {{~uint64_t(0) - 8192, false}, {~uint64_t(0) - 8193, true}}},
  };
  for (auto& c : cases) {
    ReplayFilter f;
    int i = 0;
    for (auto& s : c.steps) {
      EXPECT_EQ(f.validate(s.counter, ~uint64_t(0) - 8192), s.accepted) << c.name << " step " << i;
      ++i;
    }
  }
}

TEST(ReplayFilter, EveryCounterOnceUnderShuffle) {
  ReplayFilter f;
  std::vector<uint64_t> counters;
  for (uint64_t i = 0; i < 5000; ++i) counters.push_back(i);
  // A deterministic shuffle within blocks of 1000 (inside the window).
  for (size_t b = 0; b < counters.size(); b += 1000)
    std::reverse(counters.begin() + b, counters.begin() + std::min(b + 1000, counters.size()));
  // The limit of 2^20 is above every counter, so only replay decides. The first pass accepts each
  // counter and the second refuses each one.
  for (auto c : counters) ASSERT_TRUE(f.validate(c, 1 << 20)) << c;
  for (auto c : counters) ASSERT_FALSE(f.validate(c, 1 << 20)) << c;
}

TEST(AllowedIps, LongestPrefixMatch) {
  AllowedIps t;
  // Owners are compared only by address; the int values play no part.
  int A = 1, B = 2, C = 3, D = 4;
  struct Entry {
    const char* prefix;
    const void* owner;
  };
  for (Entry e : std::initializer_list<Entry>{{"10.0.0.0/8", &A},
                                              {"10.1.0.0/16", &B},
                                              {"10.1.2.3/32", &C},
                                              {"0.0.0.0/0", &D},
                                              {"fd00::/8", &A},
                                              {"fd00:1::/32", &B},
                                              {"fd00:1::5/128", &C},
                                              {"192.168.7.99/24", &B}}) {  // host bits cleared
    auto p = Prefix::parse(e.prefix);
    ASSERT_TRUE(p) << e.prefix;
    t.insert(*p, e.owner);
  }
  auto addr = [](const char* text) {
    auto p = Prefix::parse(text);
    // A bare address parses as a prefix; its first 4 or 16 bytes form the lookup key, depending on
    // the family.
    return std::vector<uint8_t>(p->addr.begin(), p->addr.begin() + (p->v6 ? 16 : 4));
  };
  struct Lookup {
    const char* addr;
    const void* owner;
  };
  for (Lookup l : std::initializer_list<Lookup>{{"10.9.9.9", &A},
                                                {"10.1.9.9", &B},
                                                {"10.1.2.3", &C},
                                                {"10.1.2.4", &B},
                                                {"8.8.8.8", &D},
                                                {"192.168.7.1", &B},
                                                {"fd00::1", &A},
                                                {"fd00:1::5", &C},
                                                {"fd00:1::6", &B},
                                                {"fe80::1", nullptr}}) {
    EXPECT_EQ(t.lookup(addr(l.addr)), l.owner) << l.addr;
  }
  EXPECT_EQ(Prefix::parse("192.168.7.99/24")->toString(), "192.168.7.0/24");

  // Moving a prefix to another owner and removing owners.
  t.insert(*Prefix::parse("10.1.0.0/16"), &C);
  EXPECT_EQ(t.lookup(addr("10.1.9.9")), &C);
  t.remove(*Prefix::parse("10.1.0.0/16"), &B);  // not B's any more: no effect
  EXPECT_EQ(t.lookup(addr("10.1.9.9")), &C);
  t.removeOwner(&C);
  EXPECT_EQ(t.lookup(addr("10.1.2.3")), &A);
  EXPECT_EQ(t.lookup(addr("fd00:1::5")), &B);
  EXPECT_EQ(t.prefixesOf(&D).size(), 1u);
  // All owners at once give what each one alone gives.
  auto all = t.prefixesByOwner();
  EXPECT_FALSE(all.contains(&C));
  for (const void* o : {&A, &B, &D}) EXPECT_EQ(all[o], t.prefixesOf(o));
}

TEST(AllowedIps, ParseRejects) {
  for (const char* bad : {"", "10.0.0.0/33", "fd00::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/x", "hello",
                          "10.0.0.0/8/8", "1.2.3.4 /32"}) {
    EXPECT_FALSE(Prefix::parse(bad)) << bad;
  }
}

TEST(Messages, Classify) {
  using K = noise::MessageKind;
  auto msg = [](uint32_t type, size_t size) {
    // The type is written little-endian into the first four bytes and everything else stays zero,
    // so a type of 0x0101 puts a nonzero byte in the reserved field.
    std::vector<uint8_t> m(size);
    if (size >= 4) noise::storeLE32(m.data(), type);
    return m;
  };
  struct Case {
    std::vector<uint8_t> msg;
    K kind;
  };
  std::vector<Case> cases = {
      {msg(1, 148), K::kInitiation},  {msg(1, 147), K::kInvalid}, {msg(1, 149), K::kInvalid},
      {msg(2, 92), K::kResponse},     {msg(2, 93), K::kInvalid},  {msg(3, 64), K::kCookieReply},
      {msg(4, 32), K::kTransport},    {msg(4, 31), K::kInvalid},  {msg(4, 1500), K::kTransport},
      {msg(5, 148), K::kInvalid},     {msg(0x0101, 148), K::kInvalid},  // reserved bytes set
      {msg(0, 0), K::kInvalid},       {msg(1, 3), K::kInvalid},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(noise::classify(cases[i].msg), cases[i].kind) << i;
}

}  // namespace
}  // namespace merivane::wg
