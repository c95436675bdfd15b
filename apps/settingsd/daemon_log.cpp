#include "daemon_log.h"

#include <unistd.h>

#include <cerrno>

namespace zeb::settingsd {

void LogLine(const std::string& message) {
  try {
    const std::string line = "zeb-settingsd: " + message + "\n";
    size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // stderr is gone: nothing better to do with a log line
      written += static_cast<size_t>(n);
    }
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
