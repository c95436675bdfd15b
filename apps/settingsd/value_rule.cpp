/*
 * Decides whether a setting's text fits its key's type, and words the refusal when it does not. A
 * rule comes from one of the factories, which fill in only what their own type needs. Fits gives a
 * yes or no, reading numbers through the strict parsers; Fault asks Fits first and then works out
 * the reason. Refusal joins key, value and reason into one line, cutting long keys and values
 * short.
 */
#include "value_rule.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "printable.h"

namespace zeb::settingsd {
namespace {

// Bytes of choices an enum's refusal lists before it gives only their
// number: an enum of hundreds of choices still gets a refusal of one line.
constexpr size_t kListedChoiceBytes = 160;

// Read in both directions, by TypeName and by TypeNamed. A type without a row here would be shown
// as "?" and could not be found by name.
constexpr struct {
  ValueType type;
  const char* name;
} kTypeNames[] = {
    {ValueType::kString, "string"}, {ValueType::kBool, "bool"},  {ValueType::kInt, "int"},
    {ValueType::kDouble, "double"}, {ValueType::kEnum, "enum"},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits from `at` without a leading zero (a lone "0" is fine); the index
// after them, or npos when there are none or a leading zero.
size_t SkipInteger(std::string_view text, size_t at) {
  const size_t begin = at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  if (at == begin) return std::string_view::npos;
  if (text[begin] == '0' && at - begin > 1) return std::string_view::npos;
  return at;
}

// Whether `text` is a JSON number, the only spelling of a double we take.
bool IsJsonNumber(std::string_view text) {
  // Walks sign, integer, fraction and exponent in turn. A part that is begun needs at least one
  // digit, so "1.", ".5" and "1e" are refused, as is "+1", while "-0.5e+3" is taken.
  size_t at = 0;
  if (at < text.size() && text[at] == '-') ++at;
  at = SkipInteger(text, at);
  if (at == std::string_view::npos) return false;
  if (at < text.size() && text[at] == '.') {
    const size_t digits = ++at;
    while (at < text.size() && IsDigit(text[at])) ++at;
    if (at == digits) return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const size_t digits = at;
    while (at < text.size() && IsDigit(text[at])) ++at;
    if (at == digits) return false;
  }
  // Anything left over, such as a trailing space, makes the text no number.
  return at == text.size();
}

}  // namespace

const char* TypeName(ValueType type) {
  for (const auto& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return "?";
}

std::optional<ValueType> TypeNamed(std::string_view name) {
  for (const auto& entry : kTypeNames) {
    // The match is exact, case included: "Int" names no type.
    if (name == entry.name) return entry.type;
  }
  return std::nullopt;
}

NumberText ParseInt(std::string_view text, int64_t* value) {
  const size_t digits = (!text.empty() && text[0] == '-') ? 1 : 0;
  // SkipInteger's npos never equals the size, so the empty text, a lone "-" and "007" are refused
  // here, and so is "12x", where it stops at 2 of 3.
  if (SkipInteger(text, digits) != text.size()) return NumberText::kNotInForm;
  // Passes the digit check above, but zero is to have one spelling only.
  if (text == "-0") return NumberText::kNotInForm;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // The form is already known to be good, so this is about size alone: 9223372036854775807 is
  // read, and one more is out of range.
  if (error == std::errc::result_out_of_range) return NumberText::kOutOfRange;
  return (error == std::errc() && end == text.data() + text.size()) ? NumberText::kOk
                                                                    : NumberText::kNotInForm;
}

NumberText ParseDouble(std::string_view text, double* value) {
  // Needed ahead of from_chars, which would also take spellings such as "inf" and "nan".
  if (!IsJsonNumber(text)) return NumberText::kNotInForm;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // A text in good form can still be too large for a double, as 1e999 is.
  if (error == std::errc::result_out_of_range) return NumberText::kOutOfRange;
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(*value)) {
    return NumberText::kOutOfRange;
  }
  return NumberText::kOk;
}

std::string IntText(int64_t value) { return std::to_string(value); }

std::string DoubleText(double value) {
  char text[64];
  // Without a precision to_chars writes the shortest text that reads back as the same double, so
  // 0.1 gives "0.1"; 64 bytes are ample for that.
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : std::string("?");
}

namespace {

// What the two number types need to read a text and to say why it does not fit.
template <typename T>
struct Number;
// Lets InRange and RangeFault be written once for both number types: each specialization supplies
// the parser, the printer and the two fixed reasons.
template <>
struct Number<int64_t> {
  static NumberText Parse(std::string_view text, int64_t* value) { return ParseInt(text, value); }
  static std::string Text(int64_t value) { return IntText(value); }
  static constexpr const char* kNotInForm =
      "is not an integer (decimal digits, a leading '-' for a negative one)";
  static constexpr const char* kOutOfRange = "is out of the range of a 64-bit integer";
};
template <>
struct Number<double> {
  static NumberText Parse(std::string_view text, double* value) { return ParseDouble(text, value); }
  static std::string Text(double value) { return DoubleText(value); }
  static constexpr const char* kNotInForm = "is not a number (a JSON number such as 0.5 or -1e-3)";
  static constexpr const char* kOutOfRange = "is out of the range of a double";
};

template <typename T>
bool InRange(std::string_view text, const std::optional<T>& min, const std::optional<T>& max) {
  T number{};
  // Both bounds are inclusive and a missing one does not restrict: with 1 to 5, the texts 1 and 5
  // pass and 6 does not.
  return Number<T>::Parse(text, &number) == NumberText::kOk && (!min || number >= *min) &&
         (!max || number <= *max);
}

// For a text that is not InRange.
template <typename T>
std::string RangeFault(std::string_view text, const std::optional<T>& min,
                       const std::optional<T>& max) {
  // Parses the text again, because InRange answers only yes or no and the reason is needed here.
  T number{};
  switch (Number<T>::Parse(text, &number)) {
    case NumberText::kNotInForm:
      return Number<T>::kNotInForm;
    case NumberText::kOutOfRange:
      return Number<T>::kOutOfRange;
    case NumberText::kOk:
      break;
  }
  // The text is a number and yet not in range, so if it is not below the minimum, a maximum must
  // exist and be exceeded. That is why *max is read without a test, and why a text that fits must
  // not be passed in.
  return (min && number < *min) ? "is below the minimum " + Number<T>::Text(*min)
                                : "is above the maximum " + Number<T>::Text(*max);
}

}  // namespace

ValueRule ValueRule::String(std::optional<uint64_t> max_bytes) {
  ValueRule rule(ValueType::kString);
  rule.max_bytes_ = max_bytes;
  return rule;
}

ValueRule ValueRule::Bool() { return ValueRule(ValueType::kBool); }

ValueRule ValueRule::Int(std::optional<int64_t> min, std::optional<int64_t> max) {
  ValueRule rule(ValueType::kInt);
  rule.int_min_ = min;
  rule.int_max_ = max;
  return rule;
}

ValueRule ValueRule::Double(std::optional<double> min, std::optional<double> max) {
  ValueRule rule(ValueType::kDouble);
  rule.double_min_ = min;
  rule.double_max_ = max;
  return rule;
}

ValueRule ValueRule::Enum(std::vector<std::string> choices) {
  ValueRule rule(ValueType::kEnum);
  // Two lists are kept: the sorted one for the search in Fits, and the given order for the
  // refusals and for choices().
  rule.sorted_choices_ = choices;
  std::sort(rule.sorted_choices_.begin(), rule.sorted_choices_.end());
  rule.choices_ = std::move(choices);
  return rule;
}

bool ValueRule::Fits(std::string_view value) const {
  switch (type_) {
    case ValueType::kString:
      // Counts bytes, not characters: "é" in UTF-8 takes 2. Without a limit any length fits.
      return !max_bytes_ || value.size() <= *max_bytes_;
    case ValueType::kBool:
      return value == "true" || value == "false";
    case ValueType::kInt:
      return InRange(value, int_min_, int_max_);
    case ValueType::kDouble:
      return InRange(value, double_min_, double_max_);
    case ValueType::kEnum:
      // Comparing as views spares a copy of `value` into a string for the search.
      return std::binary_search(sorted_choices_.begin(), sorted_choices_.end(), value,
                                [](std::string_view a, std::string_view b) { return a < b; });
  }
  return false;
}

std::string ValueRule::Fault(std::string_view value) const {
  // The cases below rely on this: a string that does not fit must have a limit, so *max_bytes_ can
  // be read, and RangeFault gets only texts outside the range.
  if (Fits(value)) return std::string();
  switch (type_) {
    case ValueType::kString:
      return "is longer than " + std::to_string(*max_bytes_) + " bytes";
    case ValueType::kBool:
      return "is not true or false";
    case ValueType::kInt:
      return RangeFault(value, int_min_, int_max_);
    case ValueType::kDouble:
      return RangeFault(value, double_min_, double_max_);
    case ValueType::kEnum: {
      std::string listed;
      for (size_t i = 0; i < choices_.size(); ++i) {
        const std::string choice = Printed(choices_[i]);
        // The first choice is listed whatever its length. After that, with 150 bytes listed and a
        // choice of 15 next, 165 is over 160, so the list ends there and gives the total number
        // instead. Choices are measured as printed.
        if (i > 0 && listed.size() + choice.size() > kListedChoiceBytes) {
          return "is not one of " + listed + ", ... (" + std::to_string(choices_.size()) +
                 " choices)";
        }
        listed += (i == 0 ? "" : ", ") + choice;
      }
      return "is not one of " + listed;
    }
  }
  return "does not fit";
}

std::string Printed(std::string_view bytes) { return PrintableBytes(bytes, "\""); }

std::string QuotedValue(std::string_view value) {
  // The cut is made on the raw bytes, before printing, and the size given afterwards is that of
  // the whole value.
  if (value.size() <= kShownValueBytes) return "\"" + Printed(value) + "\"";
  return "\"" + Printed(value.substr(0, kShownValueBytes)) + "...\" (" +
         std::to_string(value.size()) + " bytes)";
}

std::string ShownKey(std::string_view key) {
  if (key.size() <= kShownKeyBytes) return Printed(key);
  return Printed(key.substr(0, kShownKeyBytes)) + "...";
}

// Meant for a value that does not fit: for one that does, Fault is empty but this text is not, so
// its being empty cannot serve as the test.
std::string Refusal(std::string_view key, std::string_view value, const ValueRule& rule) {
  return ShownKey(key) + ": " + QuotedValue(value) + " " + rule.Fault(value);
}

}  // namespace zeb::settingsd
