#ifndef VORN_SRC_CHANNEL_H
#define VORN_SRC_CHANNEL_H

#include <memory>

#include "call_deadline.h"
#include "vorn/byte_stream.h"
#include "vorn/call_outcome.h"

namespace brel::shelf::vorn {

class AsyncCall;
class LoopCore;

// The transport under a client end: carries one request to the server end and
// brings its reply back.
//
// Owned by the client end's ConnectionHandler (AttachChannel), which calls
// Close when it is closed or destroyed. Call may run on several threads at
// once; the channel serialises what the server end must see in order.
class Channel {
 public:
  virtual ~Channel() = default;

  // Blocks until the reply arrives or `deadline` passes (the wait for the
  // channel's turn included). Returns the reply positioned on its first
  // byte; or empty when the peer is gone, the call timed out, the request was
  // not sent or the server end answered with an error, having recorded which
  // (with its reason) in `*outcome` (RecordFailure), which comes in as kOk and
  // is left so on success. Never throws.
  virtual std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request,
                                           const CallDeadline& deadline,
                                           CallOutcome* outcome) = 0;

  // Asynchronous calls (vorn/call_loop.h). Sends `request` for `call` and
  // returns; the call completes later (AsyncCall::Complete), failures too,
  // from whichever thread learns its end. Calls started one after the other
  // reach the server in that order. The default makes the call blocking,
  // on this thread, for transports that have nothing better.
  virtual void Start(const std::shared_ptr<AsyncCall>& call, std::shared_ptr<ByteStream> request);
  // `call` (started here) was given up: its answer, should it come, is
  // dropped, and the server is told where the transport can.
  virtual void Forget(const AsyncCall& call);
  // Reads for `loop` from now on, where the transport has something to read.
  virtual void AttachLoop(const std::shared_ptr<LoopCore>& loop);

  // False once the channel knows its peer is gone or it was closed; a call
  // would then fail at once. May look at the transport (without blocking) to
  // find out. Any thread.
  virtual bool IsAlive() = 0;

  // The client end is gone: let the server end know and drop it. Later Calls
  // answer empty. Idempotent; may be called while a Call is in flight.
  virtual void Close() = 0;
};

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_CHANNEL_H
