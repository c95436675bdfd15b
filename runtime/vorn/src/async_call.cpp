/*
 * Carries one asynchronous call from in flight to its end through a small state machine guarded by
 * a mutex. Complete makes the call ready and queues it on the loop, Run takes the completion out
 * and calls it, and Cancel or Abandon ends the call without running it. Each of them tests the
 * state under the lock before changing it, so a step that comes too late finds the call moved on
 * and backs off. The loop, the connection and the completion are called with that lock released.
 */
#include "async_call.h"

#include <exception>
#include <string>
#include <utility>

#include "call_outcome_record.h"
#include "loop_core.h"
#include "rix/rix.h"
#include "vorn/connection_handler.h"

namespace brel::shelf::vorn {

namespace {

void LogThrown(const char* what) {
  const std::string message = std::string("a completion threw (") + what + "); the loop goes on";
  rix_log(RIX_LEVEL_ERROR, "VORN", __FILE__, __LINE__, "brel::shelf::vorn::AsyncCall::Run",
          message.c_str());
}

}  // namespace

AsyncCall::AsyncCall(std::shared_ptr<LoopCore> loop, Completion completion, CallDeadline deadline)
    : loop_(std::move(loop)), deadline_(deadline), completion_(std::move(completion)) {}

AsyncCall::~AsyncCall() = default;

bool AsyncCall::Complete(std::shared_ptr<ByteStream> reply, const CallOutcome& outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kInFlight) return false;
    state_ = State::kReady;
    reply_ = std::move(reply);
    outcome_ = outcome;
  }
  loop_->RemoveDeadline(this);
  loop_->Ready(shared_from_this());
  return true;
}

void AsyncCall::Expire() {
  CallOutcome outcome;
  RecordFailure(outcome, CallStatus::kTimedOut,
                "the server did not answer within " + deadline_.Describe());
  // Completed first: an answer delivered meanwhile finds the call over and is
  // dropped.
  if (Complete(nullptr, outcome)) Forget();
}

// The connection is held weakly, so a pending call does not keep it alive; if it is gone already,
// there is no table left to clean.
void AsyncCall::Forget() {
  if (std::shared_ptr<ConnectionHandler> connection = connection_.lock()) {
    connection->ForgetAsync(*this);
  }
}

void AsyncCall::Run() {
  Completion completion;
  std::shared_ptr<ByteStream> reply;
  CallOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kReady) return;  // cancelled while it waited
    state_ = State::kRunning;
    running_on_ = std::this_thread::get_id();
    // Moved out under the lock but run without it: a completion may call Done, Cancel or Wait on
    // this same call, and each of those locks mutex_.
    completion = std::move(completion_);
    reply = std::move(reply_);
    outcome = std::move(outcome_);
  }
  try {
    if (completion) completion(std::move(reply), outcome);
  } catch (const std::exception& e) {
    LogThrown(e.what());
  } catch (...) {
    LogThrown("not a std::exception");
  }
  // What the completion captured goes before anyone hears it is done.
  completion = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = State::kDone;
  over_.notify_all();
}

void AsyncCall::Abandon() {
  // Declared outside the locked block, so whatever the completion captured is destroyed after
  // mutex_ is released; a captured object's destructor may then use this call without deadlocking.
  Completion dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Over() || state_ == State::kRunning) return;
    state_ = State::kCancelled;
    dropped = std::move(completion_);
    reply_.reset();
    over_.notify_all();
  }
}

bool AsyncCall::Cancel() {
  State was;
  Completion dropped;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    was = state_;
    if (was == State::kRunning) {
      // Once Cancel returns the completion has returned too, unless it is
      // the completion itself that cancels.
      if (running_on_ != std::this_thread::get_id()) over_.wait(lock, [this] { return Over(); });
      return false;
    }
    if (Over()) return false;
    state_ = State::kCancelled;
    dropped = std::move(completion_);
    reply_.reset();
    over_.notify_all();
  }
  // A call that was kReady has already been answered, so its transport has nothing to forget. It
  // may still sit in the loop's queue, where Run sees kCancelled and returns.
  if (was == State::kInFlight) {
    loop_->RemoveDeadline(this);
    Forget();
  }
  return true;
}

bool AsyncCall::Done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Over();
}

bool AsyncCall::Wait(std::chrono::milliseconds limit) {
  // The limit is capped before it is added, so a caller passing milliseconds::max() does not
  // overflow the clock's time point.
  const auto until = CallClock::now() + std::min(limit, kMaxCallTimeout);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (Over()) return true;
      // Waiting inside the call's own completion could not succeed: kDone is set only after that
      // completion returns.
      if (state_ == State::kRunning && running_on_ == std::this_thread::get_id()) return false;
    }
    // Rounded up, so 0.3 ms left still waits as 1 ms; truncation would make it 0 and give up
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - CallClock::now());
    if (left.count() <= 0) return false;
    // Nobody may dispatch for us (another thread does, or the loop's own
    // thread): the completion comes from there.
    if (loop_->DispatchWhileWaiting(left)) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded, so that a dispatching role given up meanwhile is taken over.
    over_.wait_until(lock, std::min(until, CallClock::now() + std::chrono::milliseconds(10)),
                     [this] { return Over(); });
  }
}

PendingCall::PendingCall(std::shared_ptr<AsyncCall> call) : call_(std::move(call)) {}

bool PendingCall::Cancel() { return call_ && call_->Cancel(); }

// An empty PendingCall counts as over: Done and Wait answer true, Cancel false.
bool PendingCall::Done() const { return !call_ || call_->Done(); }

bool PendingCall::Wait(std::chrono::milliseconds limit) { return !call_ || call_->Wait(limit); }

}  // namespace brel::shelf::vorn
