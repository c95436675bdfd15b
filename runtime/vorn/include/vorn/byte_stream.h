#ifndef VORN_BYTE_STREAM_H
#define VORN_BYTE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "vorn/export.h"

namespace brel::shelf::vorn {

// Thrown by Read when a message holds fewer bytes than a reader asks for. This is
// the peer's fault (a short or hostile message), so it is an ordinary runtime
// error: the server end answers the call with an error and keeps serving.
class VORN_EXPORT StreamUnderflowError : public std::runtime_error {
 public:
  StreamUnderflowError(size_t requested, size_t remaining);
  // For readers that can say more than the two numbers (a negative length).
  StreamUnderflowError(const std::string& message, size_t requested, size_t remaining);
  size_t requested() const { return requested_; }
  size_t remaining() const { return remaining_; }

 private:
  size_t requested_;
  size_t remaining_;
};

// Thrown by Write when a writer appends more than the size it announced to
// Allocate. That is our own bug (a SizeOf that disagrees with its Encode), never
// the peer's, so it is a logic_error; the buffer is never written past its end.
class VORN_EXPORT StreamOverflowError : public std::logic_error {
 public:
  StreamOverflowError(size_t requested, size_t capacity_left);
};

// A message buffer: allocated once with the exact size its writer announced,
// written in order, then read in order from the first byte.
//
// Not thread-safe: one stream belongs to one call at a time.
class VORN_EXPORT ByteStream {
 public:
  explicit ByteStream(size_t capacity);
  ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Appends n bytes. Throws StreamOverflowError, writing nothing, if that would
  // exceed capacity(). `data` may be null when n is 0.
  void Write(const void* data, unsigned n);

  // Returns a pointer to the next n written bytes and advances past them. The
  // pointer stays valid while the stream lives. Throws StreamUnderflowError when
  // fewer than n written bytes remain; nothing is consumed then.
  const uint8_t* Read(unsigned n);

  size_t capacity() const { return capacity_; }
  size_t size() const { return written_; }          // bytes written so far
  size_t position() const { return read_; }         // bytes read so far
  size_t remaining() const { return written_ - read_; }
  const uint8_t* data() const { return buffer_; }

  // For transports: fill the buffer directly (e.g. from recv), then declare how
  // much of it is now written. Resets the read position.
  uint8_t* mutable_data() { return buffer_; }
  void SetWrittenForTransport(size_t n);

  // Makes the stream reusable for a message of up to capacity() bytes.
  void Reset();

 private:
  // Messages up to this size live inside the stream object itself, so that a
  // small call's stream costs one allocation (with its shared-pointer control
  // block) instead of two. Larger ones get a buffer of exactly their size.
  static constexpr size_t kInlineCapacity = 224;

  uint8_t* buffer_;
  size_t capacity_;
  size_t written_ = 0;
  size_t read_ = 0;
  alignas(8) uint8_t inline_[kInlineCapacity];
};

}  // namespace brel::shelf::vorn

#endif  // VORN_BYTE_STREAM_H
