// Fuzzes the STUN codec with arbitrary datagrams: no input may crash it,
// and every decoded answer must survive a round trip through the builder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "stun/stun.h"

using namespace merivane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  bool is = stun::Is(b);
  auto resp = stun::ParseResponse(b);
  if (resp && !is) {
    std::abort();  // a parsed answer is always a STUN message
  }
  if (resp) {
    auto again = stun::ParseResponse(stun::SuccessResponse(resp->txID, resp->mapped));
    if (!again || again->mapped != resp->mapped || again->txID != resp->txID) {
      std::abort();
    }
  }
  auto req = stun::ParseRequest(b);
  if (req && !is) {
    std::abort();
  }
  return 0;
}
