/*
 * Recognises well-formed UTF-8 from its bytes: the lead byte gives the length, the rest must be
 * continuation bytes, and four leads narrow the second byte further. IsValidUtf8 steps over ASCII
 * itself and stops at the first 0 from Utf8SequenceLength.
 */
#include "utf8.h"

namespace zeb::settings_cli {

size_t Utf8SequenceLength(const std::string& s, size_t at) {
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
  // Must come before the loop, which reads up to at + length - 1: a string ending in e2 82 lacks
  // its third byte and gets 0 here.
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

bool IsValidUtf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace zeb::settings_cli
