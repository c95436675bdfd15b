#ifndef VORN_SOCKET_LOG_H
#define VORN_SOCKET_LOG_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "rix/rix.h"

namespace brel::shelf::vorn::uds {

// The runtime's own log lines: events an operator should see (refused peers,
// dropped connections) that are not faults of this process. They go through
// rix_log with component "vorn", so an application's rix handler receives them
// (with their level and where they come from); without one each is the line
// "vorn: <text>" on stderr, written with one write(2), so lines of concurrent
// connection threads never interleave. The call site is filled in by the
// compiler. Never throws.
void LogLine(const std::string& text, rix_level level = RIX_LEVEL_WARNING,
             const char* file = __builtin_FILE(), int line = __builtin_LINE(),
             const char* function = __builtin_FUNCTION()) noexcept;

// Text a peer sent, as it may appear in a log line or an error frame: a byte
// that is not printable ASCII becomes \xNN, so that it can neither end the
// line early nor drive a terminal.
std::string Printable(const std::string& text);

// One kind of log line that a peer can provoke at will (a refused uid, a
// broken frame): at most kBurst lines per kWindow are written, and the first
// line after a quiet spell says how many were left out, so a flood of bad
// peers cannot flood the log or cost the server its time in write(2).
//
// Thread-safe.
class RateLimitedLog final {
 public:
  static constexpr int kBurst = 20;
  static constexpr std::chrono::seconds kWindow{10};

  void Write(const std::string& text) noexcept;
  // Lines left out since the last one written; for tests.
  uint64_t SuppressedForTesting();

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  int written_in_window_ = 0;
  uint64_t suppressed_ = 0;
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_LOG_H
