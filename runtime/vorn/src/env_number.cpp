/*
 * Turns decimal text into range-checked numbers: ReadEnvNumber fetches a variable, ParseDecimal
 * validates it and ThrowMalformedEnv reports a refusal.
 */
#include "env_number.h"

#include <cstdlib>
#include <stdexcept>

namespace brel::shelf::vorn {

namespace {

// More digits than any accepted value has; stops the accumulator overflowing.
constexpr size_t kMaxDigits = 12;

}  // namespace

std::optional<uint64_t> ParseDecimal(const std::string& text, uint64_t min, uint64_t max) {
  // Leading zeros count as digits, so thirteen characters are refused even when the value is
  // small.
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "407" builds up as 4, 40, 407.
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

void ThrowMalformedEnv(const char* name, const std::string& value, const char* expected) {
  throw std::runtime_error(std::string(name) + "='" + value + "' is not " + expected);
}

std::optional<uint64_t> ReadEnvNumber(const char* name, uint64_t min, uint64_t max) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  const auto n = ParseDecimal(v, min, max);
  // Bad characters, excess length and a value out of range all arrive here alike, so the message
  // states the whole rule.
  if (!n) {
    const std::string expected =
        "a whole number between " + std::to_string(min) + " and " + std::to_string(max);
    ThrowMalformedEnv(name, v, expected.c_str());
  }
  return n;
}

}  // namespace brel::shelf::vorn
