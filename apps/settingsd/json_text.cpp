#include "json_text.h"

namespace zeb::settingsd {

using nlohmann::json;

bool TryParseJson(const std::string& text, json* document, std::string* why) {
  try {
    *document = json::parse(text);
    return true;
  } catch (const json::exception& e) {
    // Not only parse_error: a number too large for a double is out_of_range.406.
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the position.
    *why = e.what();
    const size_t tag_end = why->find("] ");
    if (why->rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
      why->erase(0, tag_end + 2);
    }
    return false;
  }
}

std::string JsonQuoted(const std::string& name) {
  return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace zeb::settingsd
