#include "rix/rix.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "rix/rix_line.h"
#include "rix/rix_testing.h"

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

// Returns true when a sink took the record.
bool Deliver(const Record& record) {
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

int Log(const char* file, int line, const char* function, const char* component,
        rix_record* raw, Record::Kind expected) noexcept {
  std::unique_ptr<rix_record> owned(raw);
  try {
    Record record;
    record.kind = raw != nullptr ? raw->kind : expected;
    record.file = OrNull(file);
    record.line = line;
    record.function = OrNull(function);
    record.component = OrNull(component);
    if (raw != nullptr) {
      record.message = raw->message;
      record.severity = raw->severity;
      record.code = raw->code;
    }
    if (Deliver(record)) return 0;
    WriteStderrLine(FormatLineForTesting(record));
    if (record.kind == Record::Kind::kFatal && AbortOnFatal()) std::abort();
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

}  // namespace

// A report must never kill its process: when stderr is a pipe whose reader is
// gone, write(2) raises SIGPIPE. The signal is blocked on this thread around the
// write and a SIGPIPE it raised is taken back, so the process's disposition is
// never changed (a library must not change it) and no other thread is affected.
namespace {

class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeBlocked() {
    if (!blocked_) return;
    if (raised_ && !was_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  void NoteBrokenPipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool blocked_ = false;
  bool raised_ = false;
};

}  // namespace

void WriteStderrLine(const std::string& line) noexcept {
  // One write(2) per line; a short write (pipe full, signal) continues where it
  // stopped, which can only split a line larger than PIPE_BUF.
  const int saved_errno = errno;
  SigpipeBlocked sigpipe;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) sigpipe.NoteBrokenPipe();
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  errno = saved_errno;
}


Sink SetSinkForTesting(Sink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink previous = std::move(SinkSlot());
  g_sink_installed.store(static_cast<bool>(sink), std::memory_order_release);
  SinkSlot() = std::move(sink);
  return previous;
}

void SetTraceLevelForTesting(int level) { g_level_override.store(level); }

std::string FormatLineForTesting(const Record& record) {
  std::string line;
  line.reserve(64 + record.file.size() + record.function.size() + record.message.size());
  line += record.component;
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
  // A message with a newline would break the one-line-per-report promise.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  return line;
}

struct ScopedRecorderForTesting::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

ScopedRecorderForTesting::ScopedRecorderForTesting() : state_(new State) {
  State* state = state_;
  previous_ = SetSinkForTesting([state](const Record& r) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->records.push_back(r);
  });
}

ScopedRecorderForTesting::~ScopedRecorderForTesting() {
  SetSinkForTesting(std::move(previous_));
  delete state_;
}

std::vector<Record> ScopedRecorderForTesting::Records() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->records;
}

std::vector<Record> ScopedRecorderForTesting::Fatals() const {
  std::vector<Record> out;
  for (auto& r : Records())
    if (r.kind == Record::Kind::kFatal) out.push_back(r);
  return out;
}

std::vector<Record> ScopedRecorderForTesting::Traces() const {
  std::vector<Record> out;
  for (auto& r : Records())
    if (r.kind == Record::Kind::kTrace) out.push_back(r);
  return out;
}

void ScopedRecorderForTesting::Clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->records.clear();
}

}  // namespace rix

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

}  // extern "C"
