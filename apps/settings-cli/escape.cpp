/*
 * Turns bytes into one line of printable text and back. Escape walks its input by position, asks
 * Utf8Length at each byte from 0x80 up whether a valid sequence starts there, and copies that
 * sequence whole or writes a single byte as hex. Unescape undoes this in one pass, with HexValue
 * reading the digits. The way back is unambiguous because Escape doubles a backslash of the input,
 * so a backslash followed by anything else begins one of the other forms.
 */
#include "escape.h"

#include <cstring>

namespace zeb::settings_cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at `at` (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t Utf8Length(const std::string& s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  size_t length = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is refused here, before its missing bytes would be
  // read.
  if (at + length > s.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
  }
  const unsigned char b1 = byte(at + 1);
  if (b0 == 0xe0 && b1 < 0xa0) return 0;  // overlong
  if (b0 == 0xed && b1 > 0x9f) return 0;  // surrogate
  if (b0 == 0xf0 && b1 < 0x90) return 0;  // overlong
  if (b0 == 0xf4 && b1 > 0x8f) return 0;  // past U+10FFFF
  return length;
}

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
    // strchr also matches the terminator of `also`, hence the test for zero.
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
      const size_t length = Utf8Length(bytes, i);
      if (length > 0) {
        out.append(bytes, i, length);
        i += length;
        continue;
      }
      // Only this byte is consumed, so the next one is judged afresh: e2 82 41 becomes \xe2\x82A.
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    } else {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    }
    ++i;
  }
  return out;
}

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
      // Here i stands on the 'x', so i + 2 is the second digit: \x41 gives 4 * 16 + 1 = 65, an
      // 'A'. Uppercase digits are read too.
      out += '\r';
    } else if (next == 'x' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      *error = "an unknown escape \\" + std::string(1, next) +
               " (known: \\\\, \\n, \\t, \\r and \\xHH)";
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace zeb::settings_cli
