// Replaces the global operator new and delete of the binary it is linked into
// (and, through symbol interposition, of the shared libraries it loads), so
// that allocations made inside libzeb and libvorn are counted too. Linked as an
// object file, never from an archive, so that the replacement always wins.

#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace zeb_bench {
namespace {
// These three are constant-initialized, so they are ready even when a static constructor elsewhere
// calls operator new before dynamic initialization reaches this file.
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_bytes{0};

// Runs inside operator new, so it must not allocate or it would recurse. It is called before the
// memory is obtained, so a request that then fails is still counted. It adds the size as asked:
// new of 0 bytes adds one allocation and 0 bytes, though malloc is asked for 1.
inline void Note(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
  }
}

void* Allocate(std::size_t size) {
  Note(size);
  // malloc(0) may return null, which the next line would take for a failure; operator new owes its
  // caller a non-null pointer even for size 0.
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  Note(size);
  void* p = nullptr;
  const std::size_t alignment = static_cast<std::size_t>(align);
  // posix_memalign accepts only a power of two that is a multiple of sizeof(void*), so with 8-byte
  // pointers an alignment of 4 is raised to 8. It reports failure through its return value.
  if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment,
                     size != 0 ? size : 1) != 0) {
    throw std::bad_alloc();
  }
  return p;
}
}  // namespace

void StartCountingAllocations() {
  // Zeroed before the switch goes on; the other way round, allocations noted in between would be
  // lost.
  g_allocations.store(0, std::memory_order_relaxed);
  g_bytes.store(0, std::memory_order_relaxed);
  g_counting.store(true, std::memory_order_seq_cst);
}

void StopCountingAllocations() { g_counting.store(false, std::memory_order_seq_cst); }

uint64_t CountedAllocations() { return g_allocations.load(std::memory_order_relaxed); }
uint64_t CountedAllocationBytes() { return g_bytes.load(std::memory_order_relaxed); }

}  // namespace zeb_bench

// Keeps the operators exported even under -fvisibility=hidden; hidden definitions could not
// interpose on those the shared libraries use.
#define ZEB_BENCH_VISIBLE __attribute__((visibility("default")))

ZEB_BENCH_VISIBLE void* operator new(std::size_t size) { return zeb_bench::Allocate(size); }
ZEB_BENCH_VISIBLE void* operator new[](std::size_t size) { return zeb_bench::Allocate(size); }
// An exception leaving a noexcept function would terminate the process, so bad_alloc becomes the
// null that nothrow callers test for.
ZEB_BENCH_VISIBLE void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return zeb_bench::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
ZEB_BENCH_VISIBLE void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return zeb_bench::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
ZEB_BENCH_VISIBLE void* operator new(std::size_t size, std::align_val_t align) {
  return zeb_bench::AllocateAligned(size, align);
}
ZEB_BENCH_VISIBLE void* operator new[](std::size_t size, std::align_val_t align) {
  return zeb_bench::AllocateAligned(size, align);
}
ZEB_BENCH_VISIBLE void* operator new(std::size_t size, std::align_val_t align,
                                     const std::nothrow_t&) noexcept {
  try {
    return zeb_bench::AllocateAligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
ZEB_BENCH_VISIBLE void* operator new[](std::size_t size, std::align_val_t align,
                                       const std::nothrow_t&) noexcept {
  try {
    return zeb_bench::AllocateAligned(size, align);
  } catch (...) {
    return nullptr;
  }
}

// Every form of delete ends in free, which takes memory from both malloc and posix_memalign and
// ignores null. The size and alignment arguments are therefore unused, and releases are not
// counted.
ZEB_BENCH_VISIBLE void operator delete(void* p) noexcept { std::free(p); }
ZEB_BENCH_VISIBLE void operator delete[](void* p) noexcept { std::free(p); }
ZEB_BENCH_VISIBLE void operator delete(void* p, std::size_t) noexcept { std::free(p); }
ZEB_BENCH_VISIBLE void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
ZEB_BENCH_VISIBLE void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
ZEB_BENCH_VISIBLE void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
ZEB_BENCH_VISIBLE void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
ZEB_BENCH_VISIBLE void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
ZEB_BENCH_VISIBLE void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
ZEB_BENCH_VISIBLE void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
ZEB_BENCH_VISIBLE void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
ZEB_BENCH_VISIBLE void operator delete[](void* p, std::align_val_t,
                                         const std::nothrow_t&) noexcept {
  std::free(p);
}
