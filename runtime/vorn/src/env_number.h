#ifndef VORN_SRC_ENV_NUMBER_H
#define VORN_SRC_ENV_NUMBER_H

#include <cstdint>
#include <optional>
#include <string>

namespace brel::shelf::vorn {

// Strict decimal: digits only (no sign, no blanks, no suffix), within [min, max].
std::optional<uint64_t> ParseDecimal(const std::string& text, uint64_t min, uint64_t max);

// Throws std::runtime_error "NAME='VALUE' is not EXPECTED".
[[noreturn]] void ThrowMalformedEnv(const char* name, const std::string& value,
                                    const char* expected);

// The environment variable `name` as a strict decimal in [min, max]; nullopt
// when it is unset or empty. Any other value throws (ThrowMalformedEnv): a
// typo must not silently fall back to a default.
std::optional<uint64_t> ReadEnvNumber(const char* name, uint64_t min, uint64_t max);

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_ENV_NUMBER_H
