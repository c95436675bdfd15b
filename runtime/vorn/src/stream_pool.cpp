#include "stream_pool.h"

#include <utility>

#include "per_thread.h"
#include "poison.h"

namespace brel::shelf::vorn::stream_pool {

namespace {

struct Pool {
  std::shared_ptr<ByteStream> streams[kMaxPooledStreams];
  size_t count = 0;

  ~Pool() {
    while (count > 0) {
      std::shared_ptr<ByteStream>& stream = streams[--count];
      UnpoisonForUse(stream->data(), ByteStream::kInlineCapacity);
      stream.reset();
    }
  }
};

Pool* ThisThread() { return PerThread<Pool>::Get(); }

}  // namespace

std::shared_ptr<ByteStream> Take(size_t capacity) {
  if (Pool* pool = ThisThread(); pool != nullptr && pool->count > 0) {
    std::shared_ptr<ByteStream> stream = std::move(pool->streams[--pool->count]);
    UnpoisonForUse(stream->data(), ByteStream::kInlineCapacity);
    stream->Rearm(capacity);  // on bad_alloc the stream is simply dropped
    return stream;
  }
  return std::make_shared<ByteStream>(capacity);
}

void Give(std::shared_ptr<ByteStream>&& stream) noexcept {
  std::shared_ptr<ByteStream> taken = std::move(stream);
  // Only the sole owner may recycle: anyone else holding it could still read
  // it, and would find another message there.
  if (!taken || taken.use_count() != 1) return;
  Pool* pool = ThisThread();
  if (pool == nullptr || pool->count == kMaxPooledStreams) return;
  taken->Rearm(0);  // cannot throw: capacity 0 needs no storage
  PoisonWhileKept(taken->data(), ByteStream::kInlineCapacity);  // its inline bytes, now
  pool->streams[pool->count++] = std::move(taken);
}

size_t Pooled() {
  const Pool* pool = ThisThread();
  return pool != nullptr ? pool->count : 0;
}

}  // namespace brel::shelf::vorn::stream_pool
