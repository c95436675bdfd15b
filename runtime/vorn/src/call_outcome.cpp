#include "vorn/call_outcome.h"

#include "call_outcome_record.h"

namespace brel::shelf::vorn {

namespace {

thread_local CallOutcome t_outcome;

}  // namespace

CallOutcome& ThreadCallOutcome() noexcept { return t_outcome; }

const CallOutcome& LastCallOutcome() noexcept { return t_outcome; }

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
