#ifndef VORN_SRC_STREAM_POOL_H
#define VORN_SRC_STREAM_POOL_H

// Idle stream objects kept per thread for ConnectionHandler::Allocate.
//
// Free hands back a stream its caller was given; if nobody else holds it any
// more it is emptied (its borrowed buffer goes back to the buffer cache) and
// kept for the next Allocate on the same thread, so that a call's streams
// cost no allocation at all once the thread has made a call or two. A stream
// another owner still holds, or one given back while the pool is full, is
// only let go. A stream may be allocated on one connection or thread and given
// back on another; every stream object is alike once emptied.
//
// Threads: one pool per thread, no lock; concurrent callers on one connection
// each use their own thread's pool.

#include <cstddef>
#include <memory>

#include "vorn/byte_stream.h"

namespace brel::shelf::vorn::stream_pool {

// A thread holds at most a request and a reply per call in flight; nested
// in-process calls (an implementation calling another server) add a pair per
// level. Each idle stream costs about 300 bytes.
constexpr size_t kMaxPooledStreams = 8;

// A stream of exactly `capacity` bytes: a pooled one rearmed, else a new one.
// Throws std::bad_alloc.
std::shared_ptr<ByteStream> Take(size_t capacity);

// Keeps `stream` for a later Take if this is its only owner and there is room.
void Give(std::shared_ptr<ByteStream>&& stream) noexcept;

// Streams this thread keeps now.
size_t Pooled();

}  // namespace brel::shelf::vorn::stream_pool

#endif  // VORN_SRC_STREAM_POOL_H
