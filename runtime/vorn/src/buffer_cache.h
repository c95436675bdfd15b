#ifndef VORN_SRC_BUFFER_CACHE_H
#define VORN_SRC_BUFFER_CACHE_H

// Message buffers kept per thread between calls.
//
// Every call used to allocate its message buffers and free them again. For a
// bulk message that is a large allocation and a large free per call; in glibc
// each of those first merges every small free chunk of the arena
// (malloc_consolidate), which then sends the next call's per-item allocations
// down the slow path, and a buffer beyond the mmap threshold is mapped and
// page-faulted afresh every time. A thread that reads or writes one large
// message usually reads or writes another of about the same size next, so it
// keeps a few buffers for itself:
//
//   - up to kMaxCachedBuffers buffers of at most kMaxCachedBufferBytes each
//     (kMaxCachedBytes in all), on the heap, reused as they are;
//   - up to kMaxLargeBuffers larger buffers (kMaxLargeBytes in all), each
//     mapped by itself and handed back to the kernel with MADV_FREE while it
//     waits: their pages cost nothing the kernel needs (they are reclaimed
//     first under memory pressure), and if they are still there when the
//     thread's next large message comes, that message costs neither a mapping
//     nor page faults. So a big message pins no memory, however long the
//     thread then stays idle. (A reader that grows a buffer step by step as a
//     large frame arrives goes through several of them per message.)
//
// A cached buffer serves only messages at least a quarter of its size, so a
// small message never ties up a large buffer. Threads: each thread has its own
// cache and takes no lock; a buffer may be released on another thread than the
// one that acquired it (it then joins that thread's cache). A buffer released
// while its thread is exiting is simply freed.

#include <cstddef>
#include <cstdint>

namespace brel::shelf::vorn::buffer_cache {

// Lists of a couple of thousand settings (what an application reads or writes
// at start-up) fit on the heap tier.
constexpr size_t kMaxCachedBufferBytes = size_t{256} * 1024;
// A call holds at most its request and its reply at once; in-process both
// ends run on the caller's thread, and an implementation may call out in turn.
constexpr size_t kMaxCachedBuffers = 4;
// What one thread keeps on the heap in all: two calls' worth of the largest.
constexpr size_t kMaxCachedBytes = 2 * kMaxCachedBufferBytes;
// A buffer grown by doubling up to a message of a hundred thousand settings
// (8.8 MB) goes through six sizes from 512 KiB; sixteen times the default
// frame limit in all. Beyond that a buffer is unmapped as soon as it is
// released.
constexpr size_t kMaxLargeBuffers = 8;
constexpr size_t kMaxLargeBytes = size_t{64} << 20;

// A buffer of at least `size` bytes; its real size is stored in *storage and
// must be given back with it. Throws std::bad_alloc.
uint8_t* Acquire(size_t size, size_t* storage);

// Takes back a buffer from Acquire (from any thread).
void Release(uint8_t* buffer, size_t storage) noexcept;

// The size Acquire gives a fresh buffer: rounded up so that messages that
// differ by a few bytes (key lists of slightly different lengths) share one.
size_t StorageFor(size_t size);

// Heap-tier buffers and bytes this thread keeps now, and its large buffers.
size_t CachedBuffers();
size_t CachedBytes();
size_t CachedLargeBuffers();

}  // namespace brel::shelf::vorn::buffer_cache

#endif  // VORN_SRC_BUFFER_CACHE_H
