#ifndef VORN_MEMORY_TRIM_H
#define VORN_MEMORY_TRIM_H

// Giving freed memory back to the system.
//
// The C allocator keeps what a server freed in its arenas for reuse; after a
// client that made its server hold much (objects, parked calls) leaves, that
// can be tens of MiB the process never needs again. A server that has just
// let go of much at once asks for a trim: it runs (malloc_trim) on a helper
// thread made on first use, a moment later and at most once a second however
// often it is asked for, so neither the asking thread nor a burst of askers
// pays for it. Without glibc it does nothing. Never throws; any thread.

#include "vorn/export.h"

namespace brel::shelf::vorn {

VORN_EXPORT void RequestMemoryTrim() noexcept;

}  // namespace brel::shelf::vorn

#endif  // VORN_MEMORY_TRIM_H
