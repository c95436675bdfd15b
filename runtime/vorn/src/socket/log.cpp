#include "log.h"

#include "rix/rix_line.h"

namespace brel::shelf::vorn::uds {

void LogLine(const std::string& text) noexcept {
  try {
    rix::WriteStderrLine("vorn: " + text + "\n");
  } catch (...) {
    // Out of memory for a log line: drop it.
  }
}

std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void RateLimitedLog::Write(const std::string& text) noexcept {
  uint64_t left_out = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= kWindow) {
      window_start_ = now;
      written_in_window_ = 0;
    }
    if (written_in_window_ >= kBurst) {
      ++suppressed_;
      return;
    }
    ++written_in_window_;
    left_out = suppressed_;
    suppressed_ = 0;
  }
  if (left_out == 0) {
    LogLine(text);
  } else {
    try {
      LogLine(text + " (" + std::to_string(left_out) + " similar lines left out)");
    } catch (...) {
    }
  }
}

uint64_t RateLimitedLog::SuppressedForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return suppressed_;
}

}  // namespace brel::shelf::vorn::uds
