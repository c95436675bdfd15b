#ifndef ZEB_SETTINGSD_VALUE_RULE_H
#define ZEB_SETTINGSD_VALUE_RULE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeb::settingsd {

// The types a schema may give a key.
enum class ValueType : uint8_t { kString, kBool, kInt, kDouble, kEnum };

// How a schema spells a type ("string", "bool", "int", "double", "enum"),
// and back; nullopt for a name that is none of them.
const char* TypeName(ValueType type);
std::optional<ValueType> TypeNamed(std::string_view name);

// The text forms of the types. Values are bytes on the wire, so each type
// has exactly one spelling per value, and nothing else is accepted: two
// applications that write the same number write the same bytes, and a value
// a reader cannot parse never reaches the store.
//
//   bool    "true" or "false"
//   int     a decimal integer as std::to_string writes it: an optional '-',
//           then digits without leading zeros ("0", "-12"; not "+1", "007",
//           "-0", " 1", "1e3" or "0x10"), within a signed 64-bit integer
//   double  a JSON number: an optional '-', digits without leading zeros,
//           an optional '.' and digits, an optional exponent ("0.5", "-1e-3",
//           "2E+8"; not "+1", ".5", "5.", "nan", "inf", "0x1p3" or spaces);
//           one a double cannot hold apart from infinity or from zero
//           ("1e999", "1e-999") is refused
//   string  any bytes
//   enum    exactly one of its choices, byte for byte
//
// These read a whole text: kOk with *value set, kNotInForm when it is not
// in the form above, kOutOfRange when it is but the type cannot hold it.
enum class NumberText { kOk, kNotInForm, kOutOfRange };
NumberText ParseInt(std::string_view text, int64_t* value);
NumberText ParseDouble(std::string_view text, double* value);

// A bound as a refusal and a description write it: the integer, or the
// shortest text that reads back as the same double.
std::string IntText(int64_t value);
std::string DoubleText(double value);

// The rule of one typed key: its type and the bounds the schema gave it.
// Immutable once built; safe to share between threads.
class ValueRule final {
 public:
  static ValueRule String(std::optional<uint64_t> max_bytes);
  static ValueRule Bool();
  static ValueRule Int(std::optional<int64_t> min, std::optional<int64_t> max);
  static ValueRule Double(std::optional<double> min, std::optional<double> max);
  // `choices` must not be empty.
  static ValueRule Enum(std::vector<std::string> choices);

  ValueType type() const { return type_; }
  const std::optional<uint64_t>& max_bytes() const { return max_bytes_; }
  const std::optional<int64_t>& int_min() const { return int_min_; }
  const std::optional<int64_t>& int_max() const { return int_max_; }
  const std::optional<double>& double_min() const { return double_min_; }
  const std::optional<double>& double_max() const { return double_max_; }
  // In the schema's order.
  const std::vector<std::string>& choices() const { return choices_; }

  // Whether `value` is in the type's text form and within the bounds. This is
  // what every checked write asks per item: it allocates nothing.
  bool Fits(std::string_view value) const;
  // Why `value` does not fit, as the words that follow the value in a
  // refusal ("is not one of light, dark", "is above the maximum 100"); empty
  // when it fits.
  std::string Fault(std::string_view value) const;

 private:
  explicit ValueRule(ValueType type) : type_(type) {}

  ValueType type_;
  std::optional<uint64_t> max_bytes_;
  std::optional<int64_t> int_min_;
  std::optional<int64_t> int_max_;
  std::optional<double> double_min_;
  std::optional<double> double_max_;
  std::vector<std::string> choices_;
  std::vector<std::string> sorted_choices_;  // for the lookup in Fits
};

// Bytes a refusal shows of a value, and of a key: enough to recognise one,
// short enough that the key, the value and the rule stay well inside the
// 512 bytes of a reason the runtime carries back to the client.
inline constexpr size_t kShownValueBytes = 32;
inline constexpr size_t kShownKeyBytes = 96;

// Bytes made safe to quote (PrintableBytes, with '"' escaped as well), so a
// value can neither break a log line nor close its quotes early.
std::string Printed(std::string_view bytes);
// A value as a refusal quotes it: "purple", or for a long one its first
// kShownValueBytes bytes, "...", and its length: "aaaa..." (300 bytes).
std::string QuotedValue(std::string_view value);
// A key as a refusal names it (printed; a long one cut with "...").
std::string ShownKey(std::string_view key);

// The refusal of `value` for `key` under `rule`:
//   display.theme: "purple" is not one of light, dark
std::string Refusal(std::string_view key, std::string_view value, const ValueRule& rule);

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_VALUE_RULE_H
