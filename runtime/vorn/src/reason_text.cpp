/*
 * Builds the text of failure reasons. PrintableReason first measures the escaped length to learn
 * whether it must cut, then copies; OverLimitText words a size and its limit with the help of
 * ByteCountText.
 */
#include "reason_text.h"

namespace brel::shelf::vorn {

namespace {

constexpr char kCut[] = "...";
constexpr size_t kCutBytes = sizeof kCut - 1;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = kKiB * 1024;

}  // namespace

std::string PrintableReason(const char* data, size_t size, size_t max_bytes) {
  static const char kHex[] = "0123456789abcdef";
  auto printable = [](unsigned char c) { return c >= 0x20 && c <= 0x7e; };
  size_t whole = 0;  // the length of the whole text, escaped
  // Stops as soon as the bound is passed, so a huge input is not measured to its end.
  for (size_t i = 0; i < size && whole <= max_bytes; ++i) {
    whole += printable(static_cast<unsigned char>(data[i])) ? 1 : 4;
  }
  // Cut: whole pieces up to the room left for the mark.
  const bool cut = whole > max_bytes;
  // Twelve letters with max_bytes 10 leave room for 7, and the mark makes 10. A cut with a bound
  // under 3 gives an empty string.
  const size_t room = !cut ? max_bytes : max_bytes >= kCutBytes ? max_bytes - kCutBytes : 0;
  std::string out;
  out.reserve(cut ? max_bytes : whole);
  for (size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (out.size() + (printable(c) ? 1 : 4) > room) break;
    if (printable(c)) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (cut && max_bytes >= kCutBytes) out += kCut;
  return out;
}

std::string ByteCountText(uint64_t bytes) {
  // Zero divides evenly by any unit, so it is excluded to read "0 bytes"; 1536 is no whole KiB and
  // reads "1536 bytes".
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string OverLimitText(const char* what, uint64_t size, uint64_t limit) {
  const std::string head = std::string(what) + " (" + std::to_string(size) + " bytes) exceeds the ";
  if (limit % kKiB == 0 && limit != 0) return head + ByteCountText(limit) + " frame limit";
  return head + "frame limit of " + ByteCountText(limit);
}

}  // namespace brel::shelf::vorn
