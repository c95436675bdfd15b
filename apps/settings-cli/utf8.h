#ifndef ZEB_SETTINGS_CLI_UTF8_H
#define ZEB_SETTINGS_CLI_UTF8_H

#include <cstddef>
#include <string>

namespace zeb::settings_cli {

// The length of the valid UTF-8 sequence of a character beyond ASCII that
// starts at `at` (shortest form, no surrogates, at most U+10FFFF), or 0.
size_t Utf8SequenceLength(const std::string& bytes, size_t at);

// Whether all of `bytes` is valid UTF-8 (ASCII, NUL included, is).
bool IsValidUtf8(const std::string& bytes);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_UTF8_H
