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
  return entry.buffer != nullptr && entry.storage >= size && entry.storage / kMaxOversize <= size;
}

uint8_t* MapLarge(size_t storage) {
  void* p = ::mmap(nullptr, storage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

void UnmapLarge(const Entry& entry) {
  if (entry.buffer == nullptr) return;
  UnpoisonForUse(entry.buffer, entry.storage);
  ::munmap(entry.buffer, entry.storage);
}

// Heap tier most recently released first; the destructor frees what is left
// when the thread exits.
struct Cache {
  Entry entries[kMaxCachedBuffers] = {};
  size_t count = 0;
  size_t bytes = 0;
  Entry large = {};

  ~Cache() {
    while (count > 0) DropOldest();
    UnmapLarge(large);
  }

  void DropOldest() {
    --count;
    bytes -= entries[count].storage;
    UnpoisonForUse(entries[count].buffer, entries[count].storage);
    ::operator delete(entries[count].buffer);
  }

  uint8_t* TakeSmall(size_t size, size_t* storage) {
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

  void KeepSmall(uint8_t* buffer, size_t storage) {
    // Make room at the front; what falls off the end is the least recently used.
    while (count > 0 && (count == kMaxCachedBuffers || bytes + storage > kMaxCachedBytes)) {
      DropOldest();
    }
    for (size_t i = count; i > 0; --i) entries[i] = entries[i - 1];
    PoisonWhileKept(buffer, storage);
    entries[0] = Entry{buffer, storage};
    ++count;
    bytes += storage;
  }

  void KeepLarge(uint8_t* buffer, size_t storage) {
    // Without MADV_FREE (kernels before 4.5) a kept buffer would pin its pages.
    if (storage > kMaxLargeBufferBytes || ::madvise(buffer, storage, MADV_FREE) != 0) {
      ::munmap(buffer, storage);
      return;
    }
    UnmapLarge(large);
    PoisonWhileKept(buffer, storage);
    large = Entry{buffer, storage};
  }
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
  if (size <= kMaxCachedBufferBytes) {
    if (cache != nullptr) {
      if (uint8_t* buffer = cache->TakeSmall(size, storage)) return buffer;
    }
    const size_t rounded = StorageFor(size);
    auto* buffer = static_cast<uint8_t*>(::operator new(rounded));
    *storage = rounded;
    return buffer;
  }
  if (cache != nullptr && Fits(cache->large, size)) {
    const Entry taken = cache->large;
    cache->large = Entry{nullptr, 0};
    *storage = taken.storage;
    UnpoisonForUse(taken.buffer, taken.storage);
    return taken.buffer;
  }
  const size_t rounded = StorageFor(size);
  uint8_t* buffer = MapLarge(rounded);
  *storage = rounded;
  return buffer;
}

void Release(uint8_t* buffer, size_t storage) noexcept {
  if (buffer == nullptr) return;
  Cache* cache = ThisThread();
  if (storage > kMaxCachedBufferBytes) {
    if (cache != nullptr) {
      cache->KeepLarge(buffer, storage);
    } else {
      ::munmap(buffer, storage);
    }
    return;
  }
  if (cache != nullptr) {
    cache->KeepSmall(buffer, storage);
  } else {
    ::operator delete(buffer);
  }
}

size_t CachedBuffers() {
  const Cache* cache = ThisThread();
  return cache != nullptr ? cache->count : 0;
}

size_t CachedBytes() {
  const Cache* cache = ThisThread();
  return cache != nullptr ? cache->bytes : 0;
}

bool HoldsLargeBuffer() {
  const Cache* cache = ThisThread();
  return cache != nullptr && cache->large.buffer != nullptr;
}

}  // namespace brel::shelf::vorn::buffer_cache
