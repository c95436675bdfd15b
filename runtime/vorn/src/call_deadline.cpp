/*
 * Picks the timeout that applies to a call and turns it into a fixed point on the steady clock.
 * The first value above zero wins, in the order call, thread, connection, process. The process
 * value is read from the environment under a mutex and then served from an atomic, while the
 * thread's value is a thread-local that CallTimeoutScope sets and restores.
 */
#include "call_deadline.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "env_number.h"
#include "vorn/call_options.h"
#include "vorn/connection_handler.h"

namespace brel::shelf::vorn {

namespace {

// The process default in milliseconds once read; 0 before.
std::atomic<int64_t> g_process_ms{0};
// Why the variable was refused (guarded by ProcessMutex), when it was.
std::mutex& ProcessMutex() {
  // Allocated and never deleted, so a call made by a static destructor at exit can still lock it.
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::string& ProcessError() {
  static auto* error = new std::string;
  return *error;
}

// The innermost CallTimeoutScope of the thread; 0 for none. Trivially
// destructible and zero-initialised: one thread-local access per call.
thread_local int64_t t_thread_ms = 0;

// Bounds the top only: zero and negative values pass through, so callers test for them first.
std::chrono::milliseconds Clamped(std::chrono::milliseconds timeout) {
  return std::min(timeout, kMaxCallTimeout);
}

}  // namespace

CallDeadline CallDeadline::After(std::chrono::milliseconds timeout, Source source) {
  CallDeadline deadline;
  // Clamped before the addition below, which a value such as milliseconds::max() would overflow.
  deadline.timeout = Clamped(timeout);
  deadline.at = CallClock::now() + deadline.timeout;
  deadline.source = source;
  return deadline;
}

std::string CallDeadline::Describe() const {
  const char* from = "VORN_CALL_TIMEOUT_MS";
  switch (source) {
    case Source::kProcess:
      break;
    case Source::kConnection:
      from = "the connection's call timeout";
      break;
    case Source::kThread:
      from = "the calling thread's call timeout";
      break;
    case Source::kCall:
      from = "the call's timeout";
      break;
  }
  return std::to_string(timeout.count()) + " ms (" + from + ")";
}

std::chrono::milliseconds ProcessCallTimeout() {
  // Zero can stand for "not read yet" because accepted values start at 1.
  const int64_t known = g_process_ms.load(std::memory_order_acquire);
  if (known > 0) return std::chrono::milliseconds(known);
  std::lock_guard<std::mutex> lock(ProcessMutex());
  // A refusal leaves g_process_ms at 0, so later calls miss the fast path and get the same error
  // here without reading the variable again.
  if (!ProcessError().empty()) throw std::runtime_error(ProcessError());
  // Another thread may have stored the value while this one waited for the mutex.
  int64_t ms = g_process_ms.load(std::memory_order_relaxed);
  if (ms > 0) return std::chrono::milliseconds(ms);
  ms = kDefaultCallTimeout.count();
  if (const char* v = std::getenv("VORN_CALL_TIMEOUT_MS"); v != nullptr && *v != '\0') {
    const auto n = ParseDecimal(v, 1, static_cast<uint64_t>(kMaxCallTimeout.count()));
    if (!n) {
      ProcessError() = std::string("VORN_CALL_TIMEOUT_MS='") + v +
                       "' is not a number of milliseconds between 1 and 86400000";
      throw std::runtime_error(ProcessError());
    }
    ms = static_cast<int64_t>(*n);
  }
  g_process_ms.store(ms, std::memory_order_release);
  return std::chrono::milliseconds(ms);
}

void RereadProcessCallTimeoutForTesting() {
  std::lock_guard<std::mutex> lock(ProcessMutex());
  ProcessError().clear();
  g_process_ms.store(0, std::memory_order_release);
}

CallDeadline DeadlineOfCall(std::chrono::milliseconds connection_timeout,
                            std::chrono::milliseconds call_timeout) noexcept {
  // With no call timeout, 300 ms on the thread and 1000 ms on the connection, the result is 300 ms
  // from kThread.
  if (call_timeout.count() > 0) return CallDeadline::After(call_timeout, CallDeadline::Source::kCall);
  if (t_thread_ms > 0) {
    return CallDeadline::After(std::chrono::milliseconds(t_thread_ms),
                               CallDeadline::Source::kThread);
  }
  if (connection_timeout.count() > 0) {
    return CallDeadline::After(connection_timeout, CallDeadline::Source::kConnection);
  }
  std::chrono::milliseconds process = kDefaultCallTimeout;
  // An exception leaving this noexcept function would end the process; when one is caught,
  // `process` keeps the built-in default.
  try {
    process = ProcessCallTimeout();
  } catch (...) {
  }
  return CallDeadline::After(process, CallDeadline::Source::kProcess);
}

CallTimeoutScope::CallTimeoutScope(std::chrono::milliseconds timeout) noexcept
    : previous_ms_(t_thread_ms) {
  // Zero or less hides an outer scope's timeout, so calls inside fall back to the connection's or
  // the process default. Scopes must end in reverse order on their own thread, since each restores
  // what it found.
  t_thread_ms = timeout.count() > 0 ? Clamped(timeout).count() : 0;
}

CallTimeoutScope::~CallTimeoutScope() { t_thread_ms = previous_ms_; }

std::chrono::milliseconds ThreadCallTimeout() noexcept {
  return std::chrono::milliseconds(t_thread_ms);
}

bool SetCallTimeoutOfConnection(const std::shared_ptr<ConnectionHandler>& connection,
                                std::chrono::milliseconds timeout) {
  if (!connection || connection->IsClosed()) return false;
  connection->SetCallTimeout(timeout);
  return true;
}

}  // namespace brel::shelf::vorn
