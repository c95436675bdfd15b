#include "zeb/marshallers.h"

#include <string>
#include <utility>

#include "vorn/marshallers.h"
#include "zebmarshaller/count_field.h"

namespace brel::iface::zeb {

namespace {

using brel::shelf::vorn::StringMarshaller;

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
  StringMarshaller::Encode(stream, value.getKey(), connection);
  StringMarshaller::Encode(stream, value.getValue(), connection);
}

SettingItem SettingItemMarshaller::Decode(Stream stream, Connection connection, Brokers) {
  SettingItem item;
  item.setKey(StringMarshaller::Decode(stream, connection));
  item.setValue(StringMarshaller::Decode(stream, connection));
  return item;
}

int32_t SettingItemMarshaller::SizeOf(const SettingItem& value) {
  wire::SizeSum size;
  size.Add(StringMarshaller::SizeOf(value.getKey()));
  size.Add(StringMarshaller::SizeOf(value.getValue()));
  return size.Result();
}

// --- Vector of SettingItem ----------------------------------------------------------

void SettingItemsMarshaller::Encode(Stream stream, const std::vector<SettingItem>& value,
                                    Connection connection, Brokers brokers) {
  wire::WriteCount(stream, value.size());
  for (const SettingItem& item : value) {
    SettingItemMarshaller::Encode(stream, item, connection, brokers);
  }
}

std::vector<SettingItem> SettingItemsMarshaller::Decode(Stream stream, Connection connection,
                                                        Brokers brokers) {
  return DecodeList<std::vector<SettingItem>>(
      stream, [&] { return SettingItemMarshaller::Decode(stream, connection, brokers); });
}

int32_t SettingItemsMarshaller::SizeOf(const std::vector<SettingItem>& value) {
  wire::SizeSum size(wire::kCountBytes);
  for (const SettingItem& item : value) size.Add(SettingItemMarshaller::SizeOf(item));
  return size.Result();
}

// --- Vector of SettingValues --------------------------------------------------------

void SettingValuesListMarshaller::Encode(Stream stream, const std::vector<SettingValues>& value,
                                         Connection connection, Brokers brokers) {
  wire::WriteCount(stream, value.size());
  for (const SettingValues& values : value) {
    SettingValuesMarshaller::Encode(stream, values, connection, brokers);
  }
}

std::vector<SettingValues> SettingValuesListMarshaller::Decode(Stream stream,
                                                               Connection connection,
                                                               Brokers brokers) {
  return DecodeList<std::vector<SettingValues>>(
      stream, [&] { return SettingValuesMarshaller::Decode(stream, connection, brokers); });
}

int32_t SettingValuesListMarshaller::SizeOf(const std::vector<SettingValues>& value) {
  wire::SizeSum size(wire::kCountBytes);
  for (const SettingValues& values : value) size.Add(SettingValuesMarshaller::SizeOf(values));
  return size.Result();
}

// --- PossibleValues -----------------------------------------------------------------

void PossibleValuesMarshaller::Encode(Stream stream, const PossibleValues& value,
                                      Connection connection, Brokers brokers) {
  SettingKeysMarshaller::Encode(stream, value.getSubKeys(), connection, brokers);
  SettingValuesListMarshaller::Encode(stream, value.getValues(), connection, brokers);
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
  size.Add(SettingKeysMarshaller::SizeOf(value.getSubKeys()));
  size.Add(SettingValuesListMarshaller::SizeOf(value.getValues()));
  return size.Result();
}

}  // namespace brel::iface::zeb
