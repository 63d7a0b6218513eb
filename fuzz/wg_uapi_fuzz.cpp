// The configuration text: any "set" body must either apply or fail cleanly,
// and "get" must still answer afterwards.
#include <cstdint>
#include <string_view>

#include "wg/device.h"
#include "wg/memory.h"

using namespace merivane::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Device* dev = [] {
    DeviceOptions o;
    o.logf = merivane::base::Logf::discard();
    o.timerThread = false;
    o.workers = 1;
    return new Device(std::make_shared<MemTun>(), std::make_shared<MemBind>(std::make_shared<MemNet>()), o);
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)dev->ipcSet(text);
  (void)dev->ipcGet();
  (void)dev->ipcSet("replace_peers=true\n");
  return 0;
}
