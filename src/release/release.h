// Signed releases: the manifest that describes a binary, its Ed25519
// signature over a fixed text, the ".mvrel" package that carries both with
// the binary, the passphrase-protected signing key file, and the version
// order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/time.h"

namespace merivane::release {

// The text in front of the manifest bytes that a signature covers.
inline constexpr std::string_view kSignedPrefix = "merivane-release-v1\n";
// The first bytes of a package file.
inline constexpr std::string_view kPackageMagic = "MVREL1\n";
// The largest signed record a package may carry.
inline constexpr uint32_t kMaxSignedLen = 1048576;
inline constexpr std::string_view kKeyFileType = "merivane-release-signing-key";
// scrypt cost of new key files.
inline constexpr int64_t kScryptN = 65536;

using PublicKey = std::vector<uint8_t>;        // 32 bytes
using PrivateKey = std::array<uint8_t, 64>;    // Ed25519 seed followed by the public key

struct Manifest {
  std::string component;  // "merivane", "merivane-relay" or "merivane-coord"
  std::string version;
  std::string os;
  std::string arch;
  std::string sha256;  // lowercase hex of the binary
  int64_t size = 0;
  std::string notes;
  base::Time created;
  bool allow_downgrade = false;

  // "os/arch".
  std::string Platform() const { return os + "/" + arch; }

  bool operator==(const Manifest&) const = default;
  static constexpr std::string_view kName = "Manifest";
  static constexpr auto fields() {
    using namespace base::rec;
    using M = Manifest;
    return std::make_tuple(field("component", &M::component), field("version", &M::version),
                           field("os", &M::os), field("arch", &M::arch), field("sha256", &M::sha256),
                           field("size", &M::size), field("notes", &M::notes, kOmit),
                           field("created", &M::created),
                           field("allow_downgrade", &M::allow_downgrade, kOmit));
  }
};

// A manifest as signed: its exact JSON bytes, the signature and the signer's
// key ID.
struct Signed {
  base::rec::Bytes manifest;
  base::rec::Bytes signature;
  std::string key_id;

  bool operator==(const Signed&) const = default;
  static constexpr std::string_view kName = "Signed";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("manifest", &Signed::manifest), field("signature", &Signed::signature),
                           field("key_id", &Signed::key_id));
  }
};

// The bytes a signature covers: kSignedPrefix followed by the manifest JSON.
std::string signedText(std::string_view manifestJSON);

// Lowercase hex of the first 8 bytes of the key's SHA-256.
std::string KeyID(const PublicKey& pub);
std::string EncodePublic(const PublicKey& pub);
// Surrounding white space is ignored; exactly 32 bytes of Base64.
base::Result<PublicKey> ParsePublic(std::string_view text);
// The public half of a private key.
PublicKey publicOf(const PrivateKey& priv);

// The release key fixed when the program was built (Base64 text), or empty.
std::string_view builtinKey();

// Signs m (a zero "created" becomes now, UTC).
base::Result<Signed> Sign(const PrivateKey& priv, Manifest m);
// The manifest, when one of the trusted keys signed it and it is complete.
base::Result<Manifest> Verify(const Signed& s, const std::vector<PublicKey>& trusted);
// The binary has the manifest's size and SHA-256.
base::Status CheckBinary(const Manifest& m, std::string_view binary);
// The lowercase hex SHA-256 of data, as manifests carry it.
std::string SHA256Hex(std::string_view data);

// Writes the package: magic, length, signed record, binary; the first write
// error is returned.
using Writer = std::function<base::Status(std::string_view)>;
base::Status WritePackage(const Writer& w, const Signed& s, std::string_view binary);

struct Package {
  Signed sig;
  std::string binary;
};
base::Result<Package> ReadPackage(std::string_view data);

// Signs a binary: the template with "sha256" and "size" filled in. Gives the
// package bytes and the manifest as signed.
struct Built {
  std::string package;
  Manifest manifest;
};
base::Result<Built> BuildPackage(const PrivateKey& priv, std::string_view binary, const Manifest& tmpl);

// A new key file protected by the passphrase, and its public key.
struct GeneratedKey {
  std::string file;
  PublicKey pub;
};
base::Result<GeneratedKey> GenerateKeyFile(std::string_view passphrase);
// Opens a key file with its passphrase.
base::Result<PrivateKey> LoadKeyFile(const std::string& path, std::string_view passphrase);
// The public key of a key file (no passphrase needed).
base::Result<PublicKey> PublicFromKeyFile(const std::string& path);

// Version order: -1, 0 or 1.
int Compare(std::string_view a, std::string_view b);

}  // namespace merivane::release
