#ifndef ZEB_SRC_ZEBPROXY_PROTOCOL_H
#define ZEB_SRC_ZEBPROXY_PROTOCOL_H

// Wire constants shared by the proxies, the stubs, the reference marshallers
// and the connector: method ids, the call header, interface names.

#include <cstdint>
#include <climits>
#include <memory>
#include <stdexcept>

#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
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

// The module's name on a connection (its module id is asked for by this name).
inline constexpr char kModuleName[] = "zeb";
// Names under which stubs are known to the runtime.
inline constexpr char kZebServerInterfaceName[] = "ZebServer";
inline constexpr char kSettingsInterfaceName[] = "Settings";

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

inline void WriteCallHeader(const std::shared_ptr<brel::shelf::vorn::ByteStream>& stream,
                            int32_t objectId, uint8_t moduleId, int32_t methodId,
                            const std::shared_ptr<brel::shelf::vorn::ConnectionHandler>& connection) {
  brel::shelf::vorn::IntMarshaller::Encode(stream, objectId, connection);
  brel::shelf::vorn::ByteMarshaller::Encode(stream, moduleId, connection);
  brel::shelf::vorn::IntMarshaller::Encode(stream, methodId, connection);
}

// Four bytes, least significant first, as a 32-bit signed integer.
inline int32_t DecodeInt32Le(const uint8_t* bytes) {
  const uint32_t value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                         (static_cast<uint32_t>(bytes[2]) << 16) |
                         (static_cast<uint32_t>(bytes[3]) << 24);
  return static_cast<int32_t>(value);
}

inline void EncodeInt32Le(int32_t value, uint8_t bytes[4]) {
  const uint32_t bits = static_cast<uint32_t>(value);
  bytes[0] = static_cast<uint8_t>(bits);
  bytes[1] = static_cast<uint8_t>(bits >> 8);
  bytes[2] = static_cast<uint8_t>(bits >> 16);
  bytes[3] = static_cast<uint8_t>(bits >> 24);
}

}  // namespace brel::iface::zeb::detail

#endif  // ZEB_SRC_ZEBPROXY_PROTOCOL_H
