/*
 * Runs an asynchronous call to its end inside Start, so once that returns nothing is pending for
 * Forget or AttachLoop to act on.
 */
#include "channel.h"

#include <utility>

#include "async_call.h"

namespace brel::shelf::vorn {

void Channel::Start(const std::shared_ptr<AsyncCall>& call, std::shared_ptr<ByteStream> request) {
  CallOutcome outcome;
  std::shared_ptr<ByteStream> reply = Call(std::move(request), call->deadline(), &outcome);
  call->Complete(std::move(reply), outcome);
}

void Channel::Forget(const AsyncCall&) {}

void Channel::AttachLoop(const std::shared_ptr<LoopCore>&) {}

}  // namespace brel::shelf::vorn
