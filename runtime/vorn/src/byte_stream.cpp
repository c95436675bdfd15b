#include "vorn/byte_stream.h"

#include <cstring>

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

}  // namespace

StreamUnderflowError::StreamUnderflowError(size_t requested, size_t remaining)
    : StreamUnderflowError(UnderflowMessage(requested, remaining), requested, remaining) {}

StreamUnderflowError::StreamUnderflowError(const std::string& message, size_t requested,
                                           size_t remaining)
    : std::runtime_error(message), requested_(requested), remaining_(remaining) {}

StreamOverflowError::StreamOverflowError(size_t requested, size_t capacity_left)
    : std::logic_error(OverflowMessage(requested, capacity_left)) {}

// The buffer is left uninitialised: only bytes that were written (or that a
// transport declared written) can ever be read back.
ByteStream::ByteStream(size_t capacity)
    : buffer_(capacity <= kInlineCapacity ? inline_ : new uint8_t[capacity]),
      capacity_(capacity) {}

ByteStream::~ByteStream() {
  if (buffer_ != inline_) delete[] buffer_;
}

void ByteStream::Write(const void* data, unsigned n) {
  // written_ <= capacity_ always holds, so the subtraction cannot wrap and the
  // comparison cannot overflow the way `written_ + n > capacity_` could.
  const size_t left = capacity_ - written_;
  if (n > left) throw StreamOverflowError(n, left);
  if (n == 0) return;  // data may be null for an empty write
  std::memcpy(buffer_ + written_, data, n);
  written_ += n;
}

const uint8_t* ByteStream::Read(unsigned n) {
  const size_t left = written_ - read_;
  if (n > left) throw StreamUnderflowError(n, left);
  const uint8_t* p = buffer_ + read_;
  read_ += n;
  return p;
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

}  // namespace brel::shelf::vorn
