#ifndef VORN_CALL_LOOP_H
#define VORN_CALL_LOOP_H

// Calls that return at once, and the loop their completions run on.
//
//   auto loop = CallLoop::Create(CallLoop::Threads::kNone);
//   loop->Attach(connection);
//   PendingCall call = SendAsync(connection, request, {milliseconds(500)},
//       [](std::shared_ptr<ByteStream> reply, const CallOutcome& outcome) { ... });
//   // the application's loop: poll(loop->descriptor(), POLLIN) ... loop->Dispatch();
//
// SendAsync sends the request and returns; the completion runs once, later,
// with the reply (outcome ok) or without one (the outcome says why: timed out
// at its deadline, connection lost, failed at the server, not sent). Several
// calls may be in flight on one connection, a parked one (a watch) among
// them, and their answers may come in any order: each is matched by the
// sequence number of its request's frame, which servers of every version
// answer under. Calls made in turn from one thread reach the server in that
// order.
//
// Transports: over the Unix socket on a connection without the shared-memory
// path (VORN_SHM=0 when it was made, or a server that did not offer it); a
// connection with it answers every asynchronous call as not sent, since its
// server may put any answer in the region, where only a blocking caller
// looks. In process, the call runs on the calling thread, as a blocking one
// does, and a call its stub parks completes when it is answered. SendAsync
// waits for the connection's turn while a blocking call holds it (a blocking
// call waits for its answer holding the turn), up to the call's deadline;
// on a connection used only asynchronously it never waits.
//
// Which thread runs a completion:
//   - Threads::kNone (the application's loop): the thread that calls
//     Dispatch(), or Wait() of a call while nobody else dispatches (it then
//     dispatches meanwhile: other completions that are ready run there too).
//     The loop starts no thread: descriptor() is readable whenever Dispatch
//     has work, which it does without ever blocking.
//   - Threads::kOne: the loop's own thread (one per loop, "vorn-calls").
// A connection without a loop of its own uses the process's background loop
// (Threads::kOne, made on first use) for its asynchronous calls. Blocking
// calls (ConnectionHandler::Send) never run a completion; they may be made on
// a connection with calls in flight, from any thread, also from inside a
// completion.
//
// Completions of one loop never run at the same time. One that throws is
// caught and logged (rix_log, component "VORN"); the loop goes on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "vorn/byte_stream.h"
#include "vorn/call_options.h"
#include "vorn/call_outcome.h"
#include "vorn/connection_handler.h"
#include "vorn/export.h"

namespace brel::shelf::vorn {

class AsyncCall;
class LoopCore;

// The answer of an asynchronous call: the reply (positioned on its first
// byte; the completion may keep it) when the outcome is ok, else empty.
using Completion =
    std::function<void(std::shared_ptr<ByteStream> reply, const CallOutcome& outcome)>;

// A call in flight, or a timer (CallLoop::After). Copies name the same call;
// letting go of every copy neither cancels it nor keeps its completion from
// running. Any thread.
class VORN_EXPORT PendingCall final {
 public:
  PendingCall() = default;  // names no call: Cancel and Wait do nothing
  VORN_INTERNAL explicit PendingCall(std::shared_ptr<AsyncCall> call);

  // Gives the call up. True when its completion had not started: it then
  // never runs, and an answer that comes later is dropped. The server is not
  // told: a call it parked stays parked there until it is answered or the
  // connection goes (in process, it ends as if its client had gone). False
  // when it had run, was running (Cancel then waits for it to return, unless
  // called from inside it) or was cancelled before.
  bool Cancel();
  // Whether its completion has run (or the call was cancelled).
  bool Done() const;
  // Waits until its completion has run (or the call was cancelled), at most
  // `limit`; true when it has. In a loop of Threads::kNone nobody else
  // dispatches for: Wait then dispatches itself (see above); from inside
  // another completion of the loop, likewise.
  bool Wait(std::chrono::milliseconds limit = kMaxCallTimeout);
  explicit operator bool() const { return call_ != nullptr; }

 private:
  std::shared_ptr<AsyncCall> call_;
};

class VORN_EXPORT CallLoop final {
 public:
  enum class Threads { kNone, kOne };

  // Throws std::runtime_error when its descriptors or thread cannot be made.
  static std::shared_ptr<CallLoop> Create(Threads threads);
  // Stops it: no completion runs once this returns (one in progress is waited
  // for, unless this runs inside it); calls in flight complete never (Wait
  // on them returns), and its connections' later asynchronous calls use the
  // process's background loop.
  ~CallLoop();
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;

  Threads threads() const;
  // Threads::kNone: readable (POLLIN) whenever Dispatch has work. Owned by
  // the loop; the application only polls it (it holds nothing of a peer's).
  int descriptor() const;
  // Does what is ready, never blocking: reads what the connections have,
  // sends what waits, ends calls whose deadline passed and runs the
  // completions that are ready; how many ran. From one thread at a time (a
  // second one at the same time returns 0). Threads::kOne: does nothing.
  size_t Dispatch();

  // Asynchronous calls made on `connection` from now on complete here (one
  // loop per connection; attaching another replaces it for later calls).
  void Attach(const std::shared_ptr<ConnectionHandler>& connection);
  // Runs `fn` on this loop's completion thread once `delay` has passed,
  // unless cancelled first.
  PendingCall After(std::chrono::milliseconds delay, std::function<void()> fn);
  // Whether the calling thread is running one of this loop's completions.
  bool InCompletion() const;

  // For the runtime.
  VORN_INTERNAL explicit CallLoop(std::shared_ptr<LoopCore> core);

 private:
  std::shared_ptr<LoopCore> core_;
};

// Sends `request` (an Allocate'd stream of `connection`, fully written) and
// returns at once; `completion` runs once on the connection's loop (see the
// top). The deadline is options.timeout, else as for a blocking call
// (vorn/call_options.h). Never throws; a call that cannot be sent completes
// (later, on the loop) as not sent.
VORN_EXPORT PendingCall SendAsync(const std::shared_ptr<ConnectionHandler>& connection,
                                  std::shared_ptr<ByteStream> request, const CallOptions& options,
                                  Completion completion);

}  // namespace brel::shelf::vorn

#endif  // VORN_CALL_LOOP_H
