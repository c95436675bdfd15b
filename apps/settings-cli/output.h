#ifndef ZEB_SETTINGS_CLI_OUTPUT_H
#define ZEB_SETTINGS_CLI_OUTPUT_H

#include <zeb/zeb.h>

#include <ostream>
#include <string>
#include <vector>

namespace zeb::settings_cli {

// Text forms write keys and values as the exact bytes the server holds.
// JSON forms are UTF-8: a byte that is not part of valid UTF-8 is written as
// U+FFFD, so the output always parses; the text form is the one to use when
// a key or value holds other bytes.

// One "key=value" line per item, in the order given.
void PrintItemsText(std::ostream& out, const std::vector<brel::iface::zeb::SettingItem>& items);
// [{"key": ..., "value": ...}, ...], in the order given.
void PrintItemsJson(std::ostream& out, const std::vector<brel::iface::zeb::SettingItem>& items);

// The sub-keys, then one value list per line.
void PrintPossibleText(std::ostream& out, const std::string& key,
                       const brel::iface::zeb::PossibleValues& possible);
// {"key": ..., "sub_keys": [...], "values": [[...], ...]}
void PrintPossibleJson(std::ostream& out, const std::string& key,
                       const brel::iface::zeb::PossibleValues& possible);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_OUTPUT_H
