#ifndef VORN_SRC_CALL_TURN_H
#define VORN_SRC_CALL_TURN_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brel::shelf::vorn {

// The turn of a connection's callers: a lock that a caller can wait for up
// to its deadline (TimedLockable, for std::unique_lock). Not std::timed_mutex:
// its try_lock_until sleeps in pthread_mutex_clocklock, which the thread
// sanitizer of our toolchain does not see, so every later unlock is reported
// as one of an unlocked mutex; a condition variable it does see.
class CallTurn final {
 public:
  void lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [this] { return !busy_; });
    busy_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& at) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!free_.wait_until(lock, at, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;  // guarded by mutex_
};

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_CALL_TURN_H
