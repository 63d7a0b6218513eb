// The local time zone's offset, the same on every platform.
#pragma once

#include <cstdint>

namespace merivane::base {

// The local zone's offset east of UTC, in seconds, at an instant (seconds
// since the Unix epoch); 0 when it cannot be known.
int32_t localOffsetAt(int64_t unix);

}  // namespace merivane::base
