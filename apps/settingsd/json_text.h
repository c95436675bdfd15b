#ifndef ZEB_SETTINGSD_JSON_TEXT_H
#define ZEB_SETTINGSD_JSON_TEXT_H

// The daemon's JSON files (schema, policy) as documents.

#include <nlohmann/json.hpp>
#include <string>

namespace zeb::settingsd {

// `text` as a JSON document into `*document`; false with the parser's
// account in `*why` ("parse error at line 3, column 5: ..."), the library's
// tag left out.
bool TryParseJson(const std::string& text, nlohmann::json* document, std::string* why);

// The same, throwing Error("<prefix>not valid JSON: <why>") for a text that is
// not JSON.
template <typename Error>
nlohmann::json ParseJsonDocument(const std::string& text, const std::string& prefix) {
  nlohmann::json document;
  std::string why;
  if (!TryParseJson(text, &document, &why)) throw Error(prefix + "not valid JSON: " + why);
  return document;
}

// `name` as JSON writes a string: quoted, escaped; bytes that are not UTF-8
// replaced. For naming members and values in messages.
std::string JsonQuoted(const std::string& name);

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_JSON_TEXT_H
