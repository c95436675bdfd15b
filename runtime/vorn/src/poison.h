#ifndef VORN_SRC_POISON_H
#define VORN_SRC_POISON_H

// Memory the runtime keeps for reuse (cached buffers, pooled streams) is
// marked unaddressable under AddressSanitizer while it waits, so that a reader
// that kept a pointer into a message it gave back is caught as it would be
// after a real free.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ASAN 1
#endif
#endif

#ifdef VORN_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace brel::shelf::vorn {

inline void PoisonWhileKept(const void* p, size_t n) {
#ifdef VORN_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

inline void UnpoisonForUse(const void* p, size_t n) {
#ifdef VORN_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_POISON_H
