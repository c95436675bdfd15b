#ifndef VORN_SRC_CALL_OUTCOME_RECORD_H
#define VORN_SRC_CALL_OUTCOME_RECORD_H

// How the runtime records call outcomes (vorn/call_outcome.h). Send keeps the
// outcome of its call in a local CallOutcome, which the channel fills in on a
// failure, and then publishes it as the calling thread's last.

#include <cstdint>
#include <string>

#include "vorn/call_outcome.h"

namespace brel::shelf::vorn {

// `reason` is taken as it stands: callers hand in text they made printable
// (PrintableReason) or wrote themselves. Never throws: out of memory for the
// text, the status alone is kept.
void RecordFailure(CallOutcome& outcome, CallStatus status, const std::string& reason,
                   uint32_t frame_limit = 0) noexcept;

// Makes `outcome` what LastCallOutcome() answers on this thread. A success
// costs a few stores into the thread's slot, no allocation. While the thread's
// slot is being torn down (a proxy released by a static destructor at exit)
// nothing is kept.
void PublishCallOutcome(const CallOutcome& outcome) noexcept;

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_CALL_OUTCOME_RECORD_H
