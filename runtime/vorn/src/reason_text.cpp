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
  std::string out;
  out.reserve(size < max_bytes ? size : max_bytes);
  for (size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    const bool printable = c >= 0x20 && c <= 0x7e;
    const size_t piece = printable ? 1 : 4;
    // Room for this piece, and for the cut mark should anything follow it.
    const size_t after = i + 1 < size ? kCutBytes : 0;
    if (out.size() + piece + after > max_bytes) {
      // Every piece so far left room for the mark after it.
      if (out.size() + kCutBytes <= max_bytes) out += kCut;
      return out;
    }
    if (printable) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ByteCountText(uint64_t bytes) {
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
