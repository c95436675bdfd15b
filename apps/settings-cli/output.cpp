/*
 * Formats setting items, lists of names and possible values onto a stream the caller passes in.
 * The text forms of items and possible values write the raw bytes, so a newline inside a value
 * breaks the line, while names go through Escape. The JSON forms build a whole document, with
 * strings passed through JsonBytes, and hand it to PrintJsonLine. No state is kept between calls,
 * and a write error stays in the stream for the caller to check.
 */
#include "output.h"

#include "escape.h"
#include "json_form.h"

namespace zeb::settings_cli {
namespace {

using brel::iface::zeb::PossibleValues;
using brel::iface::zeb::SettingItem;

// Invalid UTF-8 becomes an object here, which keeps the strict dump from throwing: the strings "a"
// and the single byte 0xff give ["a",{"base64":"/w=="}].
Json JsonList(const std::vector<std::string>& strings) {
  Json list = Json::array();
  for (const std::string& s : strings) list.push_back(JsonBytes(s));
  return list;
}

void PrintJoined(std::ostream& out, const std::vector<std::string>& strings) {
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) out << ", ";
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
  Json document = Json::array();
  for (const SettingItem& item : items) {
    Json entry = Json::object();
    entry["key"] = JsonBytes(item.getKey());
    entry["value"] = JsonBytes(item.getValue());
    document.push_back(std::move(entry));
  }
  PrintJsonLine(out, document);
}

void PrintNames(std::ostream& out, const std::vector<std::string>& names, bool json) {
  // An empty list prints [] in JSON and nothing at all as text.
  if (json) {
    PrintJsonLine(out, JsonList(names));
    return;
  }
  for (const std::string& name : names) out << Escape(name) << '\n';
}

void PrintPossibleText(std::ostream& out, const std::string& key, const PossibleValues& possible) {
  const auto sub_keys = possible.getSubKeys();
  const auto values = possible.getValues();
  // Both have to be empty for this message; with values alone, the sub-keys line says "(none)".
  if (sub_keys.empty() && values.empty()) {
    out << "no possible values declared for ";
    out.write(key.data(), static_cast<std::streamsize>(key.size()));
    out << '\n';
    return;
  }
  out << "sub-keys: ";
  if (sub_keys.empty()) out << "(none)";
  PrintJoined(out, sub_keys);
  // The leading newline ends the sub-keys line.
  out << "\nvalues:\n";
  for (const auto& list : values) {
    out << "  ";
    PrintJoined(out, list);
    out << '\n';
  }
}

void PrintPossibleJson(std::ostream& out, const std::string& key, const PossibleValues& possible) {
  Json values = Json::array();
  for (const auto& list : possible.getValues()) {
    values.push_back(JsonList(std::vector<std::string>(list.begin(), list.end())));
  }
  const auto sub_keys = possible.getSubKeys();
  // A key with nothing declared still gives the full object, with two empty lists, so a reader
  // finds the same members each time.
  Json document = Json::object();
  document["key"] = JsonBytes(key);
  document["sub_keys"] = JsonList(std::vector<std::string>(sub_keys.begin(), sub_keys.end()));
  document["values"] = std::move(values);
  PrintJsonLine(out, document);
}

}  // namespace zeb::settings_cli
