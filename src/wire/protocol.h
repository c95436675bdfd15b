#ifndef ZEB_SRC_WIRE_PROTOCOL_H
#define ZEB_SRC_WIRE_PROTOCOL_H

// The module's wire constants, shared by the proxies, the stubs, the
// marshallers and the connector: method ids, the call header, the object id of
// an interface reference. The module's and its interfaces' names are in
// identity/identity.h.
//
// Every integer goes through the runtime's marshallers or its little-endian
// codec; nothing here converts byte order itself.

#include <climits>
#include <cstdint>
#include <stdexcept>

#include "identity/identity.h"
#include "vorn/byte_stream.h"
#include "vorn/little_endian.h"
#include "vorn/marshallers.h"

namespace brel::iface::zeb::detail {

// Method ids are numbered across the module, not per interface, so a request
// that reaches the stub of the other interface is recognisably wrong.
enum MethodId : int32_t {
  kRootQuery = 0,
  kZebServerRelease = 1,
  kGetSettingsServer = 2,
  kSettingsRelease = 3,
  kGetSetting = 4,
  kSetSetting = 5,
  kGetPossibleValues = 6,
};

// Call header: object id (4 bytes), module id (1 byte), method id (4 bytes).
inline constexpr int32_t kObjectIdSize = 4;
inline constexpr int32_t kModuleIdSize = 1;
inline constexpr int32_t kMethodIdSize = 4;
inline constexpr int32_t kCallHeaderSize = kObjectIdSize + kModuleIdSize + kMethodIdSize;
static_assert(kCallHeaderSize == 9, "the call header is 9 bytes on the wire");
// A release call carries one 32-bit reference count after the header.
inline constexpr int32_t kReleaseCallSize = kCallHeaderSize + 4;

// A reference that has no wire form travels as this object id, which names no
// stub, so the reader sees a failed decode instead of somebody else's object.
inline constexpr int32_t kNoObjectId = -1;

// The size of a request whose arguments encode to `argumentsSize` bytes. A
// marshaller answers INT32_MAX for a value too large for the wire; adding the
// header to that must refuse the call rather than wrap to a negative size.
inline int32_t RequestSize(int32_t argumentsSize) {
  if (argumentsSize > INT32_MAX - kCallHeaderSize) {
    throw std::length_error("zeb: the arguments of a call are too large for one message");
  }
  return kCallHeaderSize + argumentsSize;
}

// The call header, written with the runtime's integer and byte marshallers.
inline void WriteCallHeader(brel::shelf::vorn::ByteStream& stream, int32_t objectId,
                            uint8_t moduleId, int32_t methodId) {
  brel::shelf::vorn::IntMarshaller::Write(stream, objectId);
  brel::shelf::vorn::ByteMarshaller::Write(stream, moduleId);
  brel::shelf::vorn::IntMarshaller::Write(stream, methodId);
}

// What follows the object id of a request (the runtime has read that to route
// it): the module id, which only the runtime's routing looks at and so is
// skipped, then the method id. The method id is the bytes IntMarshaller wrote,
// read as they are rather than through IntMarshaller::Decode.
inline int32_t ReadMethodId(brel::shelf::vorn::ByteStream& request) {
  request.Read(kModuleIdSize);
  return brel::shelf::vorn::LoadLittleEndian<int32_t>(request.Read(kMethodIdSize));
}

// An interface reference: its object id alone, one 4-byte write and one 4-byte
// read.
inline void WriteObjectId(brel::shelf::vorn::ByteStream& stream, int32_t objectId) {
  uint8_t bytes[kObjectIdSize];
  brel::shelf::vorn::StoreLittleEndian(bytes, objectId);
  stream.Write(bytes, kObjectIdSize);
}

inline int32_t ReadObjectId(brel::shelf::vorn::ByteStream& stream) {
  return brel::shelf::vorn::LoadLittleEndian<int32_t>(stream.Read(kObjectIdSize));
}

}  // namespace brel::iface::zeb::detail

#endif  // ZEB_SRC_WIRE_PROTOCOL_H
