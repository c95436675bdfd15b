// Writing one log line to stderr (C++ only), for the libraries and programs that
// log lines of their own beside rix's reports.
#ifndef RIX_RIX_LINE_H
#define RIX_RIX_LINE_H

#include <string>

#include "rix/rix.h"

namespace rix {

// Writes `line` (ending in '\n') to stderr with one write(2), so lines of
// concurrent threads never interleave, continuing after a short write. A stderr
// whose reader is gone costs the line, never the process: SIGPIPE is blocked on
// the calling thread around the write and a SIGPIPE it raised is taken back, so
// the process's disposition is never changed. Keeps errno; never throws.
RIX_EXPORT void WriteStderrLine(const std::string& line) noexcept;

}  // namespace rix

#endif  // RIX_RIX_LINE_H
