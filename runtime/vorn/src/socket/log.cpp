#include "log.h"

#include <unistd.h>

#include <cerrno>

namespace brel::shelf::vorn::uds {

void LogLine(const std::string& text) noexcept {
  try {
    const std::string line = "vorn: " + text + "\n";
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  } catch (...) {
    // Out of memory for a log line: drop it.
  }
}

}  // namespace brel::shelf::vorn::uds
