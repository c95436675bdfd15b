#ifndef VORN_BYTE_STREAM_H
#define VORN_BYTE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A message buffer: made with the exact size its writer announced, written in
// order, then read in order from the first byte.
//
// capacity() is always that announced size: exactly so many bytes can be
// written, whatever the storage behind them. Storage is reused: small
// messages live inside the stream object, larger ones borrow a buffer from a
// small per-thread cache (see Rearm), so a stream of a size seen before costs
// no heap allocation for its bytes.
//
// Not thread-safe: one stream belongs to one call at a time. A stream given
// back to its connection (ConnectionHandler::Free) may be reused for another
// message at once: neither it nor a pointer into it may be used afterwards.
class VORN_EXPORT ByteStream {
 public:
  explicit ByteStream(size_t capacity) : buffer_(inline_), capacity_(capacity), storage_(0) {
    if (capacity > kInlineCapacity) AttachStorage(capacity);
  }
  ~ByteStream() {
    if (buffer_ != inline_) ReleaseStorage();
  }
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Appends n bytes. Throws StreamOverflowError, writing nothing, if that would
  // exceed capacity(). `data` may be null when n is 0.
  void Write(const void* data, unsigned n) {
    if (n == 0) return;  // data may be null for an empty write
    std::memcpy(Append(n), data, n);
  }

  // Claims the next n bytes for the caller to fill and returns where they
  // start; they count as written at once. Throws StreamOverflowError, claiming
  // nothing, if that would exceed capacity(). For writers that build a field
  // in place (a length and its bytes) instead of copying it twice.
  uint8_t* Append(size_t n) {
    // written_ <= capacity_ always holds, so the subtraction cannot wrap and
    // the comparison cannot overflow the way `written_ + n > capacity_` could.
    const size_t left = capacity_ - written_;
    if (n > left) ThrowOverflow(n, left);
    uint8_t* p = buffer_ + written_;
    written_ += n;
    return p;
  }

  // Returns a pointer to the next n written bytes and advances past them. The
  // pointer stays valid until the stream is destroyed, rearmed or given back.
  // Throws StreamUnderflowError when fewer than n written bytes remain;
  // nothing is consumed then.
  const uint8_t* Read(unsigned n) {
    const size_t left = written_ - read_;
    if (n > left) ThrowUnderflow(n, left);
    const uint8_t* p = buffer_ + read_;
    read_ += n;
    return p;
  }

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

  // Makes the stream as a new one of exactly `capacity` bytes: empty, read
  // position 0, its previous storage given back (a borrowed buffer returns to
  // this thread's cache). Rearm(0) leaves it holding no borrowed storage,
  // which is how pools keep idle streams small. On failure (no memory) the
  // stream is left empty with capacity 0 and the exception propagates.
  void Rearm(size_t capacity) {
    written_ = 0;
    read_ = 0;
    if (buffer_ == inline_ && capacity <= kInlineCapacity) {
      capacity_ = capacity;
      return;
    }
    RearmStorage(capacity);
  }

  // Messages up to this size live inside the stream object itself, so that a
  // small call's stream costs one allocation (with its shared-pointer control
  // block) instead of two, or none once the stream object is pooled.
  static constexpr size_t kInlineCapacity = 224;

 private:
  [[noreturn]] static void ThrowOverflow(size_t requested, size_t left);
  [[noreturn]] static void ThrowUnderflow(size_t requested, size_t left);
  void AttachStorage(size_t capacity);
  void ReleaseStorage() noexcept;
  void RearmStorage(size_t capacity);

  uint8_t* buffer_;
  size_t capacity_;
  size_t storage_;  // bytes behind buffer_ (>= capacity_); 0 while inline
  size_t written_ = 0;
  size_t read_ = 0;
  alignas(8) uint8_t inline_[kInlineCapacity];
};

}  // namespace brel::shelf::vorn

#endif  // VORN_BYTE_STREAM_H
