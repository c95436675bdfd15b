#ifndef ZEB_SETTINGS_CLI_OUTPUT_H
#define ZEB_SETTINGS_CLI_OUTPUT_H

#include <zeb/zeb.h>

#include <nlohmann/json_fwd.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace zeb::settings_cli {

// The text form of get writes keys and values as the exact bytes the server
// holds. JSON forms carry every key and value in the escape form (escape.h),
// so that they are valid UTF-8, lossless, and two different keys never print
// the same.

// One "key=value" line per item, in the order given.
void PrintItemsText(std::ostream& out, const std::vector<brel::iface::zeb::SettingItem>& items);
// [{"key": ..., "value": ...}, ...], in the order given.
void PrintItemsJson(std::ostream& out, const std::vector<brel::iface::zeb::SettingItem>& items);

// One JSON document on one line.
void PrintJsonLine(std::ostream& out, const nlohmann::json& document);

// The sub-keys, then one value list per line.
void PrintPossibleText(std::ostream& out, const std::string& key,
                       const brel::iface::zeb::PossibleValues& possible);
// {"key": ..., "sub_keys": [...], "values": [[...], ...]}
void PrintPossibleJson(std::ostream& out, const std::string& key,
                       const brel::iface::zeb::PossibleValues& possible);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_OUTPUT_H
