#ifndef VORN_SOCKET_EVENT_LOOP_H
#define VORN_SOCKET_EVENT_LOOP_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log.h"
#include "unique_fd.h"

namespace brel::shelf::vorn::uds {

// One epoll set and the pool of threads that wait on it. There is no
// dispatching thread: each pool thread takes one event at a time from the set
// and handles it itself, so whoever sees a request readable reads, serves and
// answers it. Sources are registered with a token, which is all an event
// carries; the handler maps it back to what it stands for (a token whose
// source is gone then simply finds nothing, so a late event is harmless).
//
// Pool: `initial_threads` threads at start; whenever a thread takes an event
// and thereby leaves none waiting, one more is started, up to `max_threads`
// (said once in the log; reaching the maximum is logged, rate-limited). So a
// call that blocks for long takes only its own thread, and the pool grows
// only while every thread is busy.
//
// Deadlines: AddDeadline(at, token) has the handler's OnDeadline(token) called
// on a pool thread at or after `at` (one timerfd in the set). A deadline
// cannot be withdrawn; the handler checks whether it still matters.
//
// Stop wakes every thread, stops the pool from growing and joins every thread
// but the calling one (a pool thread stopping its own loop: it finishes what
// it does and ends on its own, holding its own reference to the loop). The
// descriptors are closed when the last reference goes.
class EventLoop final : public std::enable_shared_from_this<EventLoop> {
 public:
  using Clock = std::chrono::steady_clock;

  // Tokens below this are the loop's own.
  static constexpr uint64_t kFirstHandlerToken = 16;

  class Handler {
   public:
    virtual ~Handler() = default;
    // `events` are epoll's. Runs on a pool thread; must not throw.
    virtual void OnEvent(uint64_t token, uint32_t events) noexcept = 0;
    virtual void OnDeadline(uint64_t token) noexcept = 0;
  };

  struct Options {
    unsigned initial_threads = 1;
    unsigned max_threads = 1;
    std::string name;  // for log lines
  };

  // Throws std::runtime_error when the descriptors or the first thread cannot
  // be made. The loop holds `handler` weakly (it usually owns the loop); a
  // thread holds it strongly while it handles an event.
  static std::shared_ptr<EventLoop> Start(const Options& options,
                                          std::shared_ptr<Handler> handler);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // epoll_ctl; false (errno set) when the kernel refuses.
  bool Add(int fd, uint64_t token, uint32_t events);
  bool Modify(int fd, uint64_t token, uint32_t events);
  void Remove(int fd);

  void AddDeadline(Clock::time_point at, uint64_t token);

  void Stop();
  bool OnLoopThread() const;
  unsigned threads() const { return total_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint64_t kWakeToken = 1;
  static constexpr uint64_t kTimerToken = 2;

  EventLoop(const Options& options, const std::shared_ptr<Handler>& handler);
  void Spawn();  // caller holds mutex_
  void Run() noexcept;
  void TakeBusy();
  void RunDeadlines();
  void ArmTimerLocked();  // caller holds timer_mutex_

  const Options options_;
  const std::weak_ptr<Handler> handler_;
  UniqueFd epoll_fd_;
  UniqueFd wake_fd_;
  UniqueFd timer_fd_;
  std::atomic<unsigned> total_{0};
  std::atomic<unsigned> busy_{0};
  std::atomic<bool> stopping_{false};
  RateLimitedLog saturated_log_;

  std::mutex mutex_;
  std::vector<std::thread> threads_;  // guarded by mutex_
  bool grew_ = false;                 // guarded by mutex_: the growth was logged

  using Deadline = std::pair<Clock::time_point, uint64_t>;
  std::mutex timer_mutex_;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>>
      deadlines_;                              // guarded by timer_mutex_
  Clock::time_point armed_at_ = Clock::time_point::max();  // guarded by timer_mutex_
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_EVENT_LOOP_H
