#include "platform/machine.h"

namespace merivane::platform {

base::Result<std::vector<uint8_t>> securityDescriptor(const std::string& path) {
  return base::failf("{}: access lists are read on Windows only", path);
}

std::optional<std::string> machineRegistryText(std::string_view, std::string_view) { return std::nullopt; }

std::vector<std::string> fixedDrives() { return {"/"}; }

}  // namespace merivane::platform
