// The tunnel adapter of TUN mode: creating the device and giving it the
// mesh addresses. Windows configures the adapter with netsh, Linux with ip
// (iproute2); both run through a CommandRunner, never a shell. Both forms
// are built everywhere so that their argument lists can be tested.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/command.h"
#include "proto/netaddr.h"
#include "wg/tun.h"

namespace merivane::agent {

// Every tunnel device of the agent uses this MTU.
inline constexpr int kTunMTU = 1280;

// Creates the TUN adapter with the name and MTU 1280. Failure:
// "create TUN adapter (are you running as administrator/root?%s): %w".
base::Result<std::shared_ptr<wg::TunDevice>> createTUN(const std::string& name);

// The IPv4 mesh address on the adapter (with the mesh prefix's length),
// MTU 1280 and, where the system needs it, the link brought up. The
// platform's form.
base::Status configureInterface(platform::CommandRunner& run, const std::string& name,
                                const proto::IPAddr& addr, const proto::IPPrefix& prefix);
// The IPv6 mesh address with the IPv6 mesh prefix's length, without
// duplicate address detection. The platform's form.
base::Status configureInterface6(platform::CommandRunner& run, const std::string& name,
                                 const proto::IPAddr& addr6, const proto::IPPrefix& prefix6);

// The Windows forms (netsh).
base::Status configureInterfaceNetsh(platform::CommandRunner& run, const std::string& name,
                                     const proto::IPAddr& addr, const proto::IPPrefix& prefix);
base::Status configureInterface6Netsh(platform::CommandRunner& run, const std::string& name,
                                      const proto::IPAddr& addr6, const proto::IPPrefix& prefix6);

// The Linux forms (ip).
base::Status configureInterfaceIP(platform::CommandRunner& run, const std::string& name,
                                  const proto::IPAddr& addr, const proto::IPPrefix& prefix);
base::Status configureInterface6IP(platform::CommandRunner& run, const std::string& name,
                                   const proto::IPAddr& addr6, const proto::IPPrefix& prefix6);

// "255.192.0.0" for 10 bits.
std::string dottedMask(int bits);

}  // namespace merivane::agent
