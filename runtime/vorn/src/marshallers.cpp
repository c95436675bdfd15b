#include "vorn/marshallers.h"

#include <limits>

namespace brel::shelf::vorn {

namespace {

constexpr unsigned kIntBytes = 4;

void PutInt32(uint8_t* out, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

int32_t GetInt32(const uint8_t* in) {
  const uint32_t v = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                     (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
  return static_cast<int32_t>(v);
}

}  // namespace

void IntMarshaller::Encode(std::shared_ptr<ByteStream> stream, int32_t value,
                           std::shared_ptr<ConnectionHandler>) {
  uint8_t bytes[kIntBytes];
  PutInt32(bytes, value);
  stream->Write(bytes, kIntBytes);
}

int32_t IntMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                              std::shared_ptr<ConnectionHandler>) {
  return GetInt32(stream->Read(kIntBytes));
}

void ByteMarshaller::Encode(std::shared_ptr<ByteStream> stream, uint8_t value,
                            std::shared_ptr<ConnectionHandler>) {
  stream->Write(&value, 1);
}

uint8_t ByteMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                               std::shared_ptr<ConnectionHandler>) {
  return *stream->Read(1);
}

void StringMarshaller::Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                              std::shared_ptr<ConnectionHandler>) {
  // A length that does not fit the 4-byte field has no wire form (and SizeOf
  // could not announce it); refuse before writing anything.
  if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - kIntBytes) {
    throw std::length_error("vorn: string of " + std::to_string(value.size()) +
                            " bytes is too long to encode");
  }
  // Check the whole encoding up front so that a short stream never ends up
  // holding a length without its bytes.
  const size_t needed = kIntBytes + value.size();
  const size_t left = stream->capacity() - stream->size();
  if (needed > left) throw StreamOverflowError(needed, left);
  uint8_t length[kIntBytes];
  PutInt32(length, static_cast<int32_t>(value.size()));
  stream->Write(length, kIntBytes);
  stream->Write(value.data(), static_cast<unsigned>(value.size()));
}

std::string StringMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler>) {
  const int32_t length = GetInt32(stream->Read(kIntBytes));
  // The length comes from the peer: check it against what the message really
  // holds before allocating, so a lying length cannot make us reserve gigabytes.
  const size_t left = stream->remaining();
  if (length < 0) {
    throw StreamUnderflowError("vorn: string length " + std::to_string(length) +
                                   " is negative (" + std::to_string(left) + " bytes left)",
                               static_cast<uint32_t>(length), left);
  }
  if (static_cast<size_t>(length) > left) throw StreamUnderflowError(length, left);
  const uint8_t* bytes = stream->Read(static_cast<unsigned>(length));
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

}  // namespace brel::shelf::vorn
