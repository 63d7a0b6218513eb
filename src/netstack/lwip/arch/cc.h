// Compiler and platform definitions for lwIP on Linux/Windows x86-64.
#ifndef MERIVANE_LWIP_ARCH_CC_H
#define MERIVANE_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#ifndef BYTE_ORDER
// Default for x86-64 when the platform headers leave BYTE_ORDER undefined.
#define BYTE_ORDER LITTLE_ENDIAN
#endif

#define LWIP_NO_UNISTD_H 0
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_TIMEVAL_PRIVATE 0

#ifdef __cplusplus
extern "C" {
#endif
// C linkage so lwIP's C sources can call these; both are defined in core.cpp.
void merivane_lwip_assert(const char* msg, const char* file, int line);
uint32_t merivane_lwip_rand(void);
#ifdef __cplusplus
}
#endif

// lwIP diagnostics are discarded.
#define LWIP_PLATFORM_DIAG(x) do { } while (0)
// A failed assertion prints its location and aborts the process.
#define LWIP_PLATFORM_ASSERT(x) merivane_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() merivane_lwip_rand()

#endif
