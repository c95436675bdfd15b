/*
 * Writes arbitrary bytes as one line of readable text and reads them back. Escape keeps printable
 * ASCII and the UTF-8 sequences that Utf8SequenceLength accepts, and turns the rest into escapes;
 * Unescape undoes each of these, so the bytes survive the round trip.
 */
#include "escape.h"

#include <cstring>

#include "utf8.h"

namespace zeb::settings_cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Escape(const std::string& bytes, const char* also) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // strchr also finds the zero that ends `also`, so a zero byte is excluded here; it becomes
    // \x00 below.
    const bool extra = c != 0 && std::strchr(also, static_cast<char>(c)) != nullptr;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7f && !extra) {
      out += static_cast<char>(c);
    } else if (c >= 0x80) {
      // A length of 0 escapes this byte alone, and the next one is judged afresh.
      const size_t length = Utf8SequenceLength(bytes, i);
      if (length > 0) {
        out.append(bytes, i, length);
        i += length;
        continue;
      }
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    } else {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    }
    ++i;
  }
  return out;
}

// `error` must not be null; it is written only on failure.
std::optional<std::string> Unescape(const std::string& text, std::string* error) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) {
      *error = "a backslash at the end (write \\\\ for one)";
      return std::nullopt;
    }
    const char next = text[++i];
    if (next == '\\') {
      out += '\\';
    } else if (next == 'n') {
      out += '\n';
    } else if (next == 't') {
      out += '\t';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == 'x' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // `i` stands on the 'x': "\x3d" gives 3 * 16 + 13 = 61, which is '='.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      *error =
          "an unknown escape \\" + std::string(1, next) + " (known: \\\\, \\n, \\t, \\r and \\xHH)";
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace zeb::settings_cli
