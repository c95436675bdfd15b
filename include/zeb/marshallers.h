#ifndef ZEB_MARSHALLERS_H
#define ZEB_MARSHALLERS_H

// Byte forms of the module's values and interface references. Every marshaller
// has static operations only: Encode appends exactly SizeOf bytes; Decode reads
// them back (and throws the runtime's StreamUnderflowError on a short stream).

#include <cstdint>
#include <memory>
#include <vector>

#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
#include "zeb/broker.h"
#include "zeb/export.h"
#include "zeb/interfaces.h"
#include "zeb/values.h"

namespace brel::iface::zeb {

using Stream = std::shared_ptr<brel::shelf::vorn::ByteStream>;
using Connection = std::shared_ptr<brel::shelf::vorn::ConnectionHandler>;
using Brokers = std::shared_ptr<InterfaceBrokers>;

// Value marshallers. Lists start with a 4-byte little-endian signed count;
// strings use the runtime's StringMarshaller; an item is its key then its
// value; possible values are the sub-keys then the value lists. Decode takes a
// negative count as an empty list and trusts no count: room for a whole list is
// made only once all its elements are seen in the stream, so a lying count
// costs no memory and ends in StreamUnderflowError. A list longer
// than INT32_MAX elements has no wire form: Encode throws std::length_error
// before writing it, and SizeOf of a value whose encoding exceeds INT32_MAX
// bytes answers INT32_MAX (never a wrapped figure). The brokers are only
// handed on; no value marshaller uses them.
#define ZEB_DECLARE_VALUE_MARSHALLER(Name, Type)                                 \
  struct ZEB_EXPORT Name {                                                       \
    static void Encode(Stream stream, const Type& value, Connection connection, \
                       Brokers brokers);                                         \
    static Type Decode(Stream stream, Connection connection, Brokers brokers);   \
    static int32_t SizeOf(const Type& value);                                    \
  }

ZEB_DECLARE_VALUE_MARSHALLER(SettingKeysMarshaller, SettingKeys);
ZEB_DECLARE_VALUE_MARSHALLER(SettingValuesMarshaller, SettingValues);
ZEB_DECLARE_VALUE_MARSHALLER(SettingItemMarshaller, SettingItem);
ZEB_DECLARE_VALUE_MARSHALLER(SettingItemsMarshaller, std::vector<SettingItem>);
ZEB_DECLARE_VALUE_MARSHALLER(SettingValuesListMarshaller, std::vector<SettingValues>);
ZEB_DECLARE_VALUE_MARSHALLER(PossibleValuesMarshaller, PossibleValues);

#undef ZEB_DECLARE_VALUE_MARSHALLER

// An interface reference on the wire is its 4-byte object id. At the server end
// Encode publishes the object through a stub; at the client end Decode yields a
// proxy. A null reference (or one with no wire form) is written as id -1.
struct ZEB_EXPORT ZebServerMarshaller {
  static void Encode(Stream stream, std::shared_ptr<IZebServer> value, Connection connection,
                     Brokers brokers);
  static std::shared_ptr<IZebServer> Decode(Stream stream, Connection connection,
                                            Brokers brokers);
  static int32_t SizeOf(std::shared_ptr<IZebServer> value);
};

struct ZEB_EXPORT SettingsMarshaller {
  static void Encode(Stream stream, std::shared_ptr<ISettings> value, Connection connection,
                     Brokers brokers);
  static std::shared_ptr<ISettings> Decode(Stream stream, Connection connection,
                                           Brokers brokers);
  static int32_t SizeOf(std::shared_ptr<ISettings> value);
};

}  // namespace brel::iface::zeb

#endif  // ZEB_MARSHALLERS_H
