#include "daemon_log.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "printable.h"
#include "rix/rix.h"
#include "rix/rix_line.h"

namespace zeb::settingsd {

namespace {

constexpr const char* kPrefix = "zeb-settingsd: ";

std::atomic<bool> g_priority_prefixes{false};
// Set by NoteCallFailureLogged until the runtime's report of that failure.
thread_local bool t_call_failure_logged = false;

LogLevel LevelOf(rix_level level) {
  switch (level) {
    case RIX_LEVEL_FATAL:
      return LogLevel::kCritical;
    case RIX_LEVEL_ERROR:
      return LogLevel::kError;
    case RIX_LEVEL_WARNING:
      return LogLevel::kWarning;
    case RIX_LEVEL_INFO:
      return LogLevel::kInfo;
    case RIX_LEVEL_TRACE:
      return LogLevel::kDebug;
  }
  return LogLevel::kError;
}

// The runtime reports an exception out of an implementation as a fatal report
// of Dispatch; the daemon has logged that failure already, with its domain.
bool IsDispatchFailure(const rix_event& event) {
  return event.level == RIX_LEVEL_FATAL && std::strcmp(event.component, "VORN") == 0 &&
         std::strcmp(event.function, "brel::shelf::vorn::ConnectionHandler::Dispatch") == 0;
}

void OnLibraryEvent(const rix_event* event, void*) {
  if (IsDispatchFailure(*event) && t_call_failure_logged) {
    t_call_failure_logged = false;
    return;
  }
  std::string line = event->default_line;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  Log(LevelOf(event->level), line);
}

}  // namespace

void Log(LogLevel level, const std::string& message) {
  try {
    std::string line;
    line.reserve(message.size() + 24);
    if (g_priority_prefixes.load(std::memory_order_relaxed)) {
      line += '<';
      line += static_cast<char>('0' + static_cast<int>(level));
      line += '>';
    }
    line += kPrefix;
    line += message;
    line += '\n';
    rix::WriteStderrLine(line);
  } catch (...) {
    // Out of memory while building a log line: drop the line, keep serving.
  }
}

void SetPriorityPrefixes(bool on) { g_priority_prefixes.store(on, std::memory_order_relaxed); }

bool StderrIsJournal() {
  // "<device>:<inode>" of the stream journald connected; a stderr redirected
  // elsewhere since (a shell's 2>file) is not the journal.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat st {};
  if (::fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

void TakeLibraryReports() { rix_set_handler(&OnLibraryEvent, nullptr); }

void NoteCallFailureLogged() { t_call_failure_logged = true; }

std::string Printable(const std::string& bytes) { return PrintableBytes(bytes); }

}  // namespace zeb::settingsd
