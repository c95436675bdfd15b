#ifndef VORN_MARSHALLERS_H
#define VORN_MARSHALLERS_H

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "vorn/byte_stream.h"
#include "vorn/export.h"
#include "vorn/little_endian.h"

namespace brel::shelf::vorn {

class ConnectionHandler;

// 32-bit signed integer, 4 bytes, least significant byte first.
struct VORN_EXPORT IntMarshaller {
  static void Encode(std::shared_ptr<ByteStream> stream, int32_t value,
                     std::shared_ptr<ConnectionHandler> connection);
  static int32_t Decode(std::shared_ptr<ByteStream> stream,
                        std::shared_ptr<ConnectionHandler> connection);
  static int32_t SizeOf(int32_t) { return 4; }

  // The same form on a stream the caller holds: no shared pointer changes
  // hands, which matters to writers of many fields.
  static void Write(ByteStream& stream, int32_t value) {
    StoreLittleEndian(stream.Append(kBytes), value);
  }
  static int32_t Read(ByteStream& stream) { return LoadLittleEndian<int32_t>(stream.Read(kBytes)); }

  static constexpr unsigned kBytes = 4;
};

// One unsigned byte.
struct VORN_EXPORT ByteMarshaller {
  static void Encode(std::shared_ptr<ByteStream> stream, uint8_t value,
                     std::shared_ptr<ConnectionHandler> connection);
  static uint8_t Decode(std::shared_ptr<ByteStream> stream,
                        std::shared_ptr<ConnectionHandler> connection);
  static int32_t SizeOf(uint8_t) { return 1; }

  static void Write(ByteStream& stream, uint8_t value) { *stream.Append(1) = value; }
  static uint8_t Read(ByteStream& stream) { return *stream.Read(1); }
};

// A string: its length as 4 bytes little-endian, then its bytes (any bytes,
// zeros included, no terminator). Decode throws StreamUnderflowError when the
// length is negative or exceeds what the stream still holds, before anything
// is allocated for it (the 4 length bytes are consumed then). Encode checks
// that the whole encoding fits before writing any of it, and throws
// std::length_error for a string whose length does not fit the field.
//
// Write, Read and ReadInto are the same form on a stream the caller holds, for
// the encoders and decoders of lists: Read answers a view of the bytes inside
// the stream (valid while the stream is neither destroyed, rearmed nor given
// back), and ReadInto assigns them to an existing string, reusing its storage.
struct VORN_EXPORT StringMarshaller {
  static void Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                     std::shared_ptr<ConnectionHandler> connection);
  static std::string Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler> connection);
  static int32_t SizeOf(const std::string& value) {
    return static_cast<int32_t>(kLengthBytes + value.size());
  }

  static void Write(ByteStream& stream, std::string_view value) {
    // A length that does not fit the 4-byte field has no wire form (and SizeOf
    // could not announce it); refuse before writing anything.
    if (value.size() > kMaxLength) ThrowTooLong(value.size());
    // One claim for the length and the bytes, so that a short stream never
    // ends up holding a length without its bytes.
    Put(stream.Append(kLengthBytes + value.size()), value);
  }

  // For writers that claim the room of several strings at once (Append):
  // writes the string form of `value` at `out`, which must have SizeOf(value)
  // bytes, and answers where the next field starts. The caller has checked
  // the length against kMaxLength.
  static uint8_t* Put(uint8_t* out, std::string_view value) {
    StoreLittleEndian(out, static_cast<int32_t>(value.size()));
    CopyBytes(out + kLengthBytes, value.data(), value.size());
    return out + kLengthBytes + value.size();
  }

  static std::string_view Read(ByteStream& stream) {
    const int32_t length = LoadLittleEndian<int32_t>(stream.Read(kLengthBytes));
    // The length comes from the peer: check it against what the message really
    // holds before anything is allocated for it, so a lying length cannot make
    // us reserve gigabytes.
    if (length < 0 || static_cast<size_t>(length) > stream.remaining()) {
      ThrowBadLength(length, stream.remaining());
    }
    const auto* bytes = reinterpret_cast<const char*>(stream.Read(static_cast<unsigned>(length)));
    return std::string_view(bytes, static_cast<size_t>(length));
  }

  static void ReadInto(ByteStream& stream, std::string& out) {
    const std::string_view bytes = Read(stream);
    // A string decoded over one of the same length (the same keys asked for
    // again) takes the bytes in place: assign would go through the library's
    // general replace, which guards against overlapping itself, for nothing,
    // since the bytes lie in the stream.
    if (bytes.size() == out.size() && !bytes.empty()) {
      CopyBytes(reinterpret_cast<uint8_t*>(&out[0]), bytes.data(), bytes.size());
      return;
    }
    out.assign(bytes.data(), bytes.size());
  }

  static constexpr unsigned kLengthBytes = 4;
  // The longest string whose whole encoding still has a size that fits SizeOf.
  static constexpr size_t kMaxLength =
      static_cast<size_t>(std::numeric_limits<int32_t>::max()) - kLengthBytes;

  [[noreturn]] static void ThrowTooLong(size_t length);

 private:
  // memcpy, with the short lengths settings mostly have copied inline: two
  // overlapping fixed-size moves instead of a call into the C library.
  static void CopyBytes(uint8_t* to, const char* from, size_t n) {
    // Split at 16 first: most keys and values are short, and a string of up
    // to 64 bytes then takes two or three comparisons to reach its copy.
    if (n <= 16) {
      if (n >= 8) {
        CopyEnds<8>(to, from, n);
      } else if (n >= 4) {
        CopyEnds<4>(to, from, n);
      } else {
        for (size_t i = 0; i < n; ++i) to[i] = static_cast<uint8_t>(from[i]);
      }
    } else if (n <= 32) {
      CopyEnds<16>(to, from, n);
    } else if (n <= 64) {
      CopyEnds<32>(to, from, n);
    } else {
      std::memcpy(to, from, n);
    }
  }
  // For kChunk <= n <= 2 * kChunk: the first and the last kChunk bytes, which
  // overlap in the middle.
  template <size_t kChunk>
  static void CopyEnds(uint8_t* to, const char* from, size_t n) {
    std::memcpy(to, from, kChunk);
    std::memcpy(to + n - kChunk, from + n - kChunk, kChunk);
  }

  [[noreturn]] static void ThrowBadLength(int32_t length, size_t remaining);
};

}  // namespace brel::shelf::vorn

#endif  // VORN_MARSHALLERS_H
