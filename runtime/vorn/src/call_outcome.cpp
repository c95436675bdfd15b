#include "vorn/call_outcome.h"

#include "call_outcome_record.h"
#include "per_thread.h"

namespace brel::shelf::vorn {

namespace {

// The thread's last outcome, reached with one thread-local access per call.
// Calls can still be made after it is destroyed: a proxy held by a static
// object is released by the static destructors, which run after the main
// thread's thread-local objects are gone. PerThread answers null from then on
// and tells those late calls to keep nothing.
CallOutcome* ThisThreadsOutcome() noexcept { return PerThread<CallOutcome>::Get(); }

// What a late call sees: nothing was kept for it, so it reads as a call whose
// reply is missing. Never destroyed, for the same late readers.
const CallOutcome& NothingKept() {
  static const auto* nothing =
      new CallOutcome{CallStatus::kConnectionLost,
                      "no outcome is kept while the calling thread ends", 0};
  return *nothing;
}

}  // namespace

const CallOutcome& LastCallOutcome() noexcept {
  const CallOutcome* outcome = ThisThreadsOutcome();
  return outcome != nullptr ? *outcome : NothingKept();
}

void PublishCallOutcome(const CallOutcome& outcome) noexcept {
  CallOutcome* const kept = ThisThreadsOutcome();
  if (kept == nullptr) return;
  CallOutcome& slot = *kept;
  slot.status = outcome.status;
  slot.frame_limit = outcome.frame_limit;
  if (outcome.reason.empty()) {
    slot.reason.clear();
    return;
  }
  try {
    slot.reason = outcome.reason;
  } catch (...) {
    slot.reason.clear();  // DescribeCallOutcome still names the status
  }
}

void RecordFailure(CallOutcome& outcome, CallStatus status, const std::string& reason,
                   uint32_t frame_limit) noexcept {
  outcome.status = status;
  outcome.frame_limit = frame_limit;
  try {
    outcome.reason = reason;
  } catch (...) {
    outcome.reason.clear();  // DescribeCallOutcome still names the status
  }
}

const char* CallStatusName(CallStatus status) noexcept {
  switch (status) {
    case CallStatus::kOk:
      return "ok";
    case CallStatus::kConnectionLost:
      return "connection lost";
    case CallStatus::kTimedOut:
      return "timed out";
    case CallStatus::kNotSent:
      return "not sent";
    case CallStatus::kFailedAtServer:
      return "failed at the server";
  }
  return "unknown";
}

std::string DescribeCallOutcome(const CallOutcome& outcome) {
  if (outcome.ok()) return "ok";
  if (!outcome.reason.empty()) return outcome.reason;
  switch (outcome.status) {
    case CallStatus::kConnectionLost:
      return "the connection was lost";
    case CallStatus::kTimedOut:
      return "the server did not answer in time";
    case CallStatus::kNotSent:
      return "the request exceeds the frame limit and was not sent";
    case CallStatus::kFailedAtServer:
      return "the call failed at the server";
    case CallStatus::kOk:
      break;
  }
  return CallStatusName(outcome.status);
}

}  // namespace brel::shelf::vorn
