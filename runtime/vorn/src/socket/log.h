#ifndef VORN_SOCKET_LOG_H
#define VORN_SOCKET_LOG_H

#include <string>

namespace brel::shelf::vorn::uds {

// Writes "vorn: <text>\n" to stderr with one write(2), so lines of concurrent
// connection threads never interleave. For events an operator should see
// (refused peers, dropped connections) that are not faults of this process.
// Never throws.
void LogLine(const std::string& text) noexcept;

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_LOG_H
