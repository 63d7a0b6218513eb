/*
 * Adds certificate pinning to OpenSSL client contexts. Each SSL_CTX made here carries a PinConfig
 * in an ex-data slot and uses verifyChain in place of the library's chain check. verifyChain first
 * compares the server's leaf with the pin list and otherwise falls back to X509_verify_cert. A
 * process-wide Shared holds the current context and the standard one. Install writes pins into the
 * standard context's PinConfig under both mutexes, so contexts already handed out use the new pins
 * on their next handshake. A failure message is kept per connection in a second ex-data slot and
 * read back with verifyError.
 */
#include "tlspin/tlspin.h"

#include "base/inet.h"
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "base/text.h"

namespace merivane::tlspin {

namespace {

using base::fail;

// Aborts instead of returning an error, so callers always get a full 32-byte digest.
std::array<uint8_t, 32> sha256(const uint8_t* data, size_t n) {
  std::array<uint8_t, 32> md{};
  unsigned int len = 0;
  if (EVP_Digest(data, n, md.data(), &len, EVP_sha256(), nullptr) != 1 || len != md.size()) {
    std::abort();  // cannot fail with a fixed digest and valid sizes
  }
  return md;
}

// The pin list attached to one client configuration.
struct PinConfig {
  // Guards installed and pins, because Install may change them while handshakes on other threads
  // read them.
  std::mutex mu;
  bool installed = false;
  std::string pins;
};

// Registered as the free callback of the context slot, so a PinConfig is deleted when its SSL_CTX
// is freed.
void freePinConfig(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<PinConfig*>(ptr);
}

// Deletes the per-connection message when its SSL is freed.
void freeString(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int pinConfigIndex() {
  // A function-local static, so the slot index is allocated once, with thread-safe initialization,
  // and every context uses the same slot.
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePinConfig);
  return idx;
}

int verifyErrorIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeString);
  return idx;
}

PinConfig* pinConfigOf(SSL_CTX* ctx) {
  return static_cast<PinConfig*>(SSL_CTX_get_ex_data(ctx, pinConfigIndex()));
}

// The old message is deleted first because SSL_set_ex_data only overwrites the pointer and does
// not free it.
void setVerifyError(SSL* ssl, std::string msg) {
  if (!ssl) return;
  auto* old = static_cast<std::string*>(SSL_get_ex_data(ssl, verifyErrorIndex()));
  delete old;
  SSL_set_ex_data(ssl, verifyErrorIndex(), new std::string(std::move(msg)));
}

// Replaces the library's chain check: a pinned leaf is accepted as it is;
// anything else must verify normally (system roots, server name).
int verifyChain(X509_STORE_CTX* sctx, void*) {
  // libssl stores the connection under this well-known index before calling the callback; the
  // result may still be null, which every use below checks.
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (!leaf) {
    setVerifyError(ssl, "server sent no certificate");
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  bool installed = false;
  std::string pins;
  if (ssl) {
    // The config is copied under the lock and the lock released, so hashing and chain verification
    // run without holding the mutex.
    if (PinConfig* cfg = pinConfigOf(SSL_get_SSL_CTX(ssl))) {
      std::lock_guard lk(cfg->mu);
      installed = cfg->installed;
      pins = cfg->pins;
    }
  }
  // A pinned leaf is accepted without checking its chain, expiry or host name; the error is set to
  // OK so the handshake reports success.
  if (installed && Matches(pins, leaf)) {
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  // This uses the roots loaded by SSL_CTX_set_default_verify_paths and the name or address that
  // prepareClient set on the connection.
  if (X509_verify_cert(sctx) == 1) return 1;
  // With pins installed, the message names the leaf's hex pin so it can be compared with the
  // installed one.
  if (installed) {
    setVerifyError(ssl, fmt::format(
        "the server's certificate (fingerprint {}) is not the one this device was set up with; "
        "if the server really changed its certificate, reinstall with the new fingerprint",
        Pins(leaf).hex));
  } else {
    setVerifyError(ssl, std::string("tls: failed to verify certificate: ") +
                            X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx)));
  }
  // Without this, a rejection with X509_V_OK as its error would fail the handshake with no stated
  // reason.
  if (X509_STORE_CTX_get_error(sctx) == X509_V_OK) {
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_UNSPECIFIED);
  }
  return 0;
}

ContextPtr newContext(bool installed, std::string pins) {
  // Aborts on failure, so every caller receives a usable context.
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) std::abort();
  ContextPtr ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(raw);
  // With SSL_VERIFY_PEER, a 0 from verifyChain aborts the handshake.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(raw, verifyChain, nullptr);
  // ALPN wire format: each protocol name follows its length byte. sizeof minus one leaves out the
  // literal's terminating NUL.
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(raw, alpn, sizeof(alpn) - 1);
  auto* cfg = new PinConfig();
  cfg->installed = installed;
  cfg->pins = std::move(pins);
  // The context now owns cfg; freePinConfig deletes it together with the context.
  SSL_CTX_set_ex_data(raw, pinConfigIndex(), cfg);
  return ctx;
}

// The shared configuration and whether it is still the standard one.
struct Shared {
  std::mutex mu;
  ContextPtr current;
  ContextPtr standard;

  static Shared& get() {
    static auto* s = new Shared();  // lives for the whole process
    return *s;
  }
  // Both pointers start equal; Install treats that equality as "not replaced".
  Shared() { standard = current = newContext(false, ""); }
};

}  // namespace

// i2d with a null output pointer allocates the buffer, which must be released with OPENSSL_free. A
// pin stays empty when its encoding fails.
CertPins Pins(X509* cert) {
  CertPins p;
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n > 0) {
    p.hex = base::hexEncode(sha256(der, static_cast<size_t>(n)));
    OPENSSL_free(der);
  }
  unsigned char* spki = nullptr;
  // The SPKI covers only the key and its algorithm, so this pin survives reissuing with the same
  // key, while the hex pin changes with any field.
  n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
  if (n > 0) {
    p.spki = "sha256//" + base::base64Encode(sha256(spki, static_cast<size_t>(n)));
    OPENSSL_free(spki);
  }
  return p;
}

base::Result<CertPins> pinsOfPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("out of memory");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return fail("no certificate in PEM text");
  CertPins p = Pins(cert);
  X509_free(cert);
  return p;
}

// For example, "  AB:CD ef  " becomes "abcdef". The prefix test is case-sensitive, so
// "SHA256//AbC=" is lower-cased as a whole.
std::string normalize(std::string_view pin) {
  std::string_view t = base::trimSpace(pin);
  if (base::startsWith(t, "sha256//")) return std::string(t);
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    if (c == ':' || c == ' ') continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

bool Valid(std::string_view pin) {
  std::string n = normalize(pin);
  if (base::startsWith(n, "sha256//")) {
    // substr(8) drops the eight-character "sha256//" prefix.
    auto raw = base::base64Decode(std::string_view(n).substr(8));
    return raw && raw->size() == 32;
  }
  auto raw = base::hexDecode(n);
  return raw && raw->size() == 32;
}

bool Matches(std::string_view pinList, X509* cert) {
  if (!cert) return false;
  CertPins p;
  bool computed = false;
  // Pins are computed lazily and at most once, so a list of only blank items costs no hashing.
  for (const std::string& item : base::split(pinList, ',')) {
    std::string n = normalize(item);
    if (n.empty()) continue;
    if (!computed) {
      p = Pins(cert);
      computed = true;
    }
    // Both sides are in normalized form: p.hex is lower-case with no separators, and p.spki keeps
    // its exact case.
    if (n == p.hex || n == p.spki) return true;
  }
  return false;
}

base::Status Install(std::string_view pinList) {
  // Every item is validated before shared state is touched, so a bad list leaves the earlier pins
  // in force.
  for (const std::string& item : base::split(pinList, ',')) {
    std::string_view t = base::trimSpace(item);
    if (t.empty()) continue;
    if (!Valid(t)) {
      return base::failf(
          "{}: {} is not a certificate fingerprint (64 hex characters, or sha256//<base64>)",
          "MERIVANE_SERVER_PIN", base::quote(t));
    }
  }
  Shared& s = Shared::get();
  std::lock_guard lk(s.mu);
  // Pins stored in a context that is no longer current would not reach new connections, so Install
  // refuses.
  if (s.current != s.standard) return fail("default HTTP transport was replaced");
  PinConfig* cfg = pinConfigOf(s.standard.get());
  std::lock_guard clk(cfg->mu);
  cfg->installed = true;
  // The raw list is stored; Matches normalizes each item at check time.
  cfg->pins = std::string(pinList);
  return {};
}

ContextPtr clientContext() {
  Shared& s = Shared::get();
  std::lock_guard lk(s.mu);
  // Returns a copy of the shared_ptr, so the context stays alive for the caller after a later
  // replacement.
  return s.current;
}

void setClientContext(ContextPtr ctx) {
  Shared& s = Shared::get();
  std::lock_guard lk(s.mu);
  // A null context restores the standard one, along with any pins installed in it.
  s.current = ctx ? std::move(ctx) : s.standard;
}

void resetClientContext() {
  // Built before taking the lock. Contexts handed out earlier stay alive with their old pins for
  // as long as their holders keep them.
  ContextPtr fresh = newContext(false, "");
  Shared& s = Shared::get();
  std::lock_guard lk(s.mu);
  s.standard = s.current = std::move(fresh);
}

ContextPtr makeClientContext(std::string_view pinList) {
  // Only a non-blank item turns pin checking on; an empty or all-blank list gives installed =
  // false and the normal check alone.
  bool any = false;
  for (const std::string& item : base::split(pinList, ',')) {
    if (!base::trimSpace(item).empty()) any = true;
  }
  return newContext(any, std::string(pinList));
}

base::Status prepareClient(SSL* ssl, std::string_view host) {
  std::string h(host);
  if (h.empty()) return fail("no server name to verify");
  unsigned char addr[16];
  bool isIP = inet_pton(AF_INET, h.c_str(), addr) == 1 || inet_pton(AF_INET6, h.c_str(), addr) == 1;
  if (isIP) {
    // SNI carries only host names, so an IP literal sets only the address that the certificate
    // must list.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) != 1) {
      return base::failf("cannot check the certificate for {}", h);
    }
    return {};
  }
  // Sends the name as SNI and makes the chain check require it in the certificate.
  if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1 || SSL_set1_host(ssl, h.c_str()) != 1) {
    return base::failf("cannot check the certificate for {}", h);
  }
  // A wildcard must be a whole label: "*.example.test" can match, but "w*.example.test" cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return {};
}

std::string verifyError(const SSL* ssl) {
  if (!ssl) return "";
  auto* s = static_cast<std::string*>(SSL_get_ex_data(ssl, verifyErrorIndex()));
  // Empty when no check has failed on this connection.
  return s ? *s : std::string();
}

}  // namespace merivane::tlspin
