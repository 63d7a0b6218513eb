// The hidden installer step "msi-setup": the Windows installer package runs
// it with its properties; the work is done by the installer package.
#pragma once

#include <span>
#include <string>

namespace merivane::cmd {

// Runs the installation script with the installer's arguments; returns the
// process exit status.
int cmdMsiSetup(std::span<const std::string> args);

}  // namespace merivane::cmd
