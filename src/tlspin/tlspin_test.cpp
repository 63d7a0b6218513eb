/*
 * Tests the pinning helpers with two freshly generated self-signed certificates shared across the
 * PinsTest suite. The tests check the shape of both pins, normalization, and which spellings Valid
 * accepts and Matches recognizes. They check how Install validates its list and behaves when the
 * shared context is replaced and restored. They also check that prepareClient accepts a name and
 * both IP families but rejects an empty host.
 */
#include "tlspin/tlspin.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "base/text.h"

namespace merivane::tlspin {
namespace {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};

// Returns a null pointer when the text holds no certificate; callers assert on it.
std::unique_ptr<X509, X509Free> parsePEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(c);
}

// "ab:cd:..." in upper case.
std::string colonUpper(const std::string& hex) {
  std::string out;
  // Steps over pairs of digits: a 64-digit pin gives 32 groups joined by 31 colons. The input must
  // have even length.
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(hex[i]));
    out += static_cast<char>(std::toupper(hex[i + 1]));
  }
  return out;
}

class PinsTest : public ::testing::Test {
 protected:
  // Generated once for the whole suite. Two separate calls give different keys and serials, so all
  // their pins differ.
  static void SetUpTestSuite() {
    auto a = makeSelfSigned();
    auto b = makeSelfSigned();
    ASSERT_TRUE(a && b);
    // Copied into static heap objects, which TearDownTestSuite deletes and resets to null.
    certA = new SelfSigned(*a);
    certB = new SelfSigned(*b);
  }
  static void TearDownTestSuite() {
    delete certA;
    delete certB;
    certA = certB = nullptr;
  }
  static inline SelfSigned* certA = nullptr;
  static inline SelfSigned* certB = nullptr;
};

TEST_F(PinsTest, PinsOfCertificate) {
  const CertPins& p = certA->pins;
  EXPECT_EQ(p.hex.size(), 64u);
  EXPECT_EQ(p.hex, base::toLower(p.hex));
  ASSERT_TRUE(base::startsWith(p.spki, "sha256//"));
  auto raw = base::base64Decode(p.spki.substr(8));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
  auto again = pinsOfPEM(certA->certPem);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hex, p.hex);
  EXPECT_EQ(again->spki, p.spki);
  EXPECT_NE(certB->pins.hex, p.hex);
  EXPECT_NE(certB->pins.spki, p.spki);
  // Text with no PEM block yields an error, not empty pins.
  EXPECT_FALSE(pinsOfPEM("not a certificate"));
}

TEST(Normalize, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  AB:CD ef  ", "abcdef"},
      {"sha256//AbC+/=", "sha256//AbC+/="},
      {" sha256//AbC= ", "sha256//AbC="},
      {"SHA256//AbC=", "sha256//abc="},  // only the exact prefix keeps its case
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.want) << c.in;
}

TEST_F(PinsTest, ValidAndMatches) {
  const std::string hex = certA->pins.hex;
  const std::string spki = certA->pins.spki;
  const std::string b64 = spki.substr(8);
  struct Case {
    std::string name, pin;
    bool valid, matches;
  };
  const Case cases[] = {
      {"hex", hex, true, true},
      {"upper hex with colons", colonUpper(hex), true, true},
      {"hex with spaces", " " + hex.substr(0, 10) + " " + hex.substr(10) + " ", true, true},
      {"spki", spki, true, true},
      {"base64 without prefix", b64, false, false},
      {"other certificate", certB->pins.hex, true, false},
      {"other spki", certB->pins.spki, true, false},
      {"short hex", hex.substr(0, 62), false, false},
      {"non-hex", std::string(64, 'g'), false, false},
      {"spki of 31 bytes", "sha256//" + base::base64Encode(std::string(31, 'x')), false, false},
      {"spki not base64", "sha256//!!!!", false, false},
      {"empty", "", false, false},
  };
  auto cert = parsePEM(certA->certPem);
  ASSERT_TRUE(cert);
  for (const auto& c : cases) {
    EXPECT_EQ(Valid(c.pin), c.valid) << c.name;
    EXPECT_EQ(Matches(c.pin, cert.get()), c.matches) << c.name;
  }
  // Blank items and a non-matching pin are skipped before the upper-case, colon-separated pin
  // matches.
  EXPECT_TRUE(Matches(" , " + certB->pins.hex + ",," + colonUpper(hex), cert.get()));
  EXPECT_FALSE(Matches(" , ,", cert.get()));
  EXPECT_FALSE(Matches(hex, nullptr));
}

TEST_F(PinsTest, Install) {
  // Starts from a fresh standard context, so state left by another test cannot make Install fail.
  resetClientContext();
  // The error quotes the bad item after trimming, so " abc:DEF " is reported as "abc:DEF".
  auto bad = Install(certA->pins.hex + ", abc:DEF ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "MERIVANE_SERVER_PIN: \"abc:DEF\" is not a certificate fingerprint "
            "(64 hex characters, or sha256//<base64>)");
  auto b64 = Install(certA->pins.spki.substr(8));
  ASSERT_FALSE(b64);
  EXPECT_NE(b64.error().message().find("is not a certificate fingerprint"), std::string::npos);

  // A leading blank item is skipped, and hex and SPKI pins may be mixed in one list.
  EXPECT_TRUE(Install(" ," + certA->pins.hex + "," + certB->pins.spki));

  auto standard = clientContext();
  setClientContext(makeClientContext());
  auto replaced = Install(certA->pins.hex);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "default HTTP transport was replaced");
  // Null restores the very same standard context, so Install works again.
  setClientContext(nullptr);
  EXPECT_EQ(clientContext(), standard);
  EXPECT_TRUE(Install(certA->pins.hex));
  // The reset gives a new context, which also drops these pins for later tests.
  resetClientContext();
  EXPECT_NE(clientContext(), standard);
}

TEST(PrepareClient, NamesAndAddresses) {
  auto ctx = makeClientContext();
  for (const char* host : {"example.test", "127.0.0.1", "::1"}) {
    // A fresh SSL for each host, because prepareClient's settings stay on the connection.
    SSL* ssl = SSL_new(ctx.get());
    EXPECT_TRUE(prepareClient(ssl, host)) << host;
    // No handshake has run, so no failure message exists.
    EXPECT_EQ(verifyError(ssl), "");
    SSL_free(ssl);
  }
  SSL* ssl = SSL_new(ctx.get());
  EXPECT_FALSE(prepareClient(ssl, ""));
  SSL_free(ssl);
}

}  // namespace
}  // namespace merivane::tlspin
