// Fuzzes the reading of "state.json" as the agent and the local commands
// do it, with arbitrary file contents. Nothing may crash it; a state that
// keeps its key writes out to text that reads back to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/state.h"
#include "base/record.h"

using namespace merivane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  agent::FileReader read = [&](const std::string&) -> base::Result<std::string> { return text; };

  auto ls = agent::loadStateFrom("/state", read);
  check(ls.found);
  if (!ls.newKey) {
    check(agent::publicKeyOf(ls.priv).has_value());
    std::string out = agent::encodeState(ls.state);
    agent::nodeState again;
    check(base::rec::fromJSON(out, again).has_value());
    check(agent::encodeState(again) == out);
  }
  (void)agent::LoadState("/state", read);
  return 0;
}
