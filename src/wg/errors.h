// Error values that the engine and the devices under it recognise by kind.
#pragma once

#include "base/error.h"

namespace merivane::wg {

using base::Error;
using base::Result;
using base::Status;

// A tunnel device write batch larger than the device accepts.
inline constexpr const char* kKindTooManySegments = "too_many_segments";
// A read or send on a closed device or socket.
inline constexpr const char* kKindClosed = "closed";
// Open on a socket layer that is already open.
inline constexpr const char* kKindBindOpen = "bind_open";
// An endpoint that the socket layer did not make.
inline constexpr const char* kKindWrongEndpoint = "wrong_endpoint_type";

inline Error errTooManySegments() { return Error("too many segments").withKind(kKindTooManySegments); }
inline Error errClosed() { return Error("use of closed network connection").withKind(kKindClosed); }
inline Error errBindOpen() { return Error("bind is already open").withKind(kKindBindOpen); }
inline Error errWrongEndpoint() {
  return Error("endpoint type does not correspond with bind type").withKind(kKindWrongEndpoint);
}

inline bool isTooManySegments(const Error& e) { return e.is(kKindTooManySegments); }
inline bool isClosed(const Error& e) { return e.is(kKindClosed); }

}  // namespace merivane::wg
