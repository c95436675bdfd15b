#include "vorn/byte_stream.h"

#include "buffer_cache.h"

namespace brel::shelf::vorn {

namespace {

std::string UnderflowMessage(size_t requested, size_t remaining) {
  return "vorn: stream underflow: asked for " + std::to_string(requested) + " bytes, " +
         std::to_string(remaining) + " left";
}

std::string OverflowMessage(size_t requested, size_t capacity_left) {
  return "vorn: stream overflow: writing " + std::to_string(requested) + " bytes with " +
         std::to_string(capacity_left) + " bytes of capacity left";
}

// A buffer this many times larger than the message it would hold is given
// back rather than kept by a rearmed stream.
constexpr size_t kMaxKeptOversize = 4;

}  // namespace

StreamUnderflowError::StreamUnderflowError(size_t requested, size_t remaining)
    : StreamUnderflowError(UnderflowMessage(requested, remaining), requested, remaining) {}

StreamUnderflowError::StreamUnderflowError(const std::string& message, size_t requested,
                                           size_t remaining)
    : std::runtime_error(message), requested_(requested), remaining_(remaining) {}

StreamOverflowError::StreamOverflowError(size_t requested, size_t capacity_left)
    : std::logic_error(OverflowMessage(requested, capacity_left)) {}

void ByteStream::ThrowOverflow(size_t requested, size_t left) {
  throw StreamOverflowError(requested, left);
}

void ByteStream::ThrowUnderflow(size_t requested, size_t left) {
  throw StreamUnderflowError(requested, left);
}

// The bytes are left uninitialised: only bytes that were written (or that a
// transport declared written) can ever be read back, whatever an earlier
// message left in a reused buffer.
void ByteStream::AttachStorage(size_t capacity) {
  buffer_ = buffer_cache::Acquire(capacity, &storage_);
}

void ByteStream::ReleaseStorage() noexcept {
  buffer_cache::Release(buffer_, storage_);
  buffer_ = inline_;
  storage_ = 0;
}

void ByteStream::SetWrittenForTransport(size_t n) {
  if (n > capacity_) throw StreamOverflowError(n, capacity_);
  written_ = n;
  read_ = 0;
}

void ByteStream::Reset() {
  written_ = 0;
  read_ = 0;
}

void ByteStream::RearmStorage(size_t capacity) {
  const bool keep = buffer_ != inline_ && capacity > kInlineCapacity && storage_ >= capacity &&
                    storage_ / kMaxKeptOversize <= capacity;
  if (!keep) {
    capacity_ = 0;
    if (buffer_ != inline_) ReleaseStorage();
    if (capacity > kInlineCapacity) AttachStorage(capacity);
  }
  capacity_ = capacity;
}

}  // namespace brel::shelf::vorn
