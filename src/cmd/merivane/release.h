// The release command: makes the offline signing key and signs release
// packages with it (keygen, pubkey, sign, verify).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace merivane::cmd {

inline constexpr std::string_view kReleaseUsage =
    "usage:\n"
    "  merivane release keygen [--out FILE]\n"
    "  merivane release pubkey [--key FILE]\n"
    "  merivane release sign   --version V --file BINARY [--key FILE] [--component C] [--os OS] [--arch ARCH] "
    "[--notes TEXT] [--allow-downgrade] [--out FILE]\n"
    "  merivane release verify --file PACKAGE --public-key KEY\n";

// Runs release with the arguments after "release"; returns the exit code.
int cmdRelease(std::span<const std::string> args);

}  // namespace merivane::cmd
