#ifndef VORN_SRC_SERVED_CALL_H
#define VORN_SRC_SERVED_CALL_H

// How a transport lets the Receive it runs park its call (vorn/deferred_reply.h).
//
// Around Dispatch the transport opens a ServedCallScope on the serving thread
// with its ServedCall; ParkCurrentCall asks the innermost scope's ServedCall
// for a ParkedCall (at most once per scope), and after Dispatch the transport
// looks at parked() to know that it must not answer the call itself.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/byte_stream.h"
#include "vorn/caller.h"
#include "vorn/connection_handler.h"
#include "vorn/deferred_reply.h"

namespace brel::shelf::vorn {

// The transport's side of one parked call. Every operation may be called from
// any thread; the DeferredReply handle makes sure that Reply or Fail is called
// at most once.
class ParkedCall {
 public:
  virtual ~ParkedCall() = default;
  // False (and nothing sent) once the client is gone.
  virtual bool Reply(std::shared_ptr<ByteStream> reply) = 0;
  virtual bool Fail(const std::string& reason) = 0;
  virtual bool ClientConnected() = 0;
  virtual void OnClientGone(std::function<void()> callback) = 0;
  virtual std::shared_ptr<ConnectionHandler> connection() = 0;
  virtual std::shared_ptr<const Caller> caller() = 0;
};

class ServedCall {
 public:
  virtual ~ServedCall() = default;
  virtual std::shared_ptr<ParkedCall> Park() = 0;
  // The peer of the connection the call came in on; never empty.
  virtual std::shared_ptr<const Caller> caller() const = 0;
};

// Not copyable; lives on the serving thread's stack. Scopes nest (an
// in-process call made from inside a Receive opens one of its own).
class ServedCallScope final {
 public:
  explicit ServedCallScope(ServedCall* call);
  ~ServedCallScope();
  ServedCallScope(const ServedCallScope&) = delete;
  ServedCallScope& operator=(const ServedCallScope&) = delete;

  bool parked() const { return parked_; }
  // The innermost scope's call on this thread, or null.
  static ServedCall* CurrentCall() noexcept;

 private:
  friend std::shared_ptr<DeferredReply> ParkCurrentCall();
  ServedCall* const call_;
  ServedCallScope* const previous_;
  bool parked_ = false;
};

// This process as the caller of an in-process connection, as it is now.
std::shared_ptr<const Caller> ThisProcessAsCaller();

// The "client gone" half of a parked call, shared by the transports: a flag
// and the owner's callback, run once, outside the lock.
class ClientGoneSignal final {
 public:
  bool gone() const;
  // Runs `callback` at once when gone already.
  void Set(std::function<void()> callback);
  // Marks gone and runs the callback; later calls do nothing. Returns whether
  // this call was the one that marked it.
  bool Fire();

 private:
  mutable std::mutex mutex_;
  bool gone_ = false;
  std::function<void()> callback_;
};

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_SERVED_CALL_H
