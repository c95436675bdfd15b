#ifndef ZEB_SRC_VALUES_VALUES_IMPL_H
#define ZEB_SRC_VALUES_VALUES_IMPL_H

// The private records behind SettingItem and PossibleValues. A record is owned
// by exactly one value; nothing else keeps a pointer to it.

#include <memory>
#include <string>
#include <vector>

#include "zeb/values.h"

namespace brel::iface::zeb {

class SettingItemImpl {
 public:
  SettingItemImpl() = default;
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

}  // namespace brel::iface::zeb

#endif  // ZEB_SRC_VALUES_VALUES_IMPL_H
