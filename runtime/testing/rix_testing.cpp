/*
 * Carries a test's calls into librix through its private hook table, fetched and checked at the
 * first use; a missing table or another version aborts the process. A recorder is built on the
 * same calls: it swaps in a sink that appends to a mutex-guarded list. Readers get copies of that
 * list, so a test can inspect one while other threads go on reporting.
 */
#include "rix/rix_testing.h"

#include <mutex>
#include <utility>

#include "checked_hooks.h"
#include "rix_testing_hooks.h"

namespace rix {
namespace {

const TestingHooks& Hooks() {
  static const TestingHooks& hooks =
      zeb_testing::CheckedHooks(rix_private_testing_hooks(), kTestingHooksVersion, "librix");
  return hooks;
}

}  // namespace

Sink SetSinkForTesting(Sink sink) { return Hooks().set_sink(std::move(sink)); }

void SetTraceLevelForTesting(int level) { Hooks().set_trace_level(level); }

std::string FormatLineForTesting(const Record& record) { return Hooks().format_line(record); }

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

// Nested recorders must end in reverse order, as each puts back the sink it replaced: when B, made
// inside A, ends, A collects again.
ScopedRecorderForTesting::~ScopedRecorderForTesting() {
  SetSinkForTesting(std::move(previous_));
  delete state_;
}

std::vector<Record> ScopedRecorderForTesting::Records() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->records;
}

namespace {
// Filters the copy that Records() returned, so the mutex is not held here.
std::vector<Record> OfKind(const std::vector<Record>& records, Record::Kind kind) {
  std::vector<Record> out;
  for (const auto& r : records)
    if (r.kind == kind) out.push_back(r);
  return out;
}
}  // namespace

std::vector<Record> ScopedRecorderForTesting::Fatals() const {
  return OfKind(Records(), Record::Kind::kFatal);
}

std::vector<Record> ScopedRecorderForTesting::Traces() const {
  return OfKind(Records(), Record::Kind::kTrace);
}

std::vector<Record> ScopedRecorderForTesting::Logs() const {
  return OfKind(Records(), Record::Kind::kLog);
}

void ScopedRecorderForTesting::Clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->records.clear();
}

}  // namespace rix
