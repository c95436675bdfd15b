#include "buffer_cache.h"

#include <new>

namespace brel::shelf::vorn::buffer_cache {

namespace {

// A cached buffer may serve a message this many times smaller than itself;
// below that a fresh small buffer is cheaper than tying up a large one.
constexpr size_t kMaxOversize = 4;
// Fresh buffers are rounded up to steps of an eighth of their power of two
// (at most 12.5% slack), but never to less than a cache line.
constexpr size_t kStepsPerPowerOfTwo = 8;
constexpr size_t kMinStep = 64;

struct Entry {
  uint8_t* buffer;
  size_t storage;
};

// Trivially destructible, so it stays readable while the thread's other
// thread-locals are destroyed: a stream one of them holds may be released
// after the cache is gone.
thread_local bool t_cache_gone = false;

// Most recently released first. Trivially constructible, so that reaching it
// costs no initialisation; the destructor frees what is left when the thread
// exits, and from then on buffers of this thread are freed at once.
struct Cache {
  Entry entries[kMaxCachedBuffers];
  size_t count;
  size_t bytes;

  ~Cache() {
    t_cache_gone = true;
    while (count > 0) DropOldest();
  }

  void DropOldest() {
    --count;
    bytes -= entries[count].storage;
    ::operator delete(entries[count].buffer);
  }
};

thread_local Cache t_cache;

Cache* ThisThread() { return t_cache_gone ? nullptr : &t_cache; }

}  // namespace

size_t StorageFor(size_t size) {
  if (size > kMaxCachedBufferBytes) return size;  // never cached: no slack
  size_t power = 1;
  while (power * 2 <= size) power *= 2;
  size_t step = power / kStepsPerPowerOfTwo;
  if (step < kMinStep) step = kMinStep;
  return (size + step - 1) / step * step;
}

uint8_t* Acquire(size_t size, size_t* storage) {
  if (Cache* cache = ThisThread(); cache != nullptr && size <= kMaxCachedBufferBytes) {
    size_t best = cache->count;
    for (size_t i = 0; i < cache->count; ++i) {
      const size_t s = cache->entries[i].storage;
      if (s >= size && s / kMaxOversize <= size &&
          (best == cache->count || s < cache->entries[best].storage)) {
        best = i;
      }
    }
    if (best != cache->count) {
      const Entry taken = cache->entries[best];
      for (size_t i = best + 1; i < cache->count; ++i) cache->entries[i - 1] = cache->entries[i];
      --cache->count;
      cache->bytes -= taken.storage;
      *storage = taken.storage;
      return taken.buffer;
    }
  }
  const size_t rounded = StorageFor(size);
  auto* buffer = static_cast<uint8_t*>(::operator new(rounded));
  *storage = rounded;
  return buffer;
}

void Release(uint8_t* buffer, size_t storage) noexcept {
  if (buffer == nullptr) return;
  Cache* cache = ThisThread();
  if (cache == nullptr || storage > kMaxCachedBufferBytes) {
    ::operator delete(buffer);
    return;
  }
  // Make room at the front; what falls off the end is the least recently used.
  while (cache->count > 0 &&
         (cache->count == kMaxCachedBuffers || cache->bytes + storage > kMaxCachedBytes)) {
    cache->DropOldest();
  }
  for (size_t i = cache->count; i > 0; --i) cache->entries[i] = cache->entries[i - 1];
  cache->entries[0] = Entry{buffer, storage};
  ++cache->count;
  cache->bytes += storage;
}

size_t CachedBuffers() {
  const Cache* cache = ThisThread();
  return cache != nullptr ? cache->count : 0;
}

size_t CachedBytes() {
  const Cache* cache = ThisThread();
  return cache != nullptr ? cache->bytes : 0;
}

}  // namespace brel::shelf::vorn::buffer_cache
