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

}  // namespace brel::shelf::vorn::uds
