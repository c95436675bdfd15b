#ifndef ZEB_TESTS_SUPPORT_RECORDING_CONNECTION_H
#define ZEB_TESTS_SUPPORT_RECORDING_CONNECTION_H

// A connection end that records what a module asks of it.
//
// Every Allocate size, every request Send carries (its bytes, copied at the
// time of the call), every stream given to Free, every RemoveProxy and every
// DecreaseStubReferenceCount is recorded, and all of them also go into one
// ordered event log so a test can check the order of operations.
//
// Send answers, in this order of preference: the next scripted reply (bytes,
// or "no reply" with an outcome: a lost connection unless scripted otherwise);
// else the attached server end, which dispatches the request as a real
// transport would (a failed dispatch is kFailedAtServer with its reason); else
// no reply (a lost connection). Each Send records its outcome for the calling
// thread, as the runtime's does.
//
// The proxy and stub tables are the runtime's own (the base class), so proxies
// and stubs made over a RecordingConnection behave as over a real one.
// Thread-safe: every record is guarded by one mutex.
//
// Lifetime: stubs hold the connection they were made for, and a server end
// holds its stubs. A transport breaks that cycle by closing the connection
// when the peer goes; here every RecordingConnection still alive is closed
// when the test that made it ends. The records never hold a stub.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
#include "vorn/remote_object.h"

namespace zeb_test {

class RecordingConnection : public brel::shelf::vorn::ConnectionHandler {
 public:
  using Stream = std::shared_ptr<brel::shelf::vorn::ByteStream>;

  explicit RecordingConnection(Role role = Role::kClient,
                               std::vector<std::string> modules = {"zeb"});
  ~RecordingConnection() override;

  // --- what Send answers
  void ScriptReply(Bytes reply);
  void ScriptNoReply(
      brel::shelf::vorn::CallStatus status = brel::shelf::vorn::CallStatus::kConnectionLost,
      std::string reason = "scripted: no reply");
  // Requests without a scripted reply go to `server`'s Dispatch.
  void AttachServerEnd(std::shared_ptr<brel::shelf::vorn::ConnectionHandler> server);
  // Failure injection for the next calls (until reset).
  void SetThrowOnAllocate(bool value);
  void SetThrowOnSend(bool value);

  // --- the records
  std::vector<int> Allocations() const;
  std::vector<Bytes> Requests() const;        // bytes of every request given to Send
  std::vector<Stream> Replies() const;        // what every Send answered (maybe empty)
  std::vector<Stream> Allocated() const;      // every stream Allocate returned
  std::vector<Stream> Freed() const;          // every stream given to Free (maybe empty)
  std::vector<int> RemovedProxies() const;
  struct Decrease {
    const brel::shelf::vorn::IStub* stub;  // identity only
    int amount;
    std::string interfaceName;
  };
  std::vector<Decrease> Decreases() const;
  // "Allocate 13", "Send", "Free", "Free (empty)", "RemoveProxy 5",
  // "DecreaseStubReferenceCount 3 Settings", in call order.
  std::vector<std::string> Events() const;
  bool WasFreed(const Stream& stream) const;
  void ClearRecords();

  // --- the runtime's operations, recorded
  Stream Allocate(int size) override;
  Stream Send(Stream request, bool wait_for_reply) override;
  void Free(Stream stream) override;
  void RemoveProxy(int id) override;
  void DecreaseStubReferenceCount(std::shared_ptr<brel::shelf::vorn::IStub> stub, int amount,
                                  std::string interface_name) override;

 private:
  mutable std::mutex mutex_;
  struct Scripted {
    std::optional<Bytes> reply;
    brel::shelf::vorn::CallStatus status;  // when there is no reply
    std::string reason;
  };
  std::deque<Scripted> script_;
  std::shared_ptr<brel::shelf::vorn::ConnectionHandler> server_;
  bool throwOnAllocate_ = false;
  bool throwOnSend_ = false;
  std::vector<int> allocations_;
  std::vector<Bytes> requests_;
  std::vector<Stream> replies_;
  std::vector<Stream> allocated_;
  std::vector<Stream> freed_;
  std::vector<int> removedProxies_;
  std::vector<Decrease> decreases_;
  std::vector<std::string> events_;
};

// A server end for a test that publishes objects through it. A stub holds
// its connection and the connection its stubs; a transport breaks that by
// closing the end when its peer goes, and this closes it when the test is
// done with it, so its stubs go and the test's stub count comes back.
class ScopedServerEnd {
 public:
  ScopedServerEnd()
      : connection_(std::make_shared<RecordingConnection>(
            brel::shelf::vorn::ConnectionHandler::Role::kServer)) {}
  ~ScopedServerEnd() { connection_->Close(); }
  ScopedServerEnd(const ScopedServerEnd&) = delete;
  ScopedServerEnd& operator=(const ScopedServerEnd&) = delete;

  const std::shared_ptr<RecordingConnection>& get() const { return connection_; }

 private:
  const std::shared_ptr<RecordingConnection> connection_;
};

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_RECORDING_CONNECTION_H
