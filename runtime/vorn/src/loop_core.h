#ifndef VORN_SRC_LOOP_CORE_H
#define VORN_SRC_LOOP_CORE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "socket/unique_fd.h"
#include "vorn/call_loop.h"

namespace brel::shelf::vorn {

class AsyncCall;

// What a transport reads for a loop: the dispatching thread pumps it with
// the events its descriptors had.
class LoopSource {
 public:
  // Pump's events beyond epoll's: somebody asked every source to look.
  static constexpr uint32_t kPoked = 1u << 31;

  virtual ~LoopSource() = default;
  // Reads what is there (never blocking), delivers it, and sends what waits.
  virtual void Pump(uint32_t events) = 0;
  // The loop is about to sleep (or Dispatch to return): true when there is
  // work already, which is then done first.
  virtual bool Idle() = 0;
  // The loop's thread may spin briefly before it sleeps: true when work came.
  virtual bool Spin() { return false; }
};

// The insides of a CallLoop: an epoll set of its own (the descriptor an
// application polls) holding its eventfd (a nudge: ready completions, a
// source to look at), its timerfd (the earliest deadline) and the sources'
// descriptors; the deadline heap; the queue of ready completions; and for
// Threads::kOne its thread. Every descriptor of its own is the loop's, and
// those of a source are waited on through the epoll set only, which never
// blocks on what a peer holds.
//
// Held by the CallLoop, by the connections attached to it and by the calls in
// flight on it; the CallLoop's end stops it.
class LoopCore final : public std::enable_shared_from_this<LoopCore> {
 public:
  static std::shared_ptr<LoopCore> Create(CallLoop::Threads threads);
  // The process's loop for connections without one (Threads::kOne, never
  // stopped).
  static const std::shared_ptr<LoopCore>& Background();
  ~LoopCore();

  CallLoop::Threads threads() const { return threads_; }
  int descriptor() const { return epoll_.get(); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Sources: `fds` watched with `events` each (edge-triggered; the source
  // reads until EAGAIN). The token names the source in Modify and Remove.
  uint64_t AddSource(std::weak_ptr<LoopSource> source, const std::vector<int>& fds,
                     uint32_t events);
  void ModifySource(uint64_t token, int fd, uint32_t events);
  void RemoveSource(uint64_t token, const std::vector<int>& fds);

  // Calls: a call in flight with its deadline; a call that completed (its
  // completion to run); a call given up before (out of the heap).
  void AddDeadline(const std::shared_ptr<AsyncCall>& call);
  void RemoveDeadline(AsyncCall* call);
  void Ready(std::shared_ptr<AsyncCall> call);
  // Has the dispatching thread look at every source.
  void Poke();

  // CallLoop::Dispatch: one pass, never blocking; 0 when another thread
  // dispatches (or, for Threads::kOne, when the caller is not the loop's
  // thread or inside its completions).
  size_t Dispatch();
  // For AsyncCall::Wait: dispatches for up to `timeout` when the calling
  // thread may (see PendingCall::Wait); false when it may not.
  bool DispatchWhileWaiting(std::chrono::milliseconds timeout);
  bool InCompletion() const;
  void Stop();

 private:
  explicit LoopCore(CallLoop::Threads threads);
  // One pass: waits up to `timeout_ms` for an event (-1: until one), then
  // does everything that is ready. The caller holds the dispatching role.
  size_t Pass(int timeout_ms);
  bool TakeRole(bool from_wait);
  void LeaveRole();
  void ArmTimer();  // caller holds mutex_
  void RunThread();
  // Heap of calls by deadline (caller holds mutex_).
  void HeapUp(size_t i);
  void HeapDown(size_t i);
  void HeapErase(size_t i);

  const CallLoop::Threads threads_;
  uds::UniqueFd epoll_;
  uds::UniqueFd nudge_;  // eventfd
  uds::UniqueFd timer_;  // timerfd
  std::atomic<bool> stopped_{false};

  mutable std::mutex mutex_;
  std::map<uint64_t, std::weak_ptr<LoopSource>> sources_;  // guarded by mutex_
  uint64_t next_token_ = kFirstSourceToken;                // guarded by mutex_
  std::vector<std::shared_ptr<AsyncCall>> heap_;           // guarded by mutex_
  std::deque<std::shared_ptr<AsyncCall>> ready_;           // guarded by mutex_
  int64_t armed_at_ns_ = 0;                                // guarded by mutex_: 0 disarmed
  // The dispatching role: one thread at a time (again and again from inside
  // its own completions).
  std::thread::id dispatcher_;  // guarded by mutex_
  unsigned depth_ = 0;          // guarded by mutex_
  std::thread::id thread_id_;   // Threads::kOne: the loop's thread
  std::thread thread_;

  static constexpr uint64_t kNudgeToken = 1;
  static constexpr uint64_t kTimerToken = 2;
  static constexpr uint64_t kFirstSourceToken = 16;
};

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_LOOP_CORE_H
