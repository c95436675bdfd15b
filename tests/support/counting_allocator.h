#ifndef ZEB_TESTS_SUPPORT_COUNTING_ALLOCATOR_H
#define ZEB_TESTS_SUPPORT_COUNTING_ALLOCATOR_H

// Replaces the global operator new/delete of the test binary so that a test can
// count the allocations made on its own thread within a scope, see the largest
// one, and make a chosen allocation fail with std::bad_alloc.
//
// Include from exactly one source file of a test binary: the replacement
// functions are ordinary (non-inline) definitions.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace zeb_testing {

struct AllocationState {
  bool counting = false;
  size_t count = 0;
  size_t largest = 0;
  // Index (0-based, within the scope) of the allocation that throws; -1: none.
  long failAt = -1;
};

inline AllocationState& ThreadAllocationState() {
  static thread_local AllocationState state;
  return state;
}

// Counts the allocations of the current thread while it lives. Not nestable.
// Read the results after the scope (or keep gtest assertions out of it): an
// assertion that fails allocates too.
class ScopedAllocationCounter {
 public:
  explicit ScopedAllocationCounter(long failAt = -1) {
    AllocationState& s = ThreadAllocationState();
    s = AllocationState{};
    s.failAt = failAt;
    s.counting = true;
  }
  ~ScopedAllocationCounter() { ThreadAllocationState().counting = false; }
  ScopedAllocationCounter(const ScopedAllocationCounter&) = delete;
  ScopedAllocationCounter& operator=(const ScopedAllocationCounter&) = delete;
};

// Runs `f` and answers what it allocated on this thread.
template <typename F>
AllocationState CountAllocations(F&& f) {
  {
    ScopedAllocationCounter counter;
    f();
  }
  return ThreadAllocationState();
}

}  // namespace zeb_testing

void* operator new(std::size_t size) {
  zeb_testing::AllocationState& s = zeb_testing::ThreadAllocationState();
  if (s.counting) {
    if (s.failAt >= 0 && static_cast<size_t>(s.failAt) == s.count) {
      ++s.count;
      throw std::bad_alloc();
    }
    ++s.count;
    if (size > s.largest) s.largest = size;
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// gcc pairs the inlined delete with the new-expression it came from and warns
// that free() does not match operator new; here both ends are malloc/free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

#endif  // ZEB_TESTS_SUPPORT_COUNTING_ALLOCATOR_H
