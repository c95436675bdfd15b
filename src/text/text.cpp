#include "zeb/text.h"

#include <locale>
#include <sstream>

namespace brel::iface::zeb {

namespace {

constexpr const char kItemName[] = "SettingItem";
constexpr const char kKeyLabel[] = "; key=";
constexpr const char kValueLabel[] = "; value=";
constexpr const char kPossibleValuesName[] = "PossibleValues";
constexpr const char kSubKeysLabel[] = "; sub_keys=";
constexpr const char kValuesLabel[] = "; values=";
constexpr const char kListOpening[] = "[";
constexpr const char kListSeparator[] = ", ";
constexpr const char kListClosing[] = "]";

// Each piece is its own insertion, so a field width set by the caller is used
// up by the opening bracket alone, as for any sequence of insertions.
template <typename List>
std::ostream& WriteList(std::ostream& os, const List& list) {
  os << kListOpening;
  bool first = true;
  for (const auto& element : list) {
    if (!first) os << kListSeparator;
    first = false;
    os << element;
  }
  return os << kListClosing;
}

}  // namespace

// The texts are built in streams of their own, so the caller's formatting
// state never changes them.
std::string SettingItem::toString() const {
  std::ostringstream os;
  os << kItemName << kKeyLabel << getKey() << kValueLabel << getValue();
  return os.str();
}

std::string PossibleValues::toString() const {
  std::ostringstream os;
  os << kPossibleValuesName << kSubKeysLabel;
  WriteList(os, getSubKeys());
  os << kValuesLabel;
  WriteList(os, getValues());
  return os.str();
}

// Inserted as one string: a field width applies to the whole text.
std::ostream& operator<<(std::ostream& os, const SettingItem& value) {
  return os << value.toString();
}

std::ostream& operator<<(std::ostream& os, const PossibleValues& value) {
  return os << value.toString();
}

std::ostream& operator<<(std::ostream& os, const SettingKeys& value) { return WriteList(os, value); }

std::ostream& operator<<(std::ostream& os, const SettingValues& value) {
  return WriteList(os, value);
}

std::ostream& operator<<(std::ostream& os, const std::vector<SettingItem>& value) {
  return WriteList(os, value);
}

std::ostream& operator<<(std::ostream& os, const std::vector<SettingValues>& value) {
  return WriteList(os, value);
}

// The classic locale keeps numbers free of grouping and with a "." decimal
// point even when the program has changed the global locale, which a fresh
// stream would otherwise pick up.
template <typename T>
std::string ToString(const T& value) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << value;
  return os.str();
}

template std::string ToString(const unsigned char&);
template std::string ToString(const int&);
template std::string ToString(const long long&);
template std::string ToString(const double&);
template std::string ToString(const bool&);
template std::string ToString(const std::string&);
template std::string ToString(const std::shared_ptr<IZebServer>&);
template std::string ToString(const std::shared_ptr<ISettings>&);
template std::string ToString(const std::shared_ptr<InterfaceBrokers>&);
template std::string ToString(const std::vector<SettingItem>&);
template std::string ToString(const std::vector<SettingValues>&);
template std::string ToString(const PossibleValues&);
template std::string ToString(const SettingItem&);
template std::string ToString(const SettingKeys&);
template std::string ToString(const SettingValues&);

}  // namespace brel::iface::zeb
