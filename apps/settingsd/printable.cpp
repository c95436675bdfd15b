/*
 * Escapes bytes one by one into printable ASCII.
 */
#include "printable.h"

namespace zeb::settingsd {

std::string PrintableBytes(std::string_view bytes, std::string_view also) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Escaping the backslash itself keeps the output unambiguous: a newline becomes \x0a, a
    // literal backslash \x5c.
    if (byte >= 0x20 && byte < 0x7f && byte != '\\' && also.find(c) == std::string_view::npos) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

}  // namespace zeb::settingsd
