#ifndef VORN_SRC_INPROCESS_CHANNEL_H
#define VORN_SRC_INPROCESS_CHANNEL_H

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "channel.h"
#include "vorn/caller.h"
#include "vorn/connection_handler.h"

namespace brel::shelf::vorn {

class InProcessParkedCall;

// Joins a client end to a server end in the same process: Call runs the server
// end's Dispatch on the calling thread, so a call costs no copy and no thread
// hand-off.
//
// Owns the server end, from construction to destruction: a call reaches it
// without a lock or a reference count of its own, and Close only closes it
// (its stubs go then; the object, emptied, goes with the channel).
// Calls are serialised per connection, which serialises
// every operation on the server end's stubs; the lock is recursive so that a
// stub whose implementation calls back into the same connection on the same
// thread does not deadlock. A call its stub parks (ParkCurrentCall) lets go of
// the lock and waits on the calling thread for its answer, up to the call's
// deadline, so other calls of the connection go on meanwhile; at the deadline
// the parked call learns that its client is gone. Otherwise a call fails only
// at the server end (there is no frame limit, and a call that runs cannot be
// interrupted): the server end's reason is kept as the outcome. Close (the client end closed or went away)
// closes the server end, which breaks the stub -> connection -> stub cycle, so
// a dropped client takes its stubs with it; parked calls learn that their
// client is gone, and their callers return empty.
class InProcessChannel final : public Channel {
 public:
  explicit InProcessChannel(std::shared_ptr<ConnectionHandler> server_end);
  ~InProcessChannel() override;
  InProcessChannel(const InProcessChannel&) = delete;
  InProcessChannel& operator=(const InProcessChannel&) = delete;

  std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request,
                                   const CallDeadline& deadline, CallOutcome* outcome) override;
  // Runs the call here and now, as Call does; a call its stub parks
  // completes when it is answered, from the answering thread.
  void Start(const std::shared_ptr<AsyncCall>& call, std::shared_ptr<ByteStream> request) override;
  void Forget(const AsyncCall& call) override;
  bool IsAlive() override;
  void Close() override;

 private:
  // Caller holds call_mutex_. Dispatches the request: the reply, or empty
  // with `*outcome` saying why, or the call parked (`*parked`).
  std::shared_ptr<ByteStream> Serve(std::shared_ptr<ByteStream> request, CallOutcome* outcome,
                                    std::shared_ptr<InProcessParkedCall>* parked);

  // Null only in a channel made without a server end, which starts closed.
  const std::shared_ptr<ConnectionHandler> server_end_;
  // This process, as it was when the connection was made.
  const std::shared_ptr<const Caller> caller_;
  std::recursive_mutex call_mutex_;  // held for the whole of one Dispatch
  std::atomic<bool> closed_{false};  // set once, under state_mutex_
  std::mutex state_mutex_;           // guards parked_ and the setting of closed_
  std::vector<std::weak_ptr<InProcessParkedCall>> parked_;
};

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_INPROCESS_CHANNEL_H
