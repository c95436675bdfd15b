#ifndef ZEB_SRC_WIRE_COUNT_FIELD_H
#define ZEB_SRC_WIRE_COUNT_FIELD_H

// The element count in front of every list, and the size arithmetic of the
// value marshallers. Counts are written by the module itself (not through the
// runtime's IntMarshaller): one 4-byte write, one 4-byte read.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "vorn/byte_stream.h"
#include "vorn/little_endian.h"
#include "vorn/marshallers.h"

namespace brel::iface::zeb::wire {

// The count field is a 32-bit signed integer, least significant byte first.
constexpr unsigned kCountBytes = 4;
// The longest list a count can announce; a longer one has no wire form.
constexpr size_t kMaxCount = static_cast<size_t>(std::numeric_limits<int32_t>::max());
// What SizeOf answers for a value whose encoding does not fit an int32. No
// message that size can be allocated, so the writer fails cleanly instead of
// working with a wrapped (or undefined) sum.
constexpr int32_t kNoWireFormSize = std::numeric_limits<int32_t>::max();

[[noreturn]] inline void ThrowListTooLong(size_t count) {
  throw std::length_error("zeb: list of " + std::to_string(count) +
                          " elements is too long to encode");
}

// Writes `count` as the count field. A list longer than kMaxCount is refused
// with std::length_error before anything is written, rather than announcing a
// wrapped count that the peer would misread.
inline void WriteCount(brel::shelf::vorn::ByteStream& stream, size_t count) {
  if (count > kMaxCount) ThrowListTooLong(count);
  uint8_t bytes[kCountBytes];
  brel::shelf::vorn::StoreLittleEndian(bytes, static_cast<int32_t>(count));
  stream.Write(bytes, kCountBytes);
}

// Reads a count field as the peer sent it: negative values included. Throws the
// runtime's StreamUnderflowError when fewer than 4 bytes remain.
inline int32_t ReadCount(brel::shelf::vorn::ByteStream& stream) {
  return brel::shelf::vorn::LoadLittleEndian<int32_t>(stream.Read(kCountBytes));
}

// The count the next field announces, without consuming it: 0 when it is
// negative or fewer than 4 bytes remain. For decoders that choose how to
// decode a list before reading it; the count still comes from the peer.
inline size_t PeekCount(const brel::shelf::vorn::ByteStream& stream) {
  if (stream.remaining() < kCountBytes) return 0;
  const int32_t count =
      brel::shelf::vorn::LoadLittleEndian<int32_t>(stream.data() + stream.position());
  return count < 0 ? 0 : static_cast<size_t>(count);
}

// Accumulates encoded sizes without overflow. A part that is negative came
// from a size that did not fit an int32 itself.
class SizeSum {
 public:
  explicit SizeSum(int64_t start = 0) : total_(start) {}
  void Add(int32_t part) {
    if (part < 0 || total_ > kNoWireFormSize) {
      total_ = static_cast<int64_t>(kNoWireFormSize) + 1;
      return;
    }
    total_ += part;
  }
  // The runtime's string form of a string of `length` bytes. Sized from the
  // length itself: a string beyond what the form can carry has no wire form,
  // where its int32 SizeOf would have wrapped.
  void AddString(size_t length) {
    if (length > brel::shelf::vorn::StringMarshaller::kMaxLength) {
      total_ = static_cast<int64_t>(kNoWireFormSize) + 1;
      return;
    }
    Add(static_cast<int32_t>(brel::shelf::vorn::StringMarshaller::kLengthBytes + length));
  }
  int32_t Result() const {
    return total_ > kNoWireFormSize ? kNoWireFormSize : static_cast<int32_t>(total_);
  }

 private:
  int64_t total_;
};

}  // namespace brel::iface::zeb::wire

#endif  // ZEB_SRC_WIRE_COUNT_FIELD_H
