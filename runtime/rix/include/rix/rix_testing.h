// Test hooks of the diagnostics library (C++ only), in libzeb-testing.
//
// A test installs a sink to receive every report, trace and log line as a
// structured record instead of scraping stderr. While a sink is installed, it
// takes precedence over an application's handler (rix_set_handler), nothing is
// written to stderr and RIX_FATAL_ABORT is not honoured, so a test can provoke
// fatal reports safely. The sink is called on the reporting thread; it must be
// thread-safe if the code under test reports from several threads.
#ifndef RIX_RIX_TESTING_H
#define RIX_RIX_TESTING_H

#include <functional>
#include <string>
#include <vector>

#include "rix/rix.h"

// These live in libzeb-testing (CMake target zeb::testing), never in librix.
#if defined(ZEB_BUILDING_TESTING)
#define RIX_TESTING_EXPORT __attribute__((visibility("default")))
#else
#define RIX_TESTING_EXPORT
#endif

namespace rix {

struct Record {
  enum class Kind { kFatal, kTrace, kLog };
  Kind kind = Kind::kFatal;
  std::string file;
  int line = 0;
  std::string function;
  std::string component;
  std::string message;
  int severity = 0;  // fatal only: the first argument of rix_sds_fatal
  int code = 0;      // fatal only: the second argument of rix_sds_fatal
  // RIX_LEVEL_FATAL for a fatal report, RIX_LEVEL_TRACE for a trace, the
  // level given to rix_log for a log line.
  rix_level level = RIX_LEVEL_FATAL;
};

using Sink = std::function<void(const Record&)>;

// Installs `sink` (an empty function removes it) and returns the previous one.
RIX_TESTING_EXPORT Sink SetSinkForTesting(Sink sink);

// Overrides the trace level that trace_enabled() compares against; a negative
// value goes back to RIX_TRACE_LEVEL.
RIX_TESTING_EXPORT void SetTraceLevelForTesting(int level);

// The exact line (with its trailing newline) that would be written to stderr.
RIX_TESTING_EXPORT std::string FormatLineForTesting(const Record& record);

// Collects records while alive; restores the previous sink on destruction.
class RIX_TESTING_EXPORT ScopedRecorderForTesting {
 public:
  ScopedRecorderForTesting();
  ~ScopedRecorderForTesting();
  ScopedRecorderForTesting(const ScopedRecorderForTesting&) = delete;
  ScopedRecorderForTesting& operator=(const ScopedRecorderForTesting&) = delete;

  std::vector<Record> Records() const;
  std::vector<Record> Fatals() const;
  std::vector<Record> Traces() const;
  std::vector<Record> Logs() const;
  void Clear();

 private:
  struct State;
  State* state_;
  Sink previous_;
};

}  // namespace rix

#endif  // RIX_RIX_TESTING_H
