#ifndef ZEB_VALUES_H
#define ZEB_VALUES_H

#include <memory>
#include <string>
#include <vector>

#include "zeb/export.h"

namespace brel::iface::zeb {

// Lists of strings. Two distinct types so that overloads (stream operators,
// ToString, marshallers) can tell keys from values; otherwise exactly a vector,
// with the vector's equality and ordering.
class SettingKeys : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
};

class SettingValues : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
};

class SettingItemImpl;
class PossibleValuesImpl;

namespace detail {
// The private record of a value type and the routine that duplicates it. Every
// value owns its record alone; copying a value copies the record through
// `copy`, moving it hands `record` over and leaves the source without one.
template <typename Impl>
struct RecordPointer {
  using CopyRoutine = std::shared_ptr<Impl> (*)(const Impl&);
  CopyRoutine copy;
  std::shared_ptr<Impl> record;
};
// Access to the fields for the library's own encoders and decoders, which must
// not pay for the copies that the public getters make.
struct FieldAccess;
}  // namespace detail

// A setting: a key and its value, both arbitrary byte strings (zero bytes
// included); nothing is validated.
//
// A plain value: every copy owns a record of its own, so copies share nothing
// and may be used on different threads. One value may be read by several
// threads at once; a setter, assignment or move must not overlap any other use
// of the same value.
//
// Ordering: by key, then by value; strings compare as unsigned bytes and a
// prefix sorts first. `lessThan` is a strict total order whose equivalence is
// `equals`.
//
// A moved-from value holds no record. It may be destroyed, copied (the copy
// holds no record either) and assigned to. Anything else is safe too: it reads
// as a default value (empty fields; equal to SettingItem(), renders as one),
// and a setter first gives it a fresh, empty record.
class ZEB_EXPORT SettingItem {
 public:
  SettingItem();
  SettingItem(std::string key, std::string value);
  SettingItem(const SettingItem& other);
  SettingItem(SettingItem&& other) noexcept;
  ~SettingItem();
  SettingItem& operator=(const SettingItem& other);
  SettingItem& operator=(SettingItem&& other) noexcept;

  std::string getKey() const;
  std::string getValue() const;
  void setKey(std::string key);
  void setValue(std::string value);

  bool equals(const SettingItem& other) const;
  bool lessThan(const SettingItem& other) const;
  std::string toString() const;

 private:
  friend struct detail::FieldAccess;
  detail::RecordPointer<SettingItemImpl> impl_;
};

// What a setting may take: its sub-keys and a list of value lists.
//
// Same value semantics as SettingItem, moved-from state included (it reads as
// PossibleValues()). Ordering: by sub-keys, then by values; lists compare
// element by element, and a list that ends first sorts first.
class ZEB_EXPORT PossibleValues {
 public:
  PossibleValues();
  PossibleValues(SettingKeys subKeys, std::vector<SettingValues> values);
  PossibleValues(const PossibleValues& other);
  PossibleValues(PossibleValues&& other) noexcept;
  ~PossibleValues();
  PossibleValues& operator=(const PossibleValues& other);
  PossibleValues& operator=(PossibleValues&& other) noexcept;

  SettingKeys getSubKeys() const;
  std::vector<SettingValues> getValues() const;
  void setSubKeys(SettingKeys subKeys);
  void setValues(std::vector<SettingValues> values);

  bool equals(const PossibleValues& other) const;
  bool lessThan(const PossibleValues& other) const;
  std::string toString() const;

 private:
  friend struct detail::FieldAccess;
  detail::RecordPointer<PossibleValuesImpl> impl_;
};

ZEB_EXPORT bool operator==(const SettingItem& a, const SettingItem& b);
ZEB_EXPORT bool operator!=(const SettingItem& a, const SettingItem& b);
ZEB_EXPORT bool operator<(const SettingItem& a, const SettingItem& b);
ZEB_EXPORT bool operator<=(const SettingItem& a, const SettingItem& b);
ZEB_EXPORT bool operator>(const SettingItem& a, const SettingItem& b);
ZEB_EXPORT bool operator>=(const SettingItem& a, const SettingItem& b);

ZEB_EXPORT bool operator==(const PossibleValues& a, const PossibleValues& b);
ZEB_EXPORT bool operator!=(const PossibleValues& a, const PossibleValues& b);
ZEB_EXPORT bool operator<(const PossibleValues& a, const PossibleValues& b);
ZEB_EXPORT bool operator<=(const PossibleValues& a, const PossibleValues& b);
ZEB_EXPORT bool operator>(const PossibleValues& a, const PossibleValues& b);
ZEB_EXPORT bool operator>=(const PossibleValues& a, const PossibleValues& b);

}  // namespace brel::iface::zeb

#endif  // ZEB_VALUES_H
