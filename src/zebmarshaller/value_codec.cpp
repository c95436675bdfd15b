#include "zebmarshaller/value_codec.h"

#include "values/values_impl.h"
#include "vorn/marshallers.h"
#include "wire/count_field.h"

namespace brel::iface::zeb::wire {

using brel::shelf::vorn::StringMarshaller;
using detail::FieldAccess;

namespace {

// Lists decode element by element and never reserve from the count: the count
// comes from the peer, and a list costs memory only for elements that really
// arrived (a lying count ends in the runtime's StreamUnderflowError).
template <typename DecodeElement>
void DecodeList(ByteStream& stream, DecodeElement decodeElement) {
  const int32_t count = ReadCount(stream);
  for (int32_t i = 0; i < count; ++i) decodeElement();
}

}  // namespace

// --- Lists of strings ---------------------------------------------------------------

int32_t SizeOfStrings(const std::vector<std::string>& strings) {
  SizeSum size(kCountBytes);
  for (const std::string& s : strings) size.AddString(s.size());
  return size.Result();
}

void EncodeStrings(ByteStream& stream, const std::vector<std::string>& strings) {
  WriteCount(stream, strings.size());
  for (const std::string& s : strings) StringMarshaller::Write(stream, s);
}

void DecodeStrings(ByteStream& stream, std::vector<std::string>& out) {
  DecodeList(stream, [&] {
    const std::string_view bytes = StringMarshaller::Read(stream);
    out.emplace_back(bytes.data(), bytes.size());
  });
}

// --- Items ----------------------------------------------------------------------------
// Written from and read into the record itself: the public getters copy both
// strings and the setters move them in once more.

int32_t SizeOfItem(const SettingItem& item) {
  SizeSum size;
  size.AddString(FieldAccess::Key(item).size());
  size.AddString(FieldAccess::Value(item).size());
  return size.Result();
}

void EncodeItem(ByteStream& stream, const SettingItem& item) {
  StringMarshaller::Write(stream, FieldAccess::Key(item));
  StringMarshaller::Write(stream, FieldAccess::Value(item));
}

void DecodeItem(ByteStream& stream, SettingItem& out) {
  SettingItemImpl& record = FieldAccess::Record(out);
  StringMarshaller::ReadInto(stream, record.key);
  StringMarshaller::ReadInto(stream, record.value);
}

int32_t SizeOfItems(const std::vector<SettingItem>& items) {
  SizeSum size(kCountBytes);
  for (const SettingItem& item : items) {
    size.AddString(FieldAccess::Key(item).size());
    size.AddString(FieldAccess::Value(item).size());
  }
  return size.Result();
}

void EncodeItems(ByteStream& stream, const std::vector<SettingItem>& items) {
  WriteCount(stream, items.size());
  for (const SettingItem& item : items) EncodeItem(stream, item);
}

void DecodeItems(ByteStream& stream, std::vector<SettingItem>& out) {
  DecodeList(stream, [&] { DecodeItem(stream, out.emplace_back()); });
}

// --- Lists of value lists ---------------------------------------------------------------

int32_t SizeOfValueLists(const std::vector<SettingValues>& lists) {
  SizeSum size(kCountBytes);
  for (const SettingValues& values : lists) size.Add(SizeOfStrings(values));
  return size.Result();
}

void EncodeValueLists(ByteStream& stream, const std::vector<SettingValues>& lists) {
  WriteCount(stream, lists.size());
  for (const SettingValues& values : lists) EncodeStrings(stream, values);
}

void DecodeValueLists(ByteStream& stream, std::vector<SettingValues>& out) {
  DecodeList(stream, [&] { DecodeStrings(stream, out.emplace_back()); });
}

// --- Possible values ----------------------------------------------------------------------

int32_t SizeOfPossibleValues(const PossibleValues& value) {
  SizeSum size;
  size.Add(SizeOfStrings(FieldAccess::SubKeys(value)));
  size.Add(SizeOfValueLists(FieldAccess::Values(value)));
  return size.Result();
}

void EncodePossibleValues(ByteStream& stream, const PossibleValues& value) {
  EncodeStrings(stream, FieldAccess::SubKeys(value));
  EncodeValueLists(stream, FieldAccess::Values(value));
}

void DecodePossibleValues(ByteStream& stream, PossibleValues& out) {
  PossibleValuesImpl& record = FieldAccess::Record(out);
  DecodeStrings(stream, record.subKeys);
  DecodeValueLists(stream, record.values);
}

}  // namespace brel::iface::zeb::wire
