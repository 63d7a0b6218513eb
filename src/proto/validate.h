// Rules for names, DNS settings and durations that the device and the
// coordination server apply alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace merivane::proto {

// Any text as a DNS label: the part before the first "." (unless the text
// starts with it), lower-cased, letters and digits kept, each run of other
// characters after a kept one turned into a single "-", trailing "-" cut,
// at most 63 characters; "device" when nothing remains.
std::string dnsLabel(std::string_view s);

// 1 to 200 characters of dot-separated parts, each non-empty, under 64
// characters, its own dnsLabel and not starting with "-".
bool validDNSDomain(std::string_view s);

// A plain IPv4 address usable as a DNS server: not 0.0.0.0, loopback,
// multicast, link-local, 255.255.255.255 or the name-service address
// 100.100.100.100.
bool validSplitServer(std::string_view s);

// Minutes from "45" (minutes), "2d" (days) or a duration text with the units
// s, m and h of at least one minute ("90s", "1h30m"; rounded down to whole
// minutes). An empty text gives 0. Otherwise fails with
// "%q: use something like 30m, 2h or 1d".
base::Result<int64_t> parseAccessDuration(std::string_view s);

// A package ID: ^[A-Za-z0-9][A-Za-z0-9.+_-]{0,127}$
bool validPackageID(std::string_view s);

// A time of day: ^([01][0-9]|2[0-3]):[0-5][0-9]$
bool validTimeOfDay(std::string_view s);

}  // namespace merivane::proto
