#ifndef ZEB_SRC_ZEBMARSHALLER_VALUE_CODEC_H
#define ZEB_SRC_ZEBMARSHALLER_VALUE_CODEC_H

// The byte forms of the module's values, on a stream held by reference.
//
// The public marshallers take their stream, connection and brokers as shared
// pointers by value; inside a list that would cost an atomic increment and
// decrement per pointer and element. These are the same encoders and decoders
// for the module's own paths (the public marshallers, the proxies and the
// stubs): the values need neither a connection nor brokers, strings go
// through the runtime's StringMarshaller, and items are read and written
// straight from and into their records. Same bytes, same checks: Encode
// appends exactly SizeOf bytes or throws; Decode throws StreamUnderflowError
// on a short stream, takes a negative count as an empty list and makes room
// for a list only once all of its elements are seen in the stream.
//
// Decoders append to `out`, which callers pass empty.

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/byte_stream.h"
#include "zeb/values.h"

namespace brel::iface::zeb::wire {

using brel::shelf::vorn::ByteStream;

int32_t SizeOfStrings(const std::vector<std::string>& strings);
void EncodeStrings(ByteStream& stream, const std::vector<std::string>& strings);
void DecodeStrings(ByteStream& stream, std::vector<std::string>& out);
// The same list, decoded over the strings `out` already holds: their storage is
// reused where it is large enough, and `out` ends up holding exactly the
// decoded strings. On failure `out` holds some mix of old and new strings.
void DecodeStringsReusing(ByteStream& stream, std::vector<std::string>& out);

int32_t SizeOfItem(const SettingItem& item);
void EncodeItem(ByteStream& stream, const SettingItem& item);
SettingItem DecodeItem(ByteStream& stream);

int32_t SizeOfItems(const std::vector<SettingItem>& items);
// Empties `items`, keeping its storage; a long list's records are fetched
// ahead of their release.
void ClearItems(std::vector<SettingItem>& items);
void EncodeItems(ByteStream& stream, const std::vector<SettingItem>& items);
void DecodeItems(ByteStream& stream, std::vector<SettingItem>& out);

int32_t SizeOfValueLists(const std::vector<SettingValues>& lists);
void EncodeValueLists(ByteStream& stream, const std::vector<SettingValues>& lists);
void DecodeValueLists(ByteStream& stream, std::vector<SettingValues>& out);

int32_t SizeOfPossibleValues(const PossibleValues& value);
void EncodePossibleValues(ByteStream& stream, const PossibleValues& value);
void DecodePossibleValues(ByteStream& stream, PossibleValues& out);

}  // namespace brel::iface::zeb::wire

#endif  // ZEB_SRC_ZEBMARSHALLER_VALUE_CODEC_H
