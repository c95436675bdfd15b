#ifndef VORN_DEFERRED_REPLY_H
#define VORN_DEFERRED_REPLY_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "vorn/byte_stream.h"
#include "vorn/caller.h"
#include "vorn/connection_handler.h"
#include "vorn/export.h"

namespace brel::shelf::vorn {

class ParkedCall;  // the transport's side of a parked call

// A call that its stub parked (ParkCurrentCall) to answer it later, from any
// thread: a watch that answers when something changes, a call that waits for
// another process.
//
// While a call is parked no runtime thread is held for it: the socket server
// goes on serving other connections and later requests of the same one. The
// client waits as for any reply, up to its deadline (vorn/call_options.h),
// in process as over the socket; in process, a call whose deadline passed
// counts as one whose client is gone (OnClientGone runs).
//
// Threads: every operation may be called from any thread, also at once; the
// first Reply or Fail answers the call and later ones return false.
//
// Disconnect: once the client is gone (its connection closed or lost, the
// server stopped, or an in-process client end closed), Reply and Fail return
// false and do nothing, IsClientConnected returns false, and the callback
// given to OnClientGone runs: once, on the thread that noticed, outside any
// runtime lock (whatever it throws is dropped). A registry of parked calls can so drop dead ones at once.
//
// Destroying a handle that was never answered fails its call ("the call was
// dropped without an answer"), so no client waits for a reply nobody will give.
class VORN_EXPORT DeferredReply final {
 public:
  // For transports (ParkCurrentCall makes the handles).
  explicit DeferredReply(std::shared_ptr<ParkedCall> call);
  ~DeferredReply();
  DeferredReply(const DeferredReply&) = delete;
  DeferredReply& operator=(const DeferredReply&) = delete;

  // Answers with `reply` (allocated from connection() and fully written), as
  // if Receive had returned it. An empty reply fails the call. True when the
  // answer went to the client's connection.
  bool Reply(std::shared_ptr<ByteStream> reply);
  // Fails the call: the client gets an error answer carrying `reason` (cut to
  // one short line, non-printable bytes escaped). True when it went out.
  bool Fail(const std::string& reason);

  bool IsClientConnected() const;
  // `callback` runs once the client is gone; at once (on this thread) when it
  // is gone already. A later call replaces an earlier callback not yet run.
  void OnClientGone(std::function<void()> callback);

  // The server end the call came in on (closed once the client is gone):
  // allocate the reply from it. Never empty.
  std::shared_ptr<ConnectionHandler> connection() const;
  // Who made the call (vorn/caller.h), also once the client is gone. Never
  // empty.
  std::shared_ptr<const Caller> caller() const;

 private:
  const std::shared_ptr<ParkedCall> call_;
  std::atomic<bool> answered_{false};
};

// Inside a stub's Receive on a thread the runtime runs it on: parks the call
// being served and hands back its handle. What that Receive returns afterwards
// is dropped (return an empty pointer). Returns empty when the calling thread
// is serving no call, or when the call was parked already.
VORN_EXPORT std::shared_ptr<DeferredReply> ParkCurrentCall();

}  // namespace brel::shelf::vorn

#endif  // VORN_DEFERRED_REPLY_H
