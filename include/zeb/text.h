#ifndef ZEB_TEXT_H
#define ZEB_TEXT_H

// Text forms for logs and diagnostics: readable, not parseable (strings are
// written unquoted and unescaped).

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "zeb/broker.h"
#include "zeb/export.h"
#include "zeb/interfaces.h"
#include "zeb/values.h"

namespace brel::iface::zeb {

// Items and possible values are inserted as their toString() text, as one
// string (a field width pads the whole text). Lists are written piece by piece
// ("[", elements separated by ", ", "]"), so a field width pads "[" alone.
// Strings are written as they are: unquoted, unescaped, zero bytes included.
ZEB_EXPORT std::ostream& operator<<(std::ostream& os, const SettingItem& value);
ZEB_EXPORT std::ostream& operator<<(std::ostream& os, const PossibleValues& value);
ZEB_EXPORT std::ostream& operator<<(std::ostream& os, const SettingKeys& value);
ZEB_EXPORT std::ostream& operator<<(std::ostream& os, const SettingValues& value);
ZEB_EXPORT std::ostream& operator<<(std::ostream& os, const std::vector<SettingItem>& value);
ZEB_EXPORT std::ostream& operator<<(std::ostream& os, const std::vector<SettingValues>& value);

// The value inserted into a fresh, default-formatted string stream (classic
// locale: no digit grouping, "." as decimal point, whatever the global locale).
// `unsigned char` yields the one character of that code, bool "1"/"0", double
// the general format with precision 6, shared pointers the address as the
// stream writes an untyped pointer. Defined in the library for exactly the
// types declared below.
template <typename T>
std::string ToString(const T& value);

extern template ZEB_EXPORT std::string ToString(const unsigned char&);
extern template ZEB_EXPORT std::string ToString(const int&);
extern template ZEB_EXPORT std::string ToString(const long long&);
extern template ZEB_EXPORT std::string ToString(const double&);
extern template ZEB_EXPORT std::string ToString(const bool&);
extern template ZEB_EXPORT std::string ToString(const std::string&);
extern template ZEB_EXPORT std::string ToString(const std::shared_ptr<IZebServer>&);
extern template ZEB_EXPORT std::string ToString(const std::shared_ptr<ISettings>&);
extern template ZEB_EXPORT std::string ToString(const std::shared_ptr<InterfaceBrokers>&);
extern template ZEB_EXPORT std::string ToString(const std::vector<SettingItem>&);
extern template ZEB_EXPORT std::string ToString(const std::vector<SettingValues>&);
extern template ZEB_EXPORT std::string ToString(const PossibleValues&);
extern template ZEB_EXPORT std::string ToString(const SettingItem&);
extern template ZEB_EXPORT std::string ToString(const SettingKeys&);
extern template ZEB_EXPORT std::string ToString(const SettingValues&);

}  // namespace brel::iface::zeb

#endif  // ZEB_TEXT_H
