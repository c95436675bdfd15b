#ifndef ZEB_SRC_VALUES_VALUES_IMPL_H
#define ZEB_SRC_VALUES_VALUES_IMPL_H

// The private records behind SettingItem and PossibleValues. A record is owned
// by exactly one value; nothing else keeps a pointer to it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zeb/values.h"

namespace brel::iface::zeb {

class SettingItemImpl {
 public:
  SettingItemImpl() = default;
  // A record made with its fields, for decoders: no empty strings built first
  // only to be replaced.
  SettingItemImpl(std::string_view keyBytes, std::string_view valueBytes)
      : key(keyBytes), value(valueBytes) {}
  SettingItemImpl(const SettingItemImpl&) = default;
  SettingItemImpl& operator=(const SettingItemImpl&) = default;
  virtual ~SettingItemImpl();

  // The copy routine every SettingItem carries: a new record, allocated in one
  // block with its reference counts, holding copies of all fields.
  static std::shared_ptr<SettingItemImpl> Copy(const SettingItemImpl& source);

  std::string key;
  std::string value;
};

class PossibleValuesImpl {
 public:
  PossibleValuesImpl() = default;
  PossibleValuesImpl(const PossibleValuesImpl&) = default;
  PossibleValuesImpl& operator=(const PossibleValuesImpl&) = default;
  virtual ~PossibleValuesImpl();

  // As SettingItemImpl::Copy; every list and string is duplicated.
  static std::shared_ptr<PossibleValuesImpl> Copy(const PossibleValuesImpl& source);

  SettingKeys subKeys;
  std::vector<SettingValues> values;
};

namespace detail {

// The fields of a value by reference, for the library's own encoders and
// decoders, which must not pay for the copies the public getters make or the
// moves the setters take. A value without a record (moved from) reads as the
// default value, as its getters do, and is given a fresh record when written,
// as its setters do.
struct FieldAccess {
  static SettingItemImpl& Record(SettingItem& item) {
    if (!item.impl_.record) item.impl_.record = std::make_shared<SettingItemImpl>();
    return *item.impl_.record;
  }
  static PossibleValuesImpl& Record(PossibleValues& values) {
    if (!values.impl_.record) values.impl_.record = std::make_shared<PossibleValuesImpl>();
    return *values.impl_.record;
  }
  // A value holding `record`, made without the default record that its
  // constructors would allocate first: a copy of a value without a record
  // allocates nothing and carries the copy routine.
  static SettingItem WithRecord(std::shared_ptr<SettingItemImpl> record) {
    static const SettingItem recordless = [] {
      SettingItem value;
      value.impl_.record.reset();
      return value;
    }();
    SettingItem item(recordless);
    item.impl_.record = std::move(record);
    return item;
  }

  // Where the record is, to fetch it into the cache ahead of use.
  static const void* RecordAddress(const SettingItem& item) { return item.impl_.record.get(); }
  // Releases the record now, leaving the value as a moved-from one.
  static void DropRecord(SettingItem& item) { item.impl_.record.reset(); }

  static const std::string& Key(const SettingItem& item) {
    return item.impl_.record ? item.impl_.record->key : Empty<std::string>();
  }
  static const std::string& Value(const SettingItem& item) {
    return item.impl_.record ? item.impl_.record->value : Empty<std::string>();
  }
  static const SettingKeys& SubKeys(const PossibleValues& values) {
    return values.impl_.record ? values.impl_.record->subKeys : Empty<SettingKeys>();
  }
  static const std::vector<SettingValues>& Values(const PossibleValues& values) {
    return values.impl_.record ? values.impl_.record->values
                               : Empty<std::vector<SettingValues>>();
  }

 private:
  template <typename T>
  static const T& Empty() {
    static const T empty;
    return empty;
  }
};

}  // namespace detail

}  // namespace brel::iface::zeb

#endif  // ZEB_SRC_VALUES_VALUES_IMPL_H
