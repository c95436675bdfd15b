#ifndef VORN_SOCKET_EVENT_LOOP_H
#define VORN_SOCKET_EVENT_LOOP_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "loop_shard.h"
#include "unique_fd.h"

namespace brel::shelf::vorn::uds {

// The epoll sets of a server and the pool of threads that wait on them.
//
// There is no dispatching thread: a pool thread takes one event at a time
// from its set and handles it itself, so whoever sees a request readable
// reads, serves and answers it. Sources are registered with a token, which is
// all an event carries; the handler maps it back to what it stands for (a
// token whose source is gone then simply finds nothing, so a late event is
// harmless).
//
// Shards: one epoll set (LoopShard) per core, each with `threads_per_shard`
// base threads (in all at most half the maximum, so that there is always room
// to grow). A connection is assigned to the shard with the fewest connections
// and stays there; its events, deadlines and extra descriptor are all in that
// set. A thread waits only on its own shard's set, so that few threads ever
// contend for one set's lock in the kernel. A second thread on a set keeps its
// connections served while the first is preempted, which with more busy
// clients than cores happens all the time: the scheduler shares the CPU by
// thread, and a shard's one thread would get a client's share while it works
// for several clients.
//
// Growth: while calls run, a watcher thread looks every watch period at how
// far each thread has got. The handler marks the calls it runs (CallScope);
// only a thread inside a call can hold up its shard for long, since everything
// else a thread does for an event (reading the bytes that came, a hello, a
// deadline) is short and bounded. When every thread of a shard has stayed
// inside one call for a whole period while events wait in that shard's set (a
// call that blocks, with other connections of the shard waiting behind it),
// it starts one more thread on that shard, up to `max_threads` threads in all,
// the watcher included (said once in the log; reaching the maximum is logged,
// rate-limited). Short bursts, however many threads they keep busy, grow
// nothing, and neither do connections whose frames arrive slowly: between
// their bytes no thread is theirs, and taking a byte is not a call. A shard's
// threads beyond its base ones that have had nothing to do for the retire
// time end. The watcher sleeps while no call runs, so an idle server uses no CPU.
//
// Deadlines: AddDeadline(shard, at, token) has the handler's OnDeadline(token)
// called on a thread of that shard at or after `at`. A deadline cannot be
// withdrawn; the handler checks whether it still matters.
//
// Stop wakes every thread, stops the pool from growing and joins every thread
// but the calling one (a pool thread stopping its own loop: it finishes what
// it does and ends on its own, holding its own reference to the loop). The
// loop's threads hold the handler until then, so the handler must Stop the
// loop before it can go.
class EventLoop final : public std::enable_shared_from_this<EventLoop> {
  struct Worker;

 public:
  using Clock = std::chrono::steady_clock;

  // Tokens below this are the loop's own.
  static constexpr uint64_t kFirstHandlerToken = 16;
  // How often the watcher looks while threads work: a call that blocks holds
  // up the other connections of its shard for one to two periods, and a busy
  // server pays a wake-up of the watcher per period.
  static constexpr std::chrono::milliseconds kWatchPeriod{2};
  // Periods without any event before the watcher sleeps until the next one,
  // and the longest it waits between two looks that find nothing. A call
  // that begins to block after a quiet stretch is seen one such wait later.
  static constexpr int kQuietPeriodsBeforeSleep = 50;
  static constexpr std::chrono::milliseconds kSlowestQuietLook{16};
  // A thread beyond its shard's base ones ends after this long without an event.
  static constexpr std::chrono::seconds kRetireAfter{10};

  class Handler {
   public:
    virtual ~Handler() = default;
    // `events` are epoll's. Runs on a pool thread; must not throw.
    virtual void OnEvent(uint64_t token, uint32_t events) noexcept = 0;
    virtual void OnDeadline(uint64_t token) noexcept = 0;
  };

  // Marks the running of one call on a pool thread (anywhere else it does
  // nothing): the watcher grows a shard only for threads held inside calls.
  class CallScope final {
   public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    Worker* const worker_;
  };

  struct Options {
    unsigned initial_threads = 1;  // shards wanted: one per core
    unsigned threads_per_shard = 1;
    unsigned max_threads = 1;      // every thread of the loop, the watcher included
    std::string name;              // for log lines
    std::chrono::milliseconds watch_period = kWatchPeriod;
    std::chrono::milliseconds retire_after = kRetireAfter;
  };

  // Throws std::runtime_error when the descriptors or the first thread cannot
  // be made.
  static std::shared_ptr<EventLoop> Start(const Options& options,
                                          std::shared_ptr<Handler> handler);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The shard for a new connection (the one with the fewest), counted there
  // until Release.
  unsigned Assign();
  void Release(unsigned shard);

  // epoll_ctl on `shard`'s set; false (errno set) when the kernel refuses.
  bool Add(unsigned shard, int fd, uint64_t token, uint32_t events);
  bool Modify(unsigned shard, int fd, uint64_t token, uint32_t events);
  void Remove(unsigned shard, int fd);

  void AddDeadline(unsigned shard, Clock::time_point at, uint64_t token);

  void Stop();
  bool OnLoopThread() const;
  // The pool threads serving now (the watcher not counted).
  unsigned threads() const { return total_.load(std::memory_order_relaxed); }
  unsigned shards() const { return static_cast<unsigned>(shards_.size()); }

 private:
  EventLoop(const Options& options, const std::shared_ptr<Handler>& handler);
  void SpawnLocked(unsigned shard);  // caller holds mutex_; throws
  void Work(Worker* worker) noexcept;
  bool Retire(Worker* worker);
  void BeginCall(Worker* worker);

  // The pool thread's own Worker; null on every other thread.
  static thread_local Worker* t_worker;
  void WakeWatcher();
  void Watch() noexcept;
  bool Look();  // one look of the watcher; true when a thread worked since the last
  bool LookLocked(std::vector<std::thread>* retired);  // caller holds mutex_
  void SleepUntilWork();

  const Options options_;
  const std::weak_ptr<Handler> handler_;
  UniqueFd wake_fd_;
  // Made in Start, never changed after.
  std::vector<std::unique_ptr<LoopShard>> shards_;
  unsigned worker_limit_ = 1;
  std::atomic<unsigned> next_shard_{0};
  std::atomic<unsigned> total_{0};
  std::atomic<bool> stopping_{false};
  RateLimitedLog saturated_log_;

  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mutex_
  std::thread watcher_;                           // guarded by mutex_
  bool grew_ = false;                             // guarded by mutex_: the growth was logged

  // The watcher sleeps on watch_cv_ (between looks, and while nothing works).
  std::atomic<bool> watcher_asleep_{false};
  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_EVENT_LOOP_H
