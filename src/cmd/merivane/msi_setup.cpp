/*
 * Forwards the msi-setup arguments to installer::msiSetup together with the system MSI
 * environment.
 */
#include "cmd/merivane/msi_setup.h"

#include "installer/msi.h"

namespace merivane::cmd {

int cmdMsiSetup(std::span<const std::string> args) {
  return installer::msiSetup(args, installer::systemMsiEnv());
}

}  // namespace merivane::cmd
