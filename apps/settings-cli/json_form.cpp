#include "json_form.h"

#include "utf8.h"

namespace zeb::settings_cli {
namespace {

// One line per document: easy to read, and to hand to line-oriented tools.
constexpr int kJsonIndent = -1;

// No library this client links encodes base64 (nlohmann-json reads and writes
// binary only in its binary formats, CLI11 not at all); the libraries that do
// (OpenSSL, GLib) would be a new dependency of the package for these lines.
std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += {kAlphabet[group >> 18], kAlphabet[group >> 12 & 63], kAlphabet[group >> 6 & 63],
            kAlphabet[group & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned group = at(i) << 16;
    out += {kAlphabet[group >> 18], kAlphabet[group >> 12 & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned group = at(i) << 16 | at(i + 1) << 8;
    out += {kAlphabet[group >> 18], kAlphabet[group >> 12 & 63], kAlphabet[group >> 6 & 63], '='};
  }
  return out;
}

}  // namespace

Json JsonBytes(const std::string& bytes) {
  if (IsValidUtf8(bytes)) return bytes;
  Json object = Json::object();
  object["base64"] = Base64(bytes);
  return object;
}

void PrintJsonLine(std::ostream& out, const Json& document) {
  // Strict: every string was checked on its way in, so a string that is not
  // valid UTF-8 here is our bug, and must not be printed with replacement
  // characters in it.
  out << document.dump(kJsonIndent, ' ', false, Json::error_handler_t::strict) << '\n';
}

}  // namespace zeb::settings_cli
