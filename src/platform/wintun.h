// The Wintun adapter as the engine's tunnel device (Windows only). The
// driver's library, wintun.dll, is loaded at run time from the folder of
// the executable; its documented functions are declared here, the library
// itself is never shipped with the program.
#pragma once

#include <memory>
#include <string>

#include "wg/tun.h"

namespace merivane::platform {

// Creates (or opens) the adapter with the name, in tunnel type "Merivane",
// without asking for a particular GUID, and starts its packet session.
// Errors: "load wintun.dll: ..." when the library is missing or incomplete,
// "create adapter NAME: ..." from the driver.
base::Result<std::shared_ptr<wg::TunDevice>> createWintun(const std::string& name, int mtu);

}  // namespace merivane::platform
