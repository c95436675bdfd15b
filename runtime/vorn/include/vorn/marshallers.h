#ifndef VORN_MARSHALLERS_H
#define VORN_MARSHALLERS_H

#include <cstdint>
#include <memory>
#include <string>

#include "vorn/byte_stream.h"
#include "vorn/export.h"

namespace brel::shelf::vorn {

class ConnectionHandler;

// 32-bit signed integer, 4 bytes, least significant byte first.
struct VORN_EXPORT IntMarshaller {
  static void Encode(std::shared_ptr<ByteStream> stream, int32_t value,
                     std::shared_ptr<ConnectionHandler> connection);
  static int32_t Decode(std::shared_ptr<ByteStream> stream,
                        std::shared_ptr<ConnectionHandler> connection);
  static int32_t SizeOf(int32_t) { return 4; }
};

// One unsigned byte.
struct VORN_EXPORT ByteMarshaller {
  static void Encode(std::shared_ptr<ByteStream> stream, uint8_t value,
                     std::shared_ptr<ConnectionHandler> connection);
  static uint8_t Decode(std::shared_ptr<ByteStream> stream,
                        std::shared_ptr<ConnectionHandler> connection);
  static int32_t SizeOf(uint8_t) { return 1; }
};

// A string: its length as 4 bytes little-endian, then its bytes (any bytes,
// zeros included, no terminator). Decode throws StreamUnderflowError when the
// length is negative or exceeds what the stream still holds, before anything
// is allocated for it (the 4 length bytes are consumed then). Encode checks
// that the whole encoding fits before writing any of it, and throws
// std::length_error for a string whose length does not fit the field.
struct VORN_EXPORT StringMarshaller {
  static void Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                     std::shared_ptr<ConnectionHandler> connection);
  static std::string Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler> connection);
  static int32_t SizeOf(const std::string& value) {
    return static_cast<int32_t>(4 + value.size());
  }
};

}  // namespace brel::shelf::vorn

#endif  // VORN_MARSHALLERS_H
