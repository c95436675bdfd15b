#ifndef ZEB_SETTINGSD_DAEMON_LOG_H
#define ZEB_SETTINGSD_DAEMON_LOG_H

#include <string>

namespace zeb::settingsd {

// The daemon's one logging path. Every line, its own and those the runtime and
// the module report (taken through rix_set_handler), is written to stderr as
//   [<N>]zeb-settingsd: <message>
// with a single write(2), so that lines of the runtime's threads never
// interleave. <N> is the syslog priority (journald reads it off the front of
// the line), written when priority prefixes are on. Safe to call from any
// thread; never throws.
enum class LogLevel { kCritical = 2, kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

void Log(LogLevel level, const std::string& message);
inline void LogError(const std::string& message) { Log(LogLevel::kError, message); }
inline void LogWarning(const std::string& message) { Log(LogLevel::kWarning, message); }
inline void LogInfo(const std::string& message) { Log(LogLevel::kInfo, message); }
// An ordinary event (start, stop, a reload).
inline void LogLine(const std::string& message) { LogInfo(message); }

// Priority prefixes on or off (off until set). On by itself when stderr is the
// journal's stream (JOURNAL_STREAM names stderr's device and inode).
void SetPriorityPrefixes(bool on);
bool StderrIsJournal();

// Routes the runtime's and the module's reports, traces and log lines through
// Log, each line once. Call once, before anything may report.
void TakeLibraryReports();

// A failed call was logged with its domain and operation; the runtime's report
// of the same failure, which follows on this thread, is then left out.
void NoteCallFailureLogged();

// `bytes` (a key, a domain name: whatever a client sent) made safe for a log
// line: printable ASCII stays, a backslash and every other byte become \xHH,
// so a client cannot break or forge lines of the log.
std::string Printable(const std::string& bytes);

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_DAEMON_LOG_H
