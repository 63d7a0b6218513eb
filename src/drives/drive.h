// The drive command's work: the shares this computer can open (through the
// local endpoint) and mapping a share as a Windows network drive with the
// WebDAV client service and "net use".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "drives/files.h"
#include "platform/command.h"

namespace merivane::drives {

inline constexpr std::string_view kDefaultDrivesAddr = "127.0.0.1:5005";

// "http://" + addr + "/dav/".
std::string driveBaseURL(std::string_view addr);

// The shares of the listing at the base URL (30-second limit).
base::Result<std::vector<driveShare>> listDrives(const std::string& addr, const base::Context& ctx);
// "%-24s %-6s %s%s": name, access, the share's WebDAV URL.
std::string driveRow(const driveShare& s, std::string_view baseURL);

// "Z:" from "z", "Z:" or "z:"; "*" (the next free letter) when empty.
std::string driveLetter(std::string_view arg);

// Maps the share: starts the WebClient service when it is not running, then
// "net use DRIVE URL /persistent:yes". out gets the notices and the
// programs' output.
base::Status mountDrive(platform::CommandRunner& run, const std::string& addr, const std::string& share,
                        std::string_view drive, const std::function<void(std::string_view)>& out);
// "net use ARG /delete /y"; its result is ignored.
void unmountDrive(platform::CommandRunner& run, const std::string& arg,
                  const std::function<void(std::string_view)>& out);

}  // namespace merivane::drives
