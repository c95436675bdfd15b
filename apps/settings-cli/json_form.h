#ifndef ZEB_SETTINGS_CLI_JSON_FORM_H
#define ZEB_SETTINGS_CLI_JSON_FORM_H

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

namespace zeb::settings_cli {

// Every --json output is built of this type: its objects keep their members
// in the order they were added, which is the order the documentation shows.
using Json = nlohmann::ordered_json;

// A key, value or domain name in JSON, losslessly:
//   valid UTF-8   a JSON string with JSON's own escapes, so that a JSON
//                 reader (jq -r) gives back exactly its bytes;
//   anything else {"base64": "..."}, the bytes in standard base64 with
//                 padding (RFC 4648, section 4).
// A valid UTF-8 text is never written as an object, so no text can be taken
// for the bytes of another one.
Json JsonBytes(const std::string& bytes);

// One JSON document on one line.
void PrintJsonLine(std::ostream& out, const Json& document);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_JSON_FORM_H
