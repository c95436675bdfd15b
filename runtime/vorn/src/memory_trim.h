#ifndef VORN_SRC_MEMORY_TRIM_H
#define VORN_SRC_MEMORY_TRIM_H

#include <cstddef>

namespace brel::shelf::vorn {

// Gives memory the process has freed back to the system soon, off the
// caller's thread.
//
// The C allocator keeps what a connection freed in its arenas for reuse; after
// a client that made its server hold many objects leaves, that can be tens of
// MiB the process never needs again. A server end asks for a trim when it lets
// go of many stubs at once (on Close, or when its tables shrink). The trim
// (malloc_trim) runs on a helper thread made on first use, at most once per
// kMinTrimInterval however often it is asked for, so neither a serving thread
// nor a burst of closing connections pays for it. Without glibc it does
// nothing. Never throws.
void RequestMemoryTrim() noexcept;

// Trims done so far (for the test library).
size_t MemoryTrimCount();

// A server end that lets go of at least this many stubs at once asks for a
// trim. Fewer cost well under a MiB, which the allocator reuses for the next
// calls anyway.
inline constexpr size_t kTrimAfterStubs = 1024;

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_MEMORY_TRIM_H
