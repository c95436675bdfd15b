#ifndef ZEB_SETTINGS_CLI_OUTPUT_H
#define ZEB_SETTINGS_CLI_OUTPUT_H

#include <zeb/zeb.h>

#include <ostream>
#include <string>
#include <vector>

namespace zeb::settings_cli {

// The text form of get writes keys and values as the exact bytes the server
// holds. JSON forms carry every key and value in the JSON form of bytes
// (json_form.h): lossless, and what a JSON reader gives back is the bytes.

// One "key=value" line per item, in the order given.
void PrintItemsText(std::ostream& out, const std::vector<brel::iface::zeb::SettingItem>& items);
// [{"key": ..., "value": ...}, ...], in the order given.
void PrintItemsJson(std::ostream& out, const std::vector<brel::iface::zeb::SettingItem>& items);

// Domains or keys: one a line in the escape form, or a JSON list.
void PrintNames(std::ostream& out, const std::vector<std::string>& names, bool json);

// The sub-keys, then one value list per line.
void PrintPossibleText(std::ostream& out, const std::string& key,
                       const brel::iface::zeb::PossibleValues& possible);
// {"key": ..., "sub_keys": [...], "values": [[...], ...]}
void PrintPossibleJson(std::ostream& out, const std::string& key,
                       const brel::iface::zeb::PossibleValues& possible);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_OUTPUT_H
