#ifndef VORN_SRC_ASYNC_CALL_H
#define VORN_SRC_ASYNC_CALL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "call_deadline.h"
#include "vorn/call_loop.h"

namespace brel::shelf::vorn {

// One asynchronous call (or timer): what PendingCall names.
//
// In flight it is held by its loop's deadline heap and by the transport that
// carries it (a channel's table of calls in flight); completed, by the loop's
// queue of ready completions until its completion has run. Exactly one of
// Complete, Cancel and the loop's stop decides its end; the completion runs
// at most once, on the loop's dispatching thread.
class AsyncCall final : public std::enable_shared_from_this<AsyncCall> {
 public:
  AsyncCall(std::shared_ptr<LoopCore> loop, Completion completion, CallDeadline deadline);
  ~AsyncCall();
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  // The transport's answer: `reply` (outcome ok) or the failure. The first
  // one counts; false when the call was over already. Any thread, with no
  // lock of the transport's held.
  bool Complete(std::shared_ptr<ByteStream> reply, const CallOutcome& outcome);
  // The call's deadline passed: completes it as timed out and has its
  // connection forget it. The loop's.
  void Expire();
  // The loop's dispatching thread: runs the completion of a ready call.
  void Run();
  // The loop stopped: the call ends without its completion.
  void Abandon();

  bool Cancel();
  bool Done() const;
  bool Wait(std::chrono::milliseconds limit);

  const CallDeadline& deadline() const { return deadline_; }
  const std::shared_ptr<LoopCore>& loop() const { return loop_; }
  // The connection that carries it (to forget it when it is given up), set
  // before it is sent.
  void SetConnection(std::weak_ptr<ConnectionHandler> connection) {
    connection_ = std::move(connection);
  }

  // For its transport: its id on the channel that carries it.
  uint32_t channel_id = 0;
  // For the loop's deadline heap (guarded by the loop's lock).
  static constexpr size_t kNotInHeap = static_cast<size_t>(-1);
  size_t heap_index = kNotInHeap;

 private:
  enum class State { kInFlight, kReady, kRunning, kDone, kCancelled };
  bool Over() const { return state_ == State::kDone || state_ == State::kCancelled; }
  void Forget();

  const std::shared_ptr<LoopCore> loop_;
  const CallDeadline deadline_;
  std::weak_ptr<ConnectionHandler> connection_;
  mutable std::mutex mutex_;
  std::condition_variable over_;
  State state_ = State::kInFlight;  // guarded by mutex_
  std::thread::id running_on_;      // guarded by mutex_: kRunning
  Completion completion_;           // guarded by mutex_ until it runs
  std::shared_ptr<ByteStream> reply_;
  CallOutcome outcome_;
};

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_ASYNC_CALL_H
