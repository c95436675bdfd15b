#ifndef VORN_SRC_BUFFER_CACHE_H
#define VORN_SRC_BUFFER_CACHE_H

// Message buffers kept per thread between calls.
//
// Every call used to allocate its message buffers and free them again; for a
// bulk message that is a large allocation and a large free per call, and in
// glibc each of those first merges every small free chunk of the arena
// (malloc_consolidate), which then makes the next call's per-item allocations
// take the slow path. A thread that reads or writes one large message usually
// reads or writes another of about the same size next, so it keeps a few
// buffers for itself.
//
// Bounded: a thread keeps at most kMaxCachedBuffers buffers and kMaxCachedBytes
// bytes, and never one larger than kMaxCachedBufferBytes, so a single big
// message does not pin memory for the thread's life. Threads: each thread has
// its own cache and takes no lock; a buffer may be released on another thread
// than the one that acquired it (it then joins that thread's cache). A buffer
// released while its thread is exiting is simply freed.

#include <cstddef>
#include <cstdint>

namespace brel::shelf::vorn::buffer_cache {

// Lists of a few thousand settings (the bulk calls users make at start-up or
// for an import) fit; anything larger is freed after use.
constexpr size_t kMaxCachedBufferBytes = 256 * 1024;
// A call holds at most its request and its reply at once; in-process both
// ends run on the caller's thread, and an implementation may call out in turn.
constexpr size_t kMaxCachedBuffers = 4;
// What one thread may keep in all: two calls' worth of the largest messages.
constexpr size_t kMaxCachedBytes = 2 * kMaxCachedBufferBytes;

// A buffer of at least `size` bytes; its real size is stored in *storage and
// must be given back with it. Throws std::bad_alloc.
uint8_t* Acquire(size_t size, size_t* storage);

// Takes back a buffer from Acquire (from any thread).
void Release(uint8_t* buffer, size_t storage) noexcept;

// The rounding Acquire applies to a fresh buffer: sizes that differ by a few
// bytes (a key list of slightly different lengths) share one cached buffer.
size_t StorageFor(size_t size);

// Buffers and bytes this thread keeps now.
size_t CachedBuffers();
size_t CachedBytes();

}  // namespace brel::shelf::vorn::buffer_cache

#endif  // VORN_SRC_BUFFER_CACHE_H
