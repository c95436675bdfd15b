#include "inprocess_channel.h"

#include <algorithm>
#include <condition_variable>
#include <string>
#include <utility>

#include "answer_scope.h"
#include "async_call.h"
#include "call_outcome_record.h"
#include "reason_text.h"
#include "served_call.h"

namespace brel::shelf::vorn {

constexpr char kClosedConnectionReason[] = "the connection was closed";

// The answer a parked in-process call waits for: its caller blocks in Wait,
// or an asynchronous call (AwaitAsync) is completed by whoever settles it.
class InProcessParkedCall final : public ParkedCall {
 public:
  InProcessParkedCall(std::shared_ptr<ConnectionHandler> server_end,
                      std::shared_ptr<const Caller> caller)
      : server_end_(std::move(server_end)), caller_(std::move(caller)) {}

  bool Reply(std::shared_ptr<ByteStream> reply) override {
    return Settle(std::move(reply), std::string());
  }
  bool Fail(const std::string& reason) override { return Settle(nullptr, reason); }
  bool ClientConnected() override { return !gone_.gone(); }
  void OnClientGone(std::function<void()> callback) override { gone_.Set(std::move(callback)); }
  std::shared_ptr<ConnectionHandler> connection() override { return server_end_; }
  std::shared_ptr<const Caller> caller() override { return caller_; }

  // The calling thread: the reply, or empty once failed (the server's reason
  // in `outcome`), the client closed or the deadline passed. A call whose
  // deadline passed is over for the server too: its client is gone.
  std::shared_ptr<ByteStream> Wait(const CallDeadline& deadline, CallOutcome* outcome) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!settled_cv_.wait_until(lock, deadline.at, [this] { return settled_; })) {
      settled_ = true;
      closed_ = true;
      lock.unlock();
      gone_.Fire();
      RecordFailure(*outcome, CallStatus::kTimedOut,
                    "the server did not answer within " + deadline.Describe());
      return nullptr;
    }
    *outcome = OutcomeLocked();
    return std::move(reply_);
  }

  // An asynchronous call waits instead: completed when the call is settled
  // (at once, if it was already).
  void AwaitAsync(std::shared_ptr<AsyncCall> call) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!settled_) {
      async_ = std::move(call);
      return;
    }
    const CallOutcome outcome = OutcomeLocked();
    std::shared_ptr<ByteStream> reply = std::move(reply_);
    lock.unlock();
    call->Complete(std::move(reply), outcome);
  }
  bool AwaitedBy(const AsyncCall& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return async_.get() == &call;
  }

  // The client end closed: the caller returns empty, the owner is told.
  void ClientClosed() {
    std::shared_ptr<AsyncCall> async;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!settled_) closed_ = true;
      settled_ = true;
      async = std::move(async_);
      settled_cv_.notify_all();
    }
    gone_.Fire();
    if (async) {
      CallOutcome outcome;
      RecordFailure(outcome, CallStatus::kConnectionLost, kClosedConnectionReason);
      async->Complete(nullptr, outcome);
    }
  }

  // Its client gave it up (a deadline, a cancel): the owner is told, as of a
  // client that went away, and nobody takes the answer.
  void GiveUp() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (settled_) return;
      settled_ = true;
      closed_ = true;
      async_.reset();
      settled_cv_.notify_all();
    }
    gone_.Fire();
  }

 private:
  bool Settle(std::shared_ptr<ByteStream> reply, const std::string& failure) {
    std::shared_ptr<AsyncCall> async;
    CallOutcome outcome;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (settled_) return false;
      settled_ = true;
      reply_ = std::move(reply);
      if (!reply_) failure_ = PrintableReason(failure);
      settled_cv_.notify_all();
      if (!async_) return true;
      async = std::move(async_);
      outcome = OutcomeLocked();
      reply = std::move(reply_);
    }
    return async->Complete(std::move(reply), outcome);
  }

  CallOutcome OutcomeLocked() const {
    CallOutcome outcome;
    if (!reply_) {
      if (closed_) {
        RecordFailure(outcome, CallStatus::kConnectionLost, kClosedConnectionReason);
      } else {
        RecordFailure(outcome, CallStatus::kFailedAtServer,
                      failure_.empty() ? std::string("the call failed on the server") : failure_);
      }
    }
    return outcome;
  }

  // Kept (closed, once the client is gone, so holding no stubs) for Allocate.
  const std::shared_ptr<ConnectionHandler> server_end_;
  const std::shared_ptr<const Caller> caller_;
  ClientGoneSignal gone_;
  std::mutex mutex_;
  std::condition_variable settled_cv_;
  bool settled_ = false;                // guarded by mutex_
  bool closed_ = false;                 // guarded by mutex_: settled by the client's close
  std::shared_ptr<ByteStream> reply_;  // guarded by mutex_
  std::string failure_;                // guarded by mutex_: the reason of Fail
  std::shared_ptr<AsyncCall> async_;   // guarded by mutex_: the call that awaits the answer
};

namespace {


// Lives on the calling thread's stack for one Dispatch, inside the channel
// that owns the server end: a reference to it is enough until a call parks.
class InProcessServedCall final : public ServedCall {
 public:
  InProcessServedCall(const std::shared_ptr<ConnectionHandler>& server_end,
                      const std::shared_ptr<const Caller>& caller)
      : server_end_(server_end), caller_(caller) {}
  std::shared_ptr<ParkedCall> Park() override {
    parked = std::make_shared<InProcessParkedCall>(server_end_, caller_);
    return parked;
  }
  std::shared_ptr<const Caller> caller() const override { return caller_; }
  std::shared_ptr<InProcessParkedCall> parked;

 private:
  const std::shared_ptr<ConnectionHandler>& server_end_;
  const std::shared_ptr<const Caller>& caller_;
};

}  // namespace

InProcessChannel::InProcessChannel(std::shared_ptr<ConnectionHandler> server_end)
    : server_end_(std::move(server_end)),
      caller_(ThisProcessAsCaller()),
      closed_(server_end_ == nullptr) {}

InProcessChannel::~InProcessChannel() { InProcessChannel::Close(); }

std::shared_ptr<ByteStream> InProcessChannel::Call(std::shared_ptr<ByteStream> request,
                                                   const CallDeadline& deadline,
                                                   CallOutcome* outcome) {
  std::unique_lock<std::recursive_mutex> call_lock(call_mutex_);
  std::shared_ptr<InProcessParkedCall> parked;
  std::shared_ptr<ByteStream> reply = Serve(std::move(request), outcome, &parked);
  if (!parked) return reply;
  // Other callers of this connection are served while this one waits.
  call_lock.unlock();
  return parked->Wait(deadline, outcome);
}

void InProcessChannel::Start(const std::shared_ptr<AsyncCall>& call,
                             std::shared_ptr<ByteStream> request) {
  CallOutcome outcome;
  std::shared_ptr<InProcessParkedCall> parked;
  std::shared_ptr<ByteStream> reply;
  {
    std::lock_guard<std::recursive_mutex> call_lock(call_mutex_);
    reply = Serve(std::move(request), &outcome, &parked);
  }
  if (parked) {
    parked->AwaitAsync(call);
    return;
  }
  call->Complete(std::move(reply), outcome);
}

void InProcessChannel::Forget(const AsyncCall& call) {
  std::shared_ptr<InProcessParkedCall> found;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    for (auto& weak : parked_) {
      std::shared_ptr<InProcessParkedCall> p = weak.lock();
      if (p && p->AwaitedBy(call)) {
        found = std::move(p);
        break;
      }
    }
  }
  if (found) found->GiveUp();
}

std::shared_ptr<ByteStream> InProcessChannel::Serve(
    std::shared_ptr<ByteStream> request, CallOutcome* outcome,
    std::shared_ptr<InProcessParkedCall>* parked_call) {
  // A Close from another thread from here on is seen by Dispatch (the server
  // end closed); the server end itself stays, with the channel, which the
  // client end holds for the whole call.
  if (closed_.load(std::memory_order_acquire)) {
    RecordFailure(*outcome, CallStatus::kConnectionLost, kClosedConnectionReason);
    return nullptr;
  }
  ConnectionHandler* const server = server_end_.get();
  InProcessServedCall served(server_end_, caller_);
  {
    // The caller gets the answer on this thread, so work deferred until it is
    // answered runs as the call returns.
    AnswerScope answered;
    ServedCallScope scope(&served);
    std::string reason;  // stays unallocated unless the call fails
    std::shared_ptr<ByteStream> reply = server->DispatchHeld(server_end_, std::move(request), &reason);
    if (!scope.parked()) {
      if (!reply) {
        // Closed meanwhile (from another thread, or by this very call) is a
        // lost connection; anything else is the server end's failure.
        if (server->IsClosed()) {
          RecordFailure(*outcome, CallStatus::kConnectionLost, kClosedConnectionReason);
        } else {
          RecordFailure(*outcome, CallStatus::kFailedAtServer, reason);
        }
      }
      return reply;
    }
  }
  std::shared_ptr<InProcessParkedCall> parked = std::move(served.parked);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!closed_.load(std::memory_order_relaxed)) {
      parked_.erase(std::remove_if(parked_.begin(), parked_.end(),
                                   [](const std::weak_ptr<InProcessParkedCall>& p) {
                                     return p.expired();
                                   }),
                    parked_.end());
      parked_.push_back(parked);
    } else {
      parked->ClientClosed();  // closed from inside the Receive that parked
    }
  }
  *parked_call = std::move(parked);
  return nullptr;
}

bool InProcessChannel::IsAlive() {
  return !closed_.load(std::memory_order_acquire) && !server_end_->IsClosed();
}

void InProcessChannel::Close() {
  // Not under call_mutex_: Close may come from another thread while a call is
  // in flight (that call keeps its own reference to the server end), or from
  // inside a call on this thread.
  std::vector<std::weak_ptr<InProcessParkedCall>> parked;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
    parked.swap(parked_);
  }
  for (auto& weak : parked) {
    if (auto call = weak.lock()) call->ClientClosed();
  }
  server_end_->Close();
}

}  // namespace brel::shelf::vorn
