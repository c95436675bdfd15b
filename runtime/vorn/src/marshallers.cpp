/*
 * Adapts the stream-only Write and Read of the int, byte and string marshallers to signatures that
 * also take a connection, which these types ignore, and builds the exceptions for unusable string
 * lengths.
 */
#include "vorn/marshallers.h"

#include <stdexcept>

namespace brel::shelf::vorn {

void IntMarshaller::Encode(std::shared_ptr<ByteStream> stream, int32_t value,
                           std::shared_ptr<ConnectionHandler>) {
  Write(*stream, value);
}

int32_t IntMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                              std::shared_ptr<ConnectionHandler>) {
  return Read(*stream);
}

void ByteMarshaller::Encode(std::shared_ptr<ByteStream> stream, uint8_t value,
                            std::shared_ptr<ConnectionHandler>) {
  Write(*stream, value);
}

uint8_t ByteMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                               std::shared_ptr<ConnectionHandler>) {
  return Read(*stream);
}

void StringMarshaller::Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                              std::shared_ptr<ConnectionHandler>) {
  Write(*stream, value);
}

std::string StringMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler>) {
  const std::string_view bytes = Read(*stream);
  // The result owns its bytes, so it does not depend on the storage behind the view; passing the
  // size keeps embedded zero bytes.
  return std::string(bytes.data(), bytes.size());
}

void StringMarshaller::ThrowTooLong(size_t length) {
  throw std::length_error("vorn: string of " + std::to_string(length) +
                          " bytes is too long to encode");
}

void StringMarshaller::ThrowBadLength(int32_t length, size_t remaining) {
  // Handled apart because the size_t cast below would report a negative length as a huge one. Here
  // the text shows the signed value, while the numeric argument wraps: -1 is passed as 4294967295.
  if (length < 0) {
    throw StreamUnderflowError("vorn: string length " + std::to_string(length) + " is negative (" +
                                   std::to_string(remaining) + " bytes left)",
                               static_cast<uint32_t>(length), remaining);
  }
  throw StreamUnderflowError(static_cast<size_t>(length), remaining);
}

}  // namespace brel::shelf::vorn
