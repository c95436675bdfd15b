#ifndef ZEB_SETTINGSD_DAEMON_LOG_H
#define ZEB_SETTINGSD_DAEMON_LOG_H

#include <string>

namespace zeb::settingsd {

// Writes "zeb-settingsd: <message>" and a newline to stderr with a single
// write(2), so that lines logged from the runtime's threads never interleave.
// Safe to call from any thread; never throws.
void LogLine(const std::string& message);

// `bytes` (a key, a domain name: whatever a client sent) made safe for a log
// line: printable ASCII stays, a backslash and every other byte become \xHH,
// so a client cannot break or forge lines of the log.
std::string Printable(const std::string& bytes);

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_DAEMON_LOG_H
