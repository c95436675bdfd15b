#ifndef VORN_SOCKET_LOOP_SHARD_H
#define VORN_SOCKET_LOOP_SHARD_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace brel::shelf::vorn::uds {

// One epoll set of the event loop, with the deadlines of the sources in it (a
// timerfd in the set), and how many connections are assigned to it and how
// many threads wait on it.
//
// The loop has one shard per base thread so that each thread waits on a set
// of its own: threads that share one set contend for its lock inside the
// kernel on every event they take, which costs more than the call itself as
// soon as a few connections are busy at once.
//
// Threads: everything may be called from any thread.
class LoopShard final {
 public:
  using Clock = std::chrono::steady_clock;
  // Tokens of the shard's own descriptors; handlers' tokens are larger.
  static constexpr uint64_t kWakeToken = 1;
  static constexpr uint64_t kTimerToken = 2;

  // Makes the set and its timer and watches `wake_fd` (level-triggered, so
  // that once it is readable every waiter sees it). Throws std::runtime_error.
  explicit LoopShard(int wake_fd);
  LoopShard(const LoopShard&) = delete;
  LoopShard& operator=(const LoopShard&) = delete;

  int fd() const { return epoll_fd_.get(); }

  // epoll_ctl; false (errno set) when the kernel refuses.
  bool Add(int fd, uint64_t token, uint32_t events);
  bool Modify(int fd, uint64_t token, uint32_t events);
  void Remove(int fd);

  // Deadlines: the thread that takes the timer event collects the due tokens.
  // A deadline cannot be withdrawn; whoever handles it checks that it still
  // matters.
  void AddDeadline(Clock::time_point at, uint64_t token);
  std::vector<uint64_t> TakeDueDeadlines();

  // Whether events wait in the set; takes none of them.
  bool HasReadyEvents() const;

  std::atomic<unsigned> connections{0};
  std::atomic<unsigned> threads{0};
  // Threads started with the shard; only those grown beyond them retire.
  std::atomic<unsigned> base_threads{1};

 private:
  void ArmTimerLocked();  // caller holds timer_mutex_

  UniqueFd epoll_fd_;
  UniqueFd timer_fd_;

  using Deadline = std::pair<Clock::time_point, uint64_t>;
  std::mutex timer_mutex_;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>>
      deadlines_;                                          // guarded by timer_mutex_
  Clock::time_point armed_at_ = Clock::time_point::max();  // guarded by timer_mutex_
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_LOOP_SHARD_H
