// Certificate pinning for every TLS client connection of the process.
//
// A pin is either "sha256//" + the standard Base64 of the SHA-256 of a
// certificate's SubjectPublicKeyInfo, or the SHA-256 of the certificate's DER
// bytes as 64 hexadecimal digits (colons and spaces ignored, any letter
// case). A pin list is pins separated by ","; blank items are skipped.
//
// The process shares one TLS client configuration (clientContext()). Its
// certificate check accepts a leaf that matches an installed pin, and
// otherwise requires a chain that verifies against the system's roots for
// the server name. Without pins installed only the normal check applies.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace merivane::tlspin {

// The two pins of a certificate.
struct CertPins {
  std::string hex;   // SHA-256 of the DER bytes, 64 lower-case hex digits
  std::string spki;  // "sha256//" + Base64 of the SHA-256 of the public key info
};

CertPins Pins(X509* cert);
// Pins of the first certificate of a PEM text.
base::Result<CertPins> pinsOfPEM(std::string_view pem);

// Trims spaces; "sha256//..." stays as it is; any other text loses every ":"
// and " " and is lower-cased.
std::string normalize(std::string_view pin);

// Whether pin (after normalize) is a well-formed pin.
bool Valid(std::string_view pin);

// True when any non-empty item of pinList equals one of cert's pins.
bool Matches(std::string_view pinList, X509* cert);

// Checks every non-blank item of pinList and installs the list into the
// shared client configuration. Fails without installing anything when an
// item is not a pin, or when the shared configuration has been replaced.
base::Status Install(std::string_view pinList);

using ContextPtr = std::shared_ptr<SSL_CTX>;

// The process's shared TLS client configuration (TLS 1.2 or later, ALPN
// "http/1.1", the certificate check above).
ContextPtr clientContext();

// Replaces the shared configuration. A later Install then fails with
// "default HTTP transport was replaced".
void setClientContext(ContextPtr ctx);

// Puts back a fresh standard configuration without pins, as at process start.
void resetClientContext();

// A separate client configuration with the same check and its own pin list
// (for connections that carry a pin of their own). An empty list gives the
// normal check only.
ContextPtr makeClientContext(std::string_view pinList = {});

// Prepares a client connection made from one of the configurations above
// for the server name host (a DNS name or an IP literal, without brackets):
// sets the name to present and the name or address the certificate must be
// valid for.
base::Status prepareClient(SSL* ssl, std::string_view host);

// The message of the certificate check that failed on this connection, or
// empty. A failed handshake reports this text rather than the library's.
std::string verifyError(const SSL* ssl);

}  // namespace merivane::tlspin

namespace merivane::tlspin {

// A self-signed certificate and its key, for tests and development servers.
struct SelfSigned {
  std::string certPem;
  std::string keyPem;
  CertPins pins;
};

// Makes an ECDSA P-256 key and a certificate valid for the given DNS names
// and IP addresses (default "localhost", "127.0.0.1", "::1") for the given
// number of days.
base::Result<SelfSigned> makeSelfSigned(std::vector<std::string> hosts = {}, int days = 365);

}  // namespace merivane::tlspin
