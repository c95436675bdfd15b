#ifndef ZEB_SETTINGSD_HOLD_TIMER_H
#define ZEB_SETTINGSD_HOLD_TIMER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zeb::settingsd {

// Ends the holds of calls parked with no watch of the feed to time them (a
// watch set's next): one thread (started by the first At), which runs each
// callback at its moment, unless it was cancelled first.
//
// Thread-safety: every member may be called from any thread. Callbacks run
// on the timer's thread, outside its lock, one at a time; they must not
// throw.
class HoldTimer final {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  HoldTimer();
  // Runs nothing more; waits for a callback that runs.
  ~HoldTimer();
  HoldTimer(const HoldTimer&) = delete;
  HoldTimer& operator=(const HoldTimer&) = delete;

  Id At(Clock::time_point when, std::function<void()> callback);
  // False when it ran (or runs) already.
  bool Cancel(Id id);

 private:
  using Key = std::pair<Clock::time_point, Id>;
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Key, std::function<void()>> due_;  // guarded by mutex_
  std::map<Id, Clock::time_point> when_;      // guarded by mutex_
  Id next_id_ = 1;                            // guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_
  std::thread thread_;  // guarded by mutex_ until the destructor
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_HOLD_TIMER_H
