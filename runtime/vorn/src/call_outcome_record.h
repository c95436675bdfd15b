#ifndef VORN_SRC_CALL_OUTCOME_RECORD_H
#define VORN_SRC_CALL_OUTCOME_RECORD_H

// How the runtime records call outcomes (vorn/call_outcome.h): the per-thread
// slot that ConnectionHandler::Send fills, and the failures the channels put in
// it.

#include <cstdint>
#include <string>

#include "vorn/call_outcome.h"

namespace brel::shelf::vorn {

// The calling thread's slot; LastCallOutcome() reads the same one.
CallOutcome& ThreadCallOutcome() noexcept;

// Keeps the reason's capacity, so that the hot path of a successful call never
// allocates once a thread has seen a failure.
inline void RecordOk(CallOutcome& outcome) noexcept {
  outcome.status = CallStatus::kOk;
  outcome.reason.clear();
  outcome.frame_limit = 0;
}

// `reason` is taken as it stands: callers hand in text they made printable
// (PrintableReason) or wrote themselves. Never throws: out of memory for the
// text, the status alone is kept.
void RecordFailure(CallOutcome& outcome, CallStatus status, const std::string& reason,
                   uint32_t frame_limit = 0) noexcept;

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_CALL_OUTCOME_RECORD_H
