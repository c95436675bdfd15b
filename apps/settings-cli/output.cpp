/*
 * Prints the answers of the commands to a given stream, as text or as JSON. The text printers
 * write keys and values as raw bytes, while the JSON printers build a document and pass it to
 * PrintJson, which ends it with a newline. Nothing is kept between calls, and stream errors are
 * left for the caller to check.
 */
#include "output.h"

#include <nlohmann/json.hpp>

#include "escape.h"

namespace zeb::settings_cli {
namespace {

using brel::iface::zeb::PossibleValues;
using brel::iface::zeb::SettingItem;
using nlohmann::json;

// One line per answer: easy to read, and to hand to line-oriented tools.
constexpr int kJsonIndent = -1;

void PrintJson(std::ostream& out, const json& document) {
  // By default dump throws on a string that is not valid UTF-8; with `replace` it writes U+FFFD
  // for the bad bytes.
  out << document.dump(kJsonIndent, ' ', false, json::error_handler_t::replace) << '\n';
}

void PrintJoined(std::ostream& out, const std::vector<std::string>& strings) {
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) out << ", ";
    // Writing by length keeps embedded zero bytes.
    out.write(strings[i].data(), static_cast<std::streamsize>(strings[i].size()));
  }
}

}  // namespace

void PrintItemsText(std::ostream& out, const std::vector<SettingItem>& items) {
  for (const SettingItem& item : items) {
    const std::string key = item.getKey();
    const std::string value = item.getValue();
    out.write(key.data(), static_cast<std::streamsize>(key.size()));
    out << '=';
    out.write(value.data(), static_cast<std::streamsize>(value.size()));
    out << '\n';
  }
}

void PrintItemsJson(std::ostream& out, const std::vector<SettingItem>& items) {
  // Starting from an array rather than a null value makes an empty answer print as [].
  json document = json::array();
  for (const SettingItem& item : items) {
    document.push_back({{"key", Escape(item.getKey())}, {"value", Escape(item.getValue())}});
  }
  PrintJson(out, document);
}

void PrintJsonLine(std::ostream& out, const nlohmann::json& document) { PrintJson(out, document); }

void PrintPossibleText(std::ostream& out, const std::string& key, const PossibleValues& possible) {
  const auto sub_keys = possible.getSubKeys();
  const auto values = possible.getValues();
  // Only when both lists are empty; otherwise both headings appear, and missing sub-keys show as
  // "(none)".
  if (sub_keys.empty() && values.empty()) {
    out << "no possible values declared for ";
    out.write(key.data(), static_cast<std::streamsize>(key.size()));
    out << '\n';
    return;
  }
  out << "sub-keys: ";
  if (sub_keys.empty()) out << "(none)";
  PrintJoined(out, sub_keys);
  out << "\nvalues:\n";
  for (const auto& list : values) {
    out << "  ";
    PrintJoined(out, list);
    out << '\n';
  }
}

void PrintPossibleJson(std::ostream& out, const std::string& key, const PossibleValues& possible) {
  json values = json::array();
  for (const auto& list : possible.getValues()) {
    values.push_back(std::vector<std::string>(list.begin(), list.end()));
  }
  const auto sub_keys = possible.getSubKeys();
  PrintJson(out, {{"key", key},
                  {"sub_keys", std::vector<std::string>(sub_keys.begin(), sub_keys.end())},
                  {"values", values}});
}

}  // namespace zeb::settings_cli
