// Fuzzes the release package reader and what a device does with a package
// before it installs it: reading the package, checking the signature with a
// fixed trusted key, decoding the signed manifest and checking the binary
// against it. The first byte picks the form of the rest:
//   0  a whole package as it is downloaded
//   1  manifest JSON, signed here, so that the manifest checks are reached
//   2  two version texts (split at the first line feed) for the version order
//   3  a public key text
// Nothing may crash, a package read must write back to the same bytes, and
// the version order must be antisymmetric.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "release/release.h"

using namespace merivane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Signer {
  release::PrivateKey priv{};
  release::PublicKey pub;
  Signer() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (size_t i = 0; i < sizeof seed; i++) seed[i] = static_cast<unsigned char>(i * 11 + 3);
    pub.resize(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_seed_keypair(pub.data(), priv.data(), seed);
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

void install(const release::Signed& s, std::string_view binary) {
  auto m = release::Verify(s, {signer().pub});
  if (!m) return;
  (void)m->Platform();
  (void)release::CheckBinary(*m, binary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto p = release::ReadPackage(in);
      if (!p) return 0;
      std::string again;
      auto st = release::WritePackage(
          [&](std::string_view part) -> base::Status {
            again.append(part);
            return {};
          },
          p->sig, p->binary);
      check(st.has_value());
      auto back = release::ReadPackage(again);
      check(back && back->sig == p->sig && back->binary == p->binary);
      install(p->sig, p->binary);
      break;
    }
    case 1: {
      // The manifest up to the first NUL, the binary after it.
      size_t cut = in.find('\0');
      std::string_view js = in.substr(0, cut);
      std::string_view binary = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
      release::Signed s;
      s.manifest.data.assign(js.begin(), js.end());
      std::string text = release::signedText(js);
      s.signature.data.resize(crypto_sign_BYTES);
      crypto_sign_detached(s.signature.data.data(), nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                           text.size(), signer().priv.data());
      s.key_id = release::KeyID(signer().pub);
      check(release::Verify(s, {}).has_value() == false);
      install(s, binary);
      break;
    }
    case 2: {
      size_t cut = in.find('\n');
      std::string_view a = in.substr(0, cut);
      std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
      int ab = release::Compare(a, b), ba = release::Compare(b, a);
      check(ab >= -1 && ab <= 1 && ab == -ba);
      check(release::Compare(a, a) == 0);
      break;
    }
    case 3: {
      auto k = release::ParsePublic(in);
      if (k) {
        auto again = release::ParsePublic(release::EncodePublic(*k));
        check(again && *again == *k);
      }
      break;
    }
  }
  return 0;
}
