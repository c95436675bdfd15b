/*
 * Logs refused writes within a budget of lines per window. The counters are changed under the
 * mutex; the text is built and logged after its release, so a slow log holds up no other refusal
 * at the lock.
 */
#include "access_audit.h"

#include "daemon_log.h"

namespace zeb::settingsd {

void AccessAudit::RefusedWrite(uid_t uid, pid_t pid, const std::string& domain, size_t keys,
                               const std::string& reason) {
  uint64_t left_out = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= kWindow) {
      window_start_ = now;
      lines_in_window_ = 0;
    }
    if (lines_in_window_ >= kBurst) {
      ++left_out_;
      return;
    }
    ++lines_in_window_;
    // Copied and cleared in one step, so each count is reported once: 25 refusals in one window
    // log 20 lines, and the next line logged mentions 5.
    left_out = left_out_;
    left_out_ = 0;
  }
  std::string line = "refused write: uid " + std::to_string(uid) + ", pid " + std::to_string(pid) +
                     ", domain \"" + Printable(domain) + "\", " + std::to_string(keys) +
                     (keys == 1 ? " key: " : " keys: ") +
                     reason;  // made of printable pieces already
  if (left_out > 0) {
    line += " (" + std::to_string(left_out) + " refused writes before it were not logged)";
  }
  LogWarning(line);
}

uint64_t AccessAudit::LeftOutForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return left_out_;
}

}  // namespace zeb::settingsd
