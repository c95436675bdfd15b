#include "daemon_log.h"

#include "rix/rix_line.h"

namespace zeb::settingsd {

void LogLine(const std::string& message) {
  try {
    rix::WriteStderrLine("zeb-settingsd: " + message + "\n");
  } catch (...) {
    // Out of memory while building a log line: drop the line, keep serving.
  }
}

std::string Printable(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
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
