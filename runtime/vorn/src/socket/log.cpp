/*
 * Hands the runtime's lines to rix_log and limits how often a RateLimitedLog may do so. Its
 * counters change under the mutex, but the line is written after the lock is released, so a slow
 * log write does not hold up other callers.
 */
#include "log.h"

#include <limits>

#include "../reason_text.h"

namespace brel::shelf::vorn::uds {

namespace {

// The prefix of the runtime's lines, as a program names itself in its own.
constexpr char kLogComponent[] = "vorn";

}  // namespace

void LogLine(const std::string& text, rix_level level, const char* file, int line,
             const char* function) noexcept {
  rix_log(level, kLogComponent, file, line, function, text.c_str());
}

std::string Printable(const std::string& text) {
  return PrintableReason(text, std::numeric_limits<size_t>::max());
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
    // With 25 quick writes, 20 are logged and 5 counted; the first write of a later window ends in
    // "(5 similar lines left out)".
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
    // Building the longer text can throw, which must not leave a noexcept function.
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
