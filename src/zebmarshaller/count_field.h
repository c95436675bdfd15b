#ifndef ZEB_SRC_ZEBMARSHALLER_COUNT_FIELD_H
#define ZEB_SRC_ZEBMARSHALLER_COUNT_FIELD_H

// The element count in front of every list, and the size arithmetic of the
// value marshallers. Counts are written by the module itself (not through the
// runtime's IntMarshaller): one 4-byte write, one 4-byte read.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "zeb/marshallers.h"

namespace brel::iface::zeb::wire {

// The count field is a 32-bit signed integer, least significant byte first.
constexpr unsigned kCountBytes = 4;
// The longest list a count can announce; a longer one has no wire form.
constexpr size_t kMaxCount = static_cast<size_t>(std::numeric_limits<int32_t>::max());
// What SizeOf answers for a value whose encoding does not fit an int32. No
// message that size can be allocated, so the writer fails cleanly instead of
// working with a wrapped (or undefined) sum.
constexpr int32_t kNoWireFormSize = std::numeric_limits<int32_t>::max();

// Writes `count` as the count field. A list longer than kMaxCount is refused
// with std::length_error before anything is written, rather than announcing a
// wrapped count that the peer would misread.
inline void WriteCount(const Stream& stream, size_t count) {
  if (count > kMaxCount) {
    throw std::length_error("zeb: list of " + std::to_string(count) +
                            " elements is too long to encode");
  }
  const uint32_t v = static_cast<uint32_t>(count);
  const uint8_t bytes[kCountBytes] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                      static_cast<uint8_t>(v >> 16),
                                      static_cast<uint8_t>(v >> 24)};
  stream->Write(bytes, kCountBytes);
}

// Reads a count field as the peer sent it: negative values included. Throws the
// runtime's StreamUnderflowError when fewer than 4 bytes remain.
inline int32_t ReadCount(const Stream& stream) {
  const uint8_t* p = stream->Read(kCountBytes);
  const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  // Two's complement conversion, spelled out so it is defined in C++17.
  return v <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
             ? static_cast<int32_t>(v)
             : static_cast<int32_t>(v - 0x80000000u) + std::numeric_limits<int32_t>::min();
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
  int32_t Result() const {
    return total_ > kNoWireFormSize ? kNoWireFormSize : static_cast<int32_t>(total_);
  }

 private:
  int64_t total_;
};

}  // namespace brel::iface::zeb::wire

#endif  // ZEB_SRC_ZEBMARSHALLER_COUNT_FIELD_H
