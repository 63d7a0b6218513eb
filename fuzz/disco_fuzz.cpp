// Fuzzes the discovery codecs with arbitrary datagrams: no input may crash
// them, a parsed plain message must marshal back to the same bytes, an
// opened message must seal back to one that opens to the same record, and
// a message sealed from the input must open again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "proto/disco.h"

using namespace merivane;

namespace {

proto::DiscoSecret fixedKey() {
  proto::DiscoSecret k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const proto::DiscoSecret key = fixedKey();
  std::span<const uint8_t> b(data, size);

  auto plain = proto::ParseDisco(b);
  check(plain.has_value() == proto::IsDisco(b));
  if (plain) {
    auto again = proto::Marshal(*plain);
    check(again.size() == size && std::memcmp(again.data(), data, size) == 0);
  }

  auto opened = proto::OpenDisco(b, key);
  check(!opened || proto::IsSealedDisco(b));
  check(proto::SealedDiscoSender(b).has_value() == proto::IsSealedDisco(b));
  if (opened) {
    auto re = proto::OpenDisco(proto::seal(*opened, key, opened->Sealed), key);
    check(re && re->Type == opened->Type && re->TxID == opened->TxID && re->Payload == opened->Payload &&
          re->Sealed == opened->Sealed);
  }

  // Seal a record made from the input, so that the opening path is walked
  // with valid boxes too.
  if (size >= 1 + proto::kDiscoTxIDLen) {
    proto::Disco d;
    d.Type = static_cast<uint8_t>(data[0] & 0x7f);
    std::memcpy(d.TxID.data(), data + 1, proto::kDiscoTxIDLen);
    d.Payload.assign(reinterpret_cast<const char*>(data) + 13, size - 13);
    base::Time t = (data[0] & 0x80) ? base::Time::fromUnix(1700000000, 5000000) : base::Time{};
    auto m = proto::seal(d, key, t);
    auto back = proto::OpenDisco(m, key);
    check(back && back->Type == d.Type && back->TxID == d.TxID && back->Payload == d.Payload &&
          back->Sealed == t);
  }

  auto cm = proto::ParseCallMe(std::string_view(reinterpret_cast<const char*>(data), size));
  check(cm.endpoints.size() <= proto::kMaxCallMeEndpoints);
  return 0;
}
