/*
 * Generates numbered keys and values that are the same on every run.
 */
#include "support/workload.h"

#include <cstdio>

namespace zeb_bench {

namespace {
// A 4-character prefix and 12 zero-padded digits make 16 bytes; the extra one holds snprintf's
// terminator.
std::string NumberedKey(const char* prefix, int i) {
  char text[kKeyBytes + 1];
  std::snprintf(text, sizeof text, "%s%012d", prefix, i);
  return std::string(text, kKeyBytes);
}
}  // namespace

std::string MakeKey(int i) { return NumberedKey("key-", i); }

std::string MakeBulkKey(int i) { return NumberedKey("blk-", i); }

std::string MakeValue(int i, size_t length) {
  std::string value(length, 'v');
  const std::string tag = std::to_string(i);
  // Overwrites the front without changing the length: (7, 4) gives "7vvv", (12345, 3) gives "123".
  value.replace(0, tag.size() < length ? tag.size() : length, tag, 0, length);
  return value;
}

std::vector<std::string> MakeKeys(int count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (int i = 0; i < count; ++i) keys.push_back(MakeKey(i));
  return keys;
}

}  // namespace zeb_bench
