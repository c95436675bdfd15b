#ifndef ZEB_SETTINGS_CLI_DURATION_H
#define ZEB_SETTINGS_CLI_DURATION_H

#include <chrono>
#include <optional>
#include <string>

namespace zeb::settings_cli {

// A duration as --timeout takes it: a whole number and its unit, "ms", "s",
// "m" or "h" ("500ms", "2s"), from 1 ms to 24 h (the runtime's longest call
// timeout); nullopt for anything else.
std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_DURATION_H
