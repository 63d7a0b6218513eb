// The scan command: prints this device's security report, applies fixes
// with confirmation, or asks the running agent to scan and report.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "posture/posture.h"

namespace merivane::cmd {

// Runs the scan command with the arguments after "scan"; returns the exit
// code (2 flags, 1 failure).
int cmdScan(std::span<const std::string> args, std::FILE* in = stdin, std::FILE* out = stdout,
            std::FILE* err = stderr);

// The report as printed; all adds the checks that passed or are unknown.
std::string printScanReport(const posture::Report& r, bool all);

// The fix flow for one finding ID or "all": each fix is shown and, unless
// yes, applied only after "y" or "yes" on in.
void applyFixes(const posture::Report& r, std::string_view id, bool yes, std::FILE* in, std::FILE* out,
                const std::function<posture::FixResult(const posture::Finding&)>& runFix);

}  // namespace merivane::cmd
