#ifndef VORN_SRC_REASON_TEXT_H
#define VORN_SRC_REASON_TEXT_H

// Text of the reasons a call fails with: made from bytes a peer may have
// chosen, so always bounded and printable before it reaches a log, a terminal
// or the other side of a connection.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/call_outcome.h"

namespace brel::shelf::vorn {

// `size` bytes at `data` as one line of printable ASCII: bytes outside
// 0x20..0x7e are written as \xNN. At most `max_bytes` long; a longer text is
// cut at a whole character or escape and ends in "...". Text already made
// printable comes back unchanged (up to the bound), so a reason may pass
// through here on both ends of a connection.
std::string PrintableReason(const char* data, size_t size,
                            size_t max_bytes = CallOutcome::kMaxReasonBytes);
inline std::string PrintableReason(const std::string& text,
                                   size_t max_bytes = CallOutcome::kMaxReasonBytes) {
  return PrintableReason(text.data(), text.size(), max_bytes);
}

// A byte count as people read limits: "4 MiB", "64 KiB", else "1000 bytes".
std::string ByteCountText(uint64_t bytes);

// "the answer (5000 bytes) exceeds the 4 KiB frame limit" (or "... the frame
// limit of 1000 bytes"), with `what` first.
std::string OverLimitText(const char* what, uint64_t size, uint64_t limit);

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_REASON_TEXT_H
