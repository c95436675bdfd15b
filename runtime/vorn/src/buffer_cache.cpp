#include "buffer_cache.h"

#include <sys/mman.h>

#include <new>

#include "per_thread.h"
#include "poison.h"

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

bool Fits(const Entry& entry, size_t size) {
  return entry.storage >= size && entry.storage / kMaxOversize <= size;
}

void FreeHeap(const Entry& entry) {
  UnpoisonForUse(entry.buffer, entry.storage);
  ::operator delete(entry.buffer);
}

void Unmap(const Entry& entry) {
  UnpoisonForUse(entry.buffer, entry.storage);
  ::munmap(entry.buffer, entry.storage);
}

uint8_t* Map(size_t storage) {
  void* p = ::mmap(nullptr, storage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

// Buffers most recently released first, within a count and a byte bound;
// `drop` gives one back for good.
template <size_t kMaxBuffers, size_t kMaxBytes, void (*drop)(const Entry&)>
struct Tier {
  Entry entries[kMaxBuffers] = {};
  size_t count = 0;
  size_t bytes = 0;

  ~Tier() {
    while (count > 0) DropOldest();
  }

  void DropOldest() {
    --count;
    bytes -= entries[count].storage;
    drop(entries[count]);
  }

  // The smallest buffer that fits, or null.
  uint8_t* Take(size_t size, size_t* storage) {
    size_t best = count;
    for (size_t i = 0; i < count; ++i) {
      if (Fits(entries[i], size) && (best == count || entries[i].storage < entries[best].storage)) {
        best = i;
      }
    }
    if (best == count) return nullptr;
    const Entry taken = entries[best];
    for (size_t i = best + 1; i < count; ++i) entries[i - 1] = entries[i];
    --count;
    bytes -= taken.storage;
    *storage = taken.storage;
    UnpoisonForUse(taken.buffer, taken.storage);
    return taken.buffer;
  }

  // Makes room at the front; what falls off the end is the least recently used.
  void Keep(const Entry& entry) {
    while (count > 0 && (count == kMaxBuffers || bytes + entry.storage > kMaxBytes)) DropOldest();
    for (size_t i = count; i > 0; --i) entries[i] = entries[i - 1];
    PoisonWhileKept(entry.buffer, entry.storage);
    entries[0] = entry;
    ++count;
    bytes += entry.storage;
  }
};

struct Cache {
  Tier<kMaxCachedBuffers, kMaxCachedBytes, FreeHeap> heap;
  Tier<kMaxLargeBuffers, kMaxLargeBytes, Unmap> mapped;
};

Cache* ThisThread() { return PerThread<Cache>::Get(); }

}  // namespace

size_t StorageFor(size_t size) {
  size_t power = 1;
  while (power <= size / 2) power *= 2;
  size_t step = power / kStepsPerPowerOfTwo;
  if (step < kMinStep) step = kMinStep;
  return (size + step - 1) / step * step;
}

uint8_t* Acquire(size_t size, size_t* storage) {
  Cache* cache = ThisThread();
  const bool onHeap = size <= kMaxCachedBufferBytes;
  if (cache != nullptr) {
    uint8_t* buffer = onHeap ? cache->heap.Take(size, storage) : cache->mapped.Take(size, storage);
    if (buffer != nullptr) return buffer;
  }
  const size_t rounded = StorageFor(size);
  uint8_t* buffer = onHeap ? static_cast<uint8_t*>(::operator new(rounded)) : Map(rounded);
  *storage = rounded;
  return buffer;
}

void Release(uint8_t* buffer, size_t storage) noexcept {
  if (buffer == nullptr) return;
  const Entry entry{buffer, storage};
  Cache* cache = ThisThread();
  if (storage <= kMaxCachedBufferBytes) {
    if (cache != nullptr) {
      cache->heap.Keep(entry);
    } else {
      FreeHeap(entry);
    }
    return;
  }
  // Without MADV_FREE (kernels before 4.5) a kept mapping would pin its pages.
  if (cache != nullptr && storage <= kMaxLargeBytes && ::madvise(buffer, storage, MADV_FREE) == 0) {
    cache->mapped.Keep(entry);
  } else {
    Unmap(entry);
  }
}

size_t CachedBuffers() {
  const Cache* cache = ThisThread();
  return cache != nullptr ? cache->heap.count : 0;
}

size_t CachedBytes() {
  const Cache* cache = ThisThread();
  return cache != nullptr ? cache->heap.bytes : 0;
}

size_t CachedLargeBuffers() {
  const Cache* cache = ThisThread();
  return cache != nullptr ? cache->mapped.count : 0;
}

}  // namespace brel::shelf::vorn::buffer_cache
