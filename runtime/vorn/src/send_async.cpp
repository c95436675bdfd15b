// SendAsync (vorn/call_loop.h): the asynchronous call path, the same for
// every transport.
#include <utility>

#include "async_call.h"
#include "call_deadline.h"
#include "call_outcome_record.h"
#include "loop_core.h"
#include "vorn/call_loop.h"

namespace brel::shelf::vorn {

// Falls back to the shared background loop when the connection has none or its loop has stopped,
// and sets that loop on the connection too.
PendingCall SendAsync(const std::shared_ptr<ConnectionHandler>& connection,
                      std::shared_ptr<ByteStream> request, const CallOptions& options,
                      Completion completion) {
  std::shared_ptr<LoopCore> loop = connection ? connection->Loop() : nullptr;
  if (!loop || loop->stopped()) {
    loop = LoopCore::Background();
    if (connection) connection->SetLoop(loop);
  }
  auto call = std::make_shared<AsyncCall>(
      loop, std::move(completion),
      DeadlineOfCall(connection ? connection->CallTimeout() : std::chrono::milliseconds(0),
                     options.timeout));
  // Registered before the call is started, so its deadline is already in place whatever StartAsync
  // does.
  loop->AddDeadline(call);
  // With no connection the failure still travels through the call object, so the caller gets a
  // PendingCall and a kNotSent outcome instead of a null handle.
  if (!connection) {
    CallOutcome outcome;
    RecordFailure(outcome, CallStatus::kNotSent, "there is no connection to send the call on");
    call->Complete(nullptr, outcome);
  } else {
    call->SetConnection(connection);
    connection->StartAsync(call, std::move(request));
  }
  return PendingCall(std::move(call));
}

}  // namespace brel::shelf::vorn
