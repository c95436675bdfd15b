#ifndef VORN_CALL_OUTCOME_H
#define VORN_CALL_OUTCOME_H

#include <cstdint>
#include <string>

#include "vorn/export.h"
// Declared here in 1.0.0; included so that code written then still builds.
#include "vorn/server_info.h"

namespace brel::shelf::vorn {

// What became of a call. ConnectionHandler::Send answers an empty reply for
// every failure; the outcome says which one it was.
enum class CallStatus {
  kOk,              // the reply arrived (it may be empty of content)
  kConnectionLost,  // the peer went away, the connection broke or was closed
  kTimedOut,        // no reply within the call timeout (VORN_CALL_TIMEOUT_MS)
  kNotSent,         // nothing reached the server: the request exceeds the frame
                    // limit, or no connection could be made for it
  kFailedAtServer,  // the server end could not answer (its reason is kept)
};

// The outcome of one call.
//
//   status       see CallStatus
//   reason       one line of printable text saying what happened, empty for
//                kOk. For kFailedAtServer it is the server's own reason (what
//                the implementation threw, "no object with id 7", ...), at
//                most kMaxReasonBytes, every byte that is not printable ASCII
//                written as \xNN: it is safe to log or show as it stands.
//   frame_limit  kNotSent: the frame limit in bytes the request exceeded;
//                else 0.
//
// Its layout is part of the 1.x interface: applications hold outcomes by
// value and inside every Result (vorn/result.h), so a member added here would
// change the size of objects an application built against 1.0.0 allocates.
// What a later release knows beyond these three goes beside the call (per
// thread, as zebx::LastConnectFailure), never in here.
struct CallOutcome {
  // A reason is one line for a log or a terminal; a longer one is cut.
  static constexpr size_t kMaxReasonBytes = 512;

  CallStatus status = CallStatus::kOk;
  std::string reason;
  uint32_t frame_limit = 0;

  bool ok() const noexcept { return status == CallStatus::kOk; }
};

// The outcome of the last ConnectionHandler::Send made on the calling thread
// (kOk before the first). Every proxy operation makes exactly one Send, so right
// after an operation returns this tells what happened to it:
//
//   auto items = settings->getSetting(keys);
//   if (!brel::shelf::vorn::LastCallOutcome().ok()) { ... a failure, not "no items" }
//
// The reference stays valid for the thread's lifetime; the next Send on this
// thread overwrites it, so copy it to keep it. A successful Send allocates
// nothing to record its outcome.
VORN_EXPORT const CallOutcome& LastCallOutcome() noexcept;

// "ok", "connection lost", "timed out", "not sent", "failed at the server".
VORN_EXPORT const char* CallStatusName(CallStatus status) noexcept;

// One sentence for a person: the reason, or when there is none a sentence
// naming the status ("the connection was lost", ...). "ok" for kOk.
VORN_EXPORT std::string DescribeCallOutcome(const CallOutcome& outcome);

}  // namespace brel::shelf::vorn

#endif  // VORN_CALL_OUTCOME_H
