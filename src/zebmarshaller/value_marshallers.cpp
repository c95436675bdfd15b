// The public value marshallers: each takes its stream as the runtime hands it
// over (shared pointers by value) and runs the module's by-reference codec on
// it once. Connection and brokers are not needed by any value.

#include "zeb/marshallers.h"

#include <vector>

#include "zebmarshaller/value_codec.h"

namespace brel::iface::zeb {

// --- SettingKeys, SettingValues -------------------------------------------------

void SettingKeysMarshaller::Encode(Stream stream, const SettingKeys& value, Connection, Brokers) {
  wire::EncodeStrings(*stream, value);
}

SettingKeys SettingKeysMarshaller::Decode(Stream stream, Connection, Brokers) {
  // The decoder appends, so it is given a list that starts empty; a short stream throws out of the
  // call and no partial list is returned.
  SettingKeys keys;
  wire::DecodeStrings(*stream, keys);
  return keys;
}

int32_t SettingKeysMarshaller::SizeOf(const SettingKeys& value) {
  // The count field plus, for each string, a length field and its bytes: "ab" and "c" take one
  // count, two lengths and 3 bytes.
  return wire::SizeOfStrings(value);
}

void SettingValuesMarshaller::Encode(Stream stream, const SettingValues& value, Connection,
                                     Brokers) {
  // The same byte form as SettingKeys, with no type mark, so the reader must know which of the two
  // it expects.
  wire::EncodeStrings(*stream, value);
}

SettingValues SettingValuesMarshaller::Decode(Stream stream, Connection, Brokers) {
  SettingValues values;
  wire::DecodeStrings(*stream, values);
  return values;
}

int32_t SettingValuesMarshaller::SizeOf(const SettingValues& value) {
  return wire::SizeOfStrings(value);
}

// --- SettingItem ------------------------------------------------------------------

void SettingItemMarshaller::Encode(Stream stream, const SettingItem& value, Connection, Brokers) {
  // Both lengths are checked and the room for the whole item is claimed before its first byte is
  // written.
  wire::EncodeItem(*stream, value);
}

SettingItem SettingItemMarshaller::Decode(Stream stream, Connection, Brokers) {
  return wire::DecodeItem(*stream);
}

int32_t SettingItemMarshaller::SizeOf(const SettingItem& value) { return wire::SizeOfItem(value); }

// --- Vector of SettingItem ----------------------------------------------------------

void SettingItemsMarshaller::Encode(Stream stream, const std::vector<SettingItem>& value,
                                    Connection, Brokers) {
  // An item that does not fit leaves the count and the items before it in the stream; a string
  // that is too long leaves only the count, since the items' bytes are claimed at the end.
  wire::EncodeItems(*stream, value);
}

std::vector<SettingItem> SettingItemsMarshaller::Decode(Stream stream, Connection, Brokers) {
  // A new vector has no spare room, so the announced count alone decides whether the items pass
  // through the thread's staging list.
  std::vector<SettingItem> items;
  wire::DecodeItems(*stream, items);
  return items;
}

int32_t SettingItemsMarshaller::SizeOf(const std::vector<SettingItem>& value) {
  // Gives kNoWireFormSize, not a real size, if one string or the total is too large.
  return wire::SizeOfItems(value);
}

// --- Vector of SettingValues --------------------------------------------------------

void SettingValuesListMarshaller::Encode(Stream stream, const std::vector<SettingValues>& value,
                                         Connection, Brokers) {
  wire::EncodeValueLists(*stream, value);
}

std::vector<SettingValues> SettingValuesListMarshaller::Decode(Stream stream, Connection, Brokers) {
  std::vector<SettingValues> lists;
  wire::DecodeValueLists(*stream, lists);
  return lists;
}

int32_t SettingValuesListMarshaller::SizeOf(const std::vector<SettingValues>& value) {
  // Each inner list has its own count, even when empty: {{"a"}, {}} takes three counts, one length
  // and 1 byte.
  return wire::SizeOfValueLists(value);
}

// --- PossibleValues -----------------------------------------------------------------

void PossibleValuesMarshaller::Encode(Stream stream, const PossibleValues& value, Connection,
                                      Brokers) {
  wire::EncodePossibleValues(*stream, value);
}

PossibleValues PossibleValuesMarshaller::Decode(Stream stream, Connection, Brokers) {
  PossibleValues result;
  // Sub keys come first, then the value lists, matching the order Encode writes.
  wire::DecodePossibleValues(*stream, result);
  return result;
}

int32_t PossibleValuesMarshaller::SizeOf(const PossibleValues& value) {
  return wire::SizeOfPossibleValues(value);
}

}  // namespace brel::iface::zeb
