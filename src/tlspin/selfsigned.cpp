/*
 * Builds a throwaway self-signed server certificate. It generates a P-256 key and fills an X.509
 * v3 certificate whose issuer is its own subject. It adds a subject alternative name for each
 * host, plus extensions that limit the certificate to a server leaf. It signs the certificate with
 * its own key using SHA-256 and returns certificate and key as PEM text, with the pins computed by
 * Pins. The Deleter template lets each unique_ptr release its OpenSSL object on every early
 * return.
 */
#include "base/inet.h"
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>

#include "tlspin/tlspin.h"

namespace merivane::tlspin {

namespace {

// Binds an OpenSSL free function as a stateless deleter, so each smart pointer frees its object
// with the matching library call.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Copies everything the memory BIO has accumulated; a zero or negative length gives an empty
// string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The buffer is only scratch space for the parse; 16 bytes fits an IPv6 address.
bool isIP(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

base::Result<SelfSigned> makeSelfSigned(std::vector<std::string> hosts, int days) {
  // The first host becomes the subject CN, so the default certificate is named "localhost".
  if (hosts.empty()) hosts = {"localhost", "127.0.0.1", "::1"};
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::fail("make self-signed certificate: key generation failed");
  CertPtr cert(X509_new());
  if (!cert) return base::fail("make self-signed certificate: out of memory");

  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) std::abort();
  // Clearing the top bit keeps the 128-bit serial positive when read as a DER INTEGER; for
  // example, a first byte of 0xC3 becomes 0x43.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Backdated one hour, so a client whose clock runs slightly behind still sees the certificate as
  // already valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Widened to long before multiplying; days = 365 gives 31,536,000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = hosts.front();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("merivane development"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);

  std::string san;
  for (const std::string& h : hosts) {
    if (!san.empty()) san += ",";
    // For example, {"localhost", "::1"} gives "DNS:localhost,IP:::1".
    san += (isIP(h) ? "IP:" : "DNS:") + h;
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject, so extensions that refer to the issuer
  // resolve to the certificate itself.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, std::string> exts[] = {
      {NID_subject_alt_name, san},
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // Only the SAN value depends on the input, so a failed extension is reported against the host
    // list.
    if (!ext) return base::failf("make self-signed certificate: bad host list {}", san);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return base::fail("make self-signed certificate: signing failed");
  }

  SelfSigned out;
  BioPtr cb(BIO_new(BIO_s_mem()));
  BioPtr kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::fail("make self-signed certificate: PEM encoding failed");
  }
  out.certPem = bioText(cb.get());
  out.keyPem = bioText(kb.get());
  // Pins are taken from the signed certificate, so they equal what a client computes from the
  // handshake.
  out.pins = Pins(cert.get());
  return out;
}

}  // namespace merivane::tlspin
