#ifndef VORN_SRC_MEMORY_TRIM_H
#define VORN_SRC_MEMORY_TRIM_H

#include <cstddef>

#include "vorn/memory_trim.h"

namespace brel::shelf::vorn {

// RequestMemoryTrim (vorn/memory_trim.h) runs at most once per
// kMinTrimInterval. A server end asks for one when it lets go of many stubs
// at once (on Close, or when its tables shrink).

// Trims done so far (for the test library).
size_t MemoryTrimCount();

// A server end that lets go of at least this many stubs at once asks for a
// trim. Fewer cost well under a MiB, which the allocator reuses for the next
// calls anyway.
inline constexpr size_t kTrimAfterStubs = 1024;

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_MEMORY_TRIM_H
