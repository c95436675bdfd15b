#ifndef ZEB_SETTINGSD_ACCESS_AUDIT_H
#define ZEB_SETTINGSD_ACCESS_AUDIT_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace zeb::settingsd {

// The log of writes the policy refused: one line each, with the caller's uid
// and pid, the domain and how many keys the write named, never a value:
//   refused write: uid 65534, pid 4711, domain "network", 3 keys: <reason>
// A client can refuse itself as often as it likes, so at most kBurst lines go
// out per kWindow; the first line after that says how many were left out.
//
// Thread-safe.
class AccessAudit final {
 public:
  static constexpr int kBurst = 20;
  static constexpr std::chrono::seconds kWindow{10};

  // `reason` must be fit for a log line already (AccessControl::Reason is).
  void RefusedWrite(uid_t uid, pid_t pid, const std::string& domain, size_t keys,
                    const std::string& reason);

  uint64_t LeftOutForTesting();

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};  // guarded by mutex_
  int lines_in_window_ = 0;                               // guarded by mutex_
  uint64_t left_out_ = 0;                                 // guarded by mutex_
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_ACCESS_AUDIT_H
