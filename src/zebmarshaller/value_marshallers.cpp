#include "zeb/marshallers.h"

#include <string>
#include <utility>

#include "vorn/marshallers.h"
#include "values/values_impl.h"
#include "zebmarshaller/count_field.h"

namespace brel::iface::zeb {

namespace {

using brel::shelf::vorn::StringMarshaller;
using detail::FieldAccess;

// Items are written and sized from their fields by reference: the public
// getters copy both strings, which made sizing and encoding a list cost four
// string copies per item. The bytes are the same.
void EncodeItem(const Stream& stream, const SettingItem& item, const Connection& connection) {
  StringMarshaller::Encode(stream, FieldAccess::Key(item), connection);
  StringMarshaller::Encode(stream, FieldAccess::Value(item), connection);
}

int32_t SizeOfItem(const SettingItem& item) {
  wire::SizeSum size;
  size.Add(StringMarshaller::SizeOf(FieldAccess::Key(item)));
  size.Add(StringMarshaller::SizeOf(FieldAccess::Value(item)));
  return size.Result();
}

SettingItem DecodeItem(const Stream& stream, const Connection& connection) {
  SettingItem item;
  item.setKey(StringMarshaller::Decode(stream, connection));
  item.setValue(StringMarshaller::Decode(stream, connection));
  return item;
}

// Lists decode element by element and never reserve from the count: the count
// comes from the peer, and a list costs memory only for elements that really
// arrived (a lying count ends in the runtime's StreamUnderflowError).
template <typename List, typename DecodeElement>
List DecodeList(const Stream& stream, DecodeElement decodeElement) {
  const int32_t count = wire::ReadCount(stream);
  List list;
  // NOLINTNEXTLINE(performance-inefficient-vector-operation): see above.
  for (int32_t i = 0; i < count; ++i) list.push_back(decodeElement());
  return list;
}

template <typename Strings>
void EncodeStrings(const Stream& stream, const Strings& value, const Connection& connection) {
  wire::WriteCount(stream, value.size());
  for (const std::string& s : value) StringMarshaller::Encode(stream, s, connection);
}

template <typename Strings>
Strings DecodeStrings(const Stream& stream, const Connection& connection) {
  return DecodeList<Strings>(stream, [&] { return StringMarshaller::Decode(stream, connection); });
}

template <typename Strings>
int32_t SizeOfStrings(const Strings& value) {
  wire::SizeSum size(wire::kCountBytes);
  for (const std::string& s : value) size.Add(StringMarshaller::SizeOf(s));
  return size.Result();
}

}  // namespace

// --- SettingKeys, SettingValues -------------------------------------------------

void SettingKeysMarshaller::Encode(Stream stream, const SettingKeys& value, Connection connection,
                                   Brokers) {
  EncodeStrings(stream, value, connection);
}

SettingKeys SettingKeysMarshaller::Decode(Stream stream, Connection connection, Brokers) {
  return DecodeStrings<SettingKeys>(stream, connection);
}

int32_t SettingKeysMarshaller::SizeOf(const SettingKeys& value) { return SizeOfStrings(value); }

void SettingValuesMarshaller::Encode(Stream stream, const SettingValues& value,
                                     Connection connection, Brokers) {
  EncodeStrings(stream, value, connection);
}

SettingValues SettingValuesMarshaller::Decode(Stream stream, Connection connection, Brokers) {
  return DecodeStrings<SettingValues>(stream, connection);
}

int32_t SettingValuesMarshaller::SizeOf(const SettingValues& value) {
  return SizeOfStrings(value);
}

// --- SettingItem ------------------------------------------------------------------

void SettingItemMarshaller::Encode(Stream stream, const SettingItem& value, Connection connection,
                                   Brokers) {
  EncodeItem(stream, value, connection);
}

SettingItem SettingItemMarshaller::Decode(Stream stream, Connection connection, Brokers) {
  return DecodeItem(stream, connection);
}

int32_t SettingItemMarshaller::SizeOf(const SettingItem& value) { return SizeOfItem(value); }

// --- Vector of SettingItem ----------------------------------------------------------

void SettingItemsMarshaller::Encode(Stream stream, const std::vector<SettingItem>& value,
                                    Connection connection, Brokers) {
  wire::WriteCount(stream, value.size());
  for (const SettingItem& item : value) EncodeItem(stream, item, connection);
}

std::vector<SettingItem> SettingItemsMarshaller::Decode(Stream stream, Connection connection,
                                                        Brokers) {
  return DecodeList<std::vector<SettingItem>>(stream,
                                              [&] { return DecodeItem(stream, connection); });
}

int32_t SettingItemsMarshaller::SizeOf(const std::vector<SettingItem>& value) {
  wire::SizeSum size(wire::kCountBytes);
  for (const SettingItem& item : value) size.Add(SizeOfItem(item));
  return size.Result();
}

// --- Vector of SettingValues --------------------------------------------------------

void SettingValuesListMarshaller::Encode(Stream stream, const std::vector<SettingValues>& value,
                                         Connection connection, Brokers) {
  wire::WriteCount(stream, value.size());
  for (const SettingValues& values : value) EncodeStrings(stream, values, connection);
}

std::vector<SettingValues> SettingValuesListMarshaller::Decode(Stream stream,
                                                               Connection connection,
                                                               Brokers) {
  return DecodeList<std::vector<SettingValues>>(
      stream, [&] { return DecodeStrings<SettingValues>(stream, connection); });
}

int32_t SettingValuesListMarshaller::SizeOf(const std::vector<SettingValues>& value) {
  wire::SizeSum size(wire::kCountBytes);
  for (const SettingValues& values : value) size.Add(SizeOfStrings(values));
  return size.Result();
}

// --- PossibleValues -----------------------------------------------------------------

void PossibleValuesMarshaller::Encode(Stream stream, const PossibleValues& value,
                                      Connection connection, Brokers brokers) {
  SettingKeysMarshaller::Encode(stream, FieldAccess::SubKeys(value), connection, brokers);
  SettingValuesListMarshaller::Encode(stream, FieldAccess::Values(value), connection, brokers);
}

PossibleValues PossibleValuesMarshaller::Decode(Stream stream, Connection connection,
                                                Brokers brokers) {
  PossibleValues result;
  result.setSubKeys(SettingKeysMarshaller::Decode(stream, connection, brokers));
  result.setValues(SettingValuesListMarshaller::Decode(stream, connection, brokers));
  return result;
}

int32_t PossibleValuesMarshaller::SizeOf(const PossibleValues& value) {
  wire::SizeSum size;
  size.Add(SettingKeysMarshaller::SizeOf(FieldAccess::SubKeys(value)));
  size.Add(SettingValuesListMarshaller::SizeOf(FieldAccess::Values(value)));
  return size.Result();
}

}  // namespace brel::iface::zeb
