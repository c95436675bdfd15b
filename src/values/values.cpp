/*
 * Implements SettingItem and PossibleValues as values that each own a heap record, with deep
 * copies, cheap moves, equality and ordering. A value carries a pointer to its record and a
 * pointer to the routine that copies it. Moving takes the record away and leaves the source
 * without one, so the methods reach their fields through FieldsOf or WritableFieldsOf, which cope
 * with a missing record. The comparison operators at the end all rest on equals and lessThan.
 */
#include "zeb/values.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "values/values_impl.h"

namespace brel::iface::zeb {

namespace {

// --- Field comparisons ------------------------------------------------------
// Equality looks at sizes before contents so that values of different shape
// are told apart without touching their bytes.

bool SameBytes(const std::string& a, const std::string& b) {
  return a.size() == b.size() && a.compare(b) == 0;
}

// Order counts: {"a","b"} and {"b","a"} differ. Two empty lists are the same.
bool SameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameBytes(a[i], b[i])) return false;
  }
  return true;
}

bool SameLists(const std::vector<SettingValues>& a, const std::vector<SettingValues>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameStrings(a[i], b[i])) return false;
  }
  return true;
}

// Three-way orderings: negative, zero or positive as a is less than, equal to
// or greater than b. std::string::compare goes through char_traits<char>,
// which orders bytes as unsigned char (0x7F < 0x80) and puts a prefix first.
int CompareBytes(const std::string& a, const std::string& b) { return a.compare(b); }

// The first differing element decides; length matters only when one list is a prefix of the other.
// {"a","c"} against {"a","b","z"} is positive, because "c" > "b" at index 1, though the first list
// is shorter. {"a"} against {"a","b"} has one common element, which is equal, so the sizes 1 and 2
// give -1. Only the sign of the result has meaning.
template <typename List, typename CompareElement>
int CompareLists(const List& a, const List& b, CompareElement compare) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (int c = compare(a[i], b[i]); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int CompareStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return CompareLists(a, b, CompareBytes);
}

// Compares the outer lists element by element, each element being a list itself: {{"b"}} is
// greater than {{"a","z"}}, since "b" > "a" settles the first inner lists.
int CompareValueLists(const std::vector<SettingValues>& a, const std::vector<SettingValues>& b) {
  return CompareLists(a, b, [](const SettingValues& x, const SettingValues& y) {
    return CompareStrings(x, y);
  });
}

// --- Values without a record --------------------------------------------------
// A moved-from value holds no record. Reading it behaves as reading a default
// value; writing it first gives it a fresh record (see values.h).

template <typename Impl>
const Impl& FieldsOf(const detail::RecordPointer<Impl>& pointer) {
  // One default record per Impl type, shared by all values that have none; it is const, so no
  // reader can change it for the others.
  static const Impl kDefault;
  return pointer.record ? *pointer.record : kDefault;
}

template <typename Impl>
Impl& WritableFieldsOf(detail::RecordPointer<Impl>& pointer) {
  // This allocation can throw std::bad_alloc, so a setter can fail on a moved-from value; the
  // value then still has no record.
  if (!pointer.record) pointer.record = std::make_shared<Impl>();
  return *pointer.record;
}

// Copies through the routine the source carries. A source without a record gives an empty pointer
// and allocates nothing, so the copy of a moved-from value is in the moved-from state too.
template <typename Impl>
std::shared_ptr<Impl> CopyRecord(const detail::RecordPointer<Impl>& source) {
  if (!source.record) return nullptr;
  return source.copy(*source.record);
}

// Strong guarantee: the copy is made before anything of the target changes.
template <typename Impl>
void CopyAssign(detail::RecordPointer<Impl>& target, const detail::RecordPointer<Impl>& source) {
  // Saves a needless allocation; the steps below would also give the right result for
  // self-assignment.
  if (&target == &source) return;
  std::shared_ptr<Impl> copy = CopyRecord(source);
  target.copy = source.copy;
  target.record.swap(copy);
  // `copy` now holds the target's old record and releases it here.
}

// Takes the source's record first and releases the old one last, so that a
// value moved into itself keeps its record.
template <typename Impl>
void MoveAssign(detail::RecordPointer<Impl>& target, detail::RecordPointer<Impl>& source) noexcept {
  // With target holding T and source holding S, `taken` gets S and the source is left empty; the
  // swap then puts S in the target and T in `taken`. On a self-move `taken` gets the only record,
  // and the swap puts it back.
  std::shared_ptr<Impl> taken = std::move(source.record);
  target.copy = source.copy;
  target.record.swap(taken);
  // `taken` now holds the target's previous record (empty on a self-move).
}

}  // namespace

// --- Records ------------------------------------------------------------------

SettingItemImpl::~SettingItemImpl() = default;

// SettingItem's default constructor stores this function's address in impl_.copy; copies and moves
// pass it on, and CopyRecord calls it from there.
std::shared_ptr<SettingItemImpl> SettingItemImpl::Copy(const SettingItemImpl& source) {
  return std::make_shared<SettingItemImpl>(source);
}

PossibleValuesImpl::~PossibleValuesImpl() = default;

std::shared_ptr<PossibleValuesImpl> PossibleValuesImpl::Copy(const PossibleValuesImpl& source) {
  return std::make_shared<PossibleValuesImpl>(source);
}

// --- SettingItem ----------------------------------------------------------------

SettingItem::SettingItem()
    : impl_{&SettingItemImpl::Copy, std::make_shared<SettingItemImpl>()} {}

// The delegated default constructor has already allocated the record, which is why it can be
// dereferenced here without a check.
SettingItem::SettingItem(std::string key, std::string value) : SettingItem() {
  impl_.record->key = std::move(key);
  impl_.record->value = std::move(value);
}

SettingItem::SettingItem(const SettingItem& other) : impl_{other.impl_.copy, CopyRecord(other.impl_)} {}

// Only pointers change hands, so nothing can throw. `other` keeps its copy routine but loses its
// record: it reads as a default value and can be written or assigned again.
SettingItem::SettingItem(SettingItem&& other) noexcept
    : impl_{other.impl_.copy, std::move(other.impl_.record)} {}

SettingItem::~SettingItem() = default;

SettingItem& SettingItem::operator=(const SettingItem& other) {
  CopyAssign(impl_, other.impl_);
  return *this;
}

SettingItem& SettingItem::operator=(SettingItem&& other) noexcept {
  MoveAssign(impl_, other.impl_);
  return *this;
}

// Returns a copy, so the caller's string is unaffected by later setters or by the value's
// destruction.
std::string SettingItem::getKey() const { return FieldsOf(impl_).key; }

std::string SettingItem::getValue() const { return FieldsOf(impl_).value; }

void SettingItem::setKey(std::string key) { WritableFieldsOf(impl_).key = std::move(key); }

void SettingItem::setValue(std::string value) { WritableFieldsOf(impl_).value = std::move(value); }

// Because of FieldsOf, a moved-from item equals a default-constructed one.
bool SettingItem::equals(const SettingItem& other) const {
  const SettingItemImpl& a = FieldsOf(impl_);
  const SettingItemImpl& b = FieldsOf(other.impl_);
  return SameBytes(a.key, b.key) && SameBytes(a.value, b.value);
}

// The key decides first and the value only breaks ties: ("a","z") is less than ("b","a"), and
// ("a","x") is less than ("a","y"). Neither of two items is less exactly when equals holds, so the
// order suits sorted containers.
bool SettingItem::lessThan(const SettingItem& other) const {
  const SettingItemImpl& a = FieldsOf(impl_);
  const SettingItemImpl& b = FieldsOf(other.impl_);
  if (int c = CompareBytes(a.key, b.key); c != 0) return c < 0;
  return CompareBytes(a.value, b.value) < 0;
}

// --- PossibleValues -------------------------------------------------------------

PossibleValues::PossibleValues()
    : impl_{&PossibleValuesImpl::Copy, std::make_shared<PossibleValuesImpl>()} {}

PossibleValues::PossibleValues(SettingKeys subKeys, std::vector<SettingValues> values)
    : PossibleValues() {
  impl_.record->subKeys = std::move(subKeys);
  impl_.record->values = std::move(values);
}

PossibleValues::PossibleValues(const PossibleValues& other)
    : impl_{other.impl_.copy, CopyRecord(other.impl_)} {}

PossibleValues::PossibleValues(PossibleValues&& other) noexcept
    : impl_{other.impl_.copy, std::move(other.impl_.record)} {}

PossibleValues::~PossibleValues() = default;

PossibleValues& PossibleValues::operator=(const PossibleValues& other) {
  CopyAssign(impl_, other.impl_);
  return *this;
}

PossibleValues& PossibleValues::operator=(PossibleValues&& other) noexcept {
  MoveAssign(impl_, other.impl_);
  return *this;
}

// Duplicates the whole list on each call, so fetch it once before a loop. The library's encoders
// and decoders can use detail::FieldAccess to read without the copy.
SettingKeys PossibleValues::getSubKeys() const { return FieldsOf(impl_).subKeys; }

std::vector<SettingValues> PossibleValues::getValues() const { return FieldsOf(impl_).values; }

// On a moved-from value this starts from a fresh record, so `values` is then empty.
void PossibleValues::setSubKeys(SettingKeys subKeys) {
  WritableFieldsOf(impl_).subKeys = std::move(subKeys);
}

void PossibleValues::setValues(std::vector<SettingValues> values) {
  WritableFieldsOf(impl_).values = std::move(values);
}

bool PossibleValues::equals(const PossibleValues& other) const {
  const PossibleValuesImpl& a = FieldsOf(impl_);
  const PossibleValuesImpl& b = FieldsOf(other.impl_);
  return SameStrings(a.subKeys, b.subKeys) && SameLists(a.values, b.values);
}

// The sub-keys decide first: {"a"} with values {{"z"}} is less than {"a","b"} with no values, and
// the values are not looked at.
bool PossibleValues::lessThan(const PossibleValues& other) const {
  const PossibleValuesImpl& a = FieldsOf(impl_);
  const PossibleValuesImpl& b = FieldsOf(other.impl_);
  if (int c = CompareStrings(a.subKeys, b.subKeys); c != 0) return c < 0;
  return CompareValueLists(a.values, b.values) < 0;
}

// --- Operators --------------------------------------------------------------------

bool operator==(const SettingItem& a, const SettingItem& b) { return a.equals(b); }
bool operator!=(const SettingItem& a, const SettingItem& b) { return !(a == b); }
bool operator<(const SettingItem& a, const SettingItem& b) { return a.lessThan(b); }
// "Not greater" can stand for "less or equal" because lessThan is a total order that agrees with
// equals.
bool operator<=(const SettingItem& a, const SettingItem& b) { return !b.lessThan(a); }
bool operator>(const SettingItem& a, const SettingItem& b) { return b.lessThan(a); }
bool operator>=(const SettingItem& a, const SettingItem& b) { return !a.lessThan(b); }

bool operator==(const PossibleValues& a, const PossibleValues& b) { return a.equals(b); }
bool operator!=(const PossibleValues& a, const PossibleValues& b) { return !(a == b); }
bool operator<(const PossibleValues& a, const PossibleValues& b) { return a.lessThan(b); }
bool operator<=(const PossibleValues& a, const PossibleValues& b) { return !b.lessThan(a); }
bool operator>(const PossibleValues& a, const PossibleValues& b) { return b.lessThan(a); }
bool operator>=(const PossibleValues& a, const PossibleValues& b) { return !a.lessThan(b); }

}  // namespace brel::iface::zeb
