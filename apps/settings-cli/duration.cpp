#include "duration.h"

#include <vorn/call_options.h>

#include <cstdint>

namespace zeb::settings_cli {

std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // More digits than any duration up to a day has in milliseconds: refused
  // before they could overflow.
  if (digits == 0 || digits > 9) return std::nullopt;
  const int64_t count = std::stoll(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  int64_t scale = 0;
  if (unit == "ms") {
    scale = 1;
  } else if (unit == "s") {
    scale = 1000;
  } else if (unit == "m") {
    scale = 60 * 1000;
  } else if (unit == "h") {
    scale = 3600 * 1000;
  } else {
    return std::nullopt;
  }
  const std::chrono::milliseconds duration(count * scale);
  if (duration.count() < 1 || duration > brel::shelf::vorn::kMaxCallTimeout) return std::nullopt;
  return duration;
}

}  // namespace zeb::settings_cli
