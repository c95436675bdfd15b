#include "rix/rix.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "rix/rix_line.h"
#include "rix/rix_testing.h"
#include "rix_testing_hooks.h"

struct rix_record {
  rix::Record::Kind kind;
  int severity;
  int code;
  std::string message;
};

namespace rix {
namespace {

const char* OrNull(const char* s) { return s != nullptr ? s : "(null)"; }

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

// Heap-allocated and never destroyed so that reports made from static
// destructors of other libraries still find a valid sink slot.
Sink& SinkSlot() {
  static Sink* slot = new Sink();
  return *slot;
}

std::atomic<bool> g_sink_installed{false};
std::atomic<int> g_level_override{-1};

// The application's handler. Deliveries hold the lock shared for the whole
// call, so rix_set_handler (exclusive) returns only once the old handler runs
// nowhere, and its context may go. Never destroyed, like the sink slot.
struct Handler {
  std::shared_mutex mutex;
  rix_handler function = nullptr;  // guarded by mutex
  void* context = nullptr;         // guarded by mutex
};
Handler& TheHandler() {
  static auto* handler = new Handler();
  return *handler;
}
std::atomic<bool> g_handler_installed{false};
// Set while this thread runs the handler: what it reports meanwhile goes to
// stderr, so a handler can neither recurse nor deadlock on its own lock.
thread_local bool t_in_handler = false;

int EnvTraceLevel() {
  // Read once: tracing must not cost a getenv per call.
  static const int level = [] {
    const char* v = std::getenv("RIX_TRACE_LEVEL");
    return v != nullptr ? std::atoi(v) : 0;
  }();
  return level;
}

bool AbortOnFatal() {
  static const bool abort_on_fatal = [] {
    const char* v = std::getenv("RIX_FATAL_ABORT");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return abort_on_fatal;
}

// Returns true when the test sink took the record.
bool DeliverToSink(const Record& record) {
  if (!g_sink_installed.load(std::memory_order_acquire)) return false;
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = SinkSlot();
  }
  if (!sink) return false;
  sink(record);
  return true;
}

class InHandler {
 public:
  InHandler() { t_in_handler = true; }
  ~InHandler() { t_in_handler = false; }
  InHandler(const InHandler&) = delete;
  InHandler& operator=(const InHandler&) = delete;
};

// Returns true when the application's handler took the event.
bool DeliverToHandler(const Record& record, const std::string& line) {
  if (t_in_handler || !g_handler_installed.load(std::memory_order_acquire)) return false;
  Handler& handler = TheHandler();
  std::shared_lock<std::shared_mutex> lock(handler.mutex);
  if (handler.function == nullptr) return false;
  const rix_event event{record.level,         record.component.c_str(), record.file.c_str(),
                        record.line,          record.function.c_str(),  record.message.c_str(),
                        record.severity,      record.code,              line.c_str()};
  InHandler guard;
  handler.function(&event, handler.context);
  return true;
}

// The test sink, else the application's handler, else stderr.
void Deliver(const Record& record) {
  if (DeliverToSink(record)) return;
  const std::string line = FormatLine(record);
  if (!DeliverToHandler(record, line)) WriteStderrLine(line);
  if (record.kind == Record::Kind::kFatal && AbortOnFatal()) std::abort();
}

int Log(const char* file, int line, const char* function, const char* component,
        rix_record* raw, Record::Kind expected) noexcept {
  std::unique_ptr<rix_record> owned(raw);
  try {
    Record record;
    record.kind = raw != nullptr ? raw->kind : expected;
    record.level = record.kind == Record::Kind::kTrace ? RIX_LEVEL_TRACE : RIX_LEVEL_FATAL;
    record.file = OrNull(file);
    record.line = line;
    record.function = OrNull(function);
    record.component = OrNull(component);
    if (raw != nullptr) {
      record.message = raw->message;
      record.severity = raw->severity;
      record.code = raw->code;
    }
    Deliver(record);
  } catch (...) {
    // Diagnostics must never throw into C callers; a lost line is the lesser harm.
  }
  return 0;
}

rix_record* Make(Record::Kind kind, int severity, int code, const char* message) noexcept {
  try {
    return new rix_record{kind, severity, code, OrNull(message)};
  } catch (...) {
    return nullptr;
  }
}

Sink SetSink(Sink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink previous = std::move(SinkSlot());
  g_sink_installed.store(static_cast<bool>(sink), std::memory_order_release);
  SinkSlot() = std::move(sink);
  return previous;
}

void SetTraceLevelOverride(int level) { g_level_override.store(level); }

}  // namespace

std::string FormatLine(const Record& record) {
  std::string line;
  line.reserve(64 + record.file.size() + record.function.size() + record.message.size());
  line += record.component;
  if (record.kind == Record::Kind::kLog) {
    // A program's own lines read as such: "vorn: ...", "zeb-settingsd: ...".
    line += ": ";
    line += record.message;
  } else {
    line += record.kind == Record::Kind::kFatal ? " FATAL " : " TRACE ";
    line += record.file;
    line += ':';
    line += std::to_string(record.line);
    line += ' ';
    line += record.function;
    if (record.kind == Record::Kind::kFatal) {
      line += ": ";
      line += record.message;
      line += " [";
      line += std::to_string(record.severity);
      line += '/';
      line += std::to_string(record.code);
      line += ']';
    } else if (!record.message.empty()) {
      line += ": ";
      line += record.message;
    }
  }
  // A message with a newline would break the one-line-per-report promise.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  return line;
}

}  // namespace rix

// The test library (libzeb-testing) reaches the seams through this table
// only; nothing in it is part of the library's interface.
extern "C" RIX_EXPORT const rix::TestingHooks* rix_private_testing_hooks(void) {
  static const rix::TestingHooks hooks{rix::kTestingHooksVersion, &rix::SetSink,
                                       &rix::SetTraceLevelOverride, &rix::FormatLine};
  return &hooks;
}

extern "C" {

rix_record* rix_sds_fatal(int severity, int code, const char* message) {
  return rix::Make(rix::Record::Kind::kFatal, severity, code, message);
}

int rix_sds_log(const char* file, int line, const char* function, const char* component,
                rix_record* report) {
  return rix::Log(file, line, function, component, report, rix::Record::Kind::kFatal);
}

int trace_enabled(int level) {
  int override_level = rix::g_level_override.load();
  int threshold = override_level >= 0 ? override_level : rix::EnvTraceLevel();
  return level > 0 && level <= threshold ? 1 : 0;
}

rix_record* rix_trc_msg(const char* text) {
  return rix::Make(rix::Record::Kind::kTrace, 0, 0, text);
}

int rix_trc_log(const char* file, int line, const char* function, const char* component,
                rix_record* message) {
  return rix::Log(file, line, function, component, message, rix::Record::Kind::kTrace);
}

int rix_set_handler(rix_handler handler, void* context) {
  if (rix::t_in_handler) return -1;
  rix::Handler& slot = rix::TheHandler();
  std::unique_lock<std::shared_mutex> lock(slot.mutex);
  slot.function = handler;
  slot.context = handler != nullptr ? context : nullptr;
  rix::g_handler_installed.store(handler != nullptr, std::memory_order_release);
  return 0;
}

int rix_log(rix_level level, const char* component, const char* file, int line,
            const char* function, const char* message) {
  try {
    rix::Record record;
    record.kind = rix::Record::Kind::kLog;
    record.level = level == RIX_LEVEL_WARNING || level == RIX_LEVEL_INFO ? level : RIX_LEVEL_ERROR;
    record.file = rix::OrNull(file);
    record.line = line;
    record.function = rix::OrNull(function);
    record.component = rix::OrNull(component);
    record.message = rix::OrNull(message);
    rix::Deliver(record);
  } catch (...) {
    // As for reports: never an exception into a C caller.
  }
  return 0;
}

}  // extern "C"
