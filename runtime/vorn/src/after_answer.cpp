#include "vorn/after_answer.h"

#include "answer_scope.h"

namespace brel::shelf::vorn {

namespace {

struct Deferred {
  void (*run)(void*) noexcept;
  void* context;
};

// Bounded: a handler defers a piece or two per call; beyond this the work runs
// at once rather than growing a list per thread.
constexpr size_t kMaxDeferred = 8;

struct ThreadDeferred {
  Deferred work[kMaxDeferred];
  size_t count;
  unsigned scopes;  // open AnswerScopes on this thread
};

// Trivially destructible, so it is usable at any point of a thread's exit.
// Zero-initialised with no initialiser of its own: a member initialiser would
// make its initialisation dynamic, and every use would then reach a guard
// variable as well, a second thread-local access.
thread_local ThreadDeferred t_deferred;

}  // namespace

void DeferUntilAnswered(void (*run)(void* context) noexcept, void* context) noexcept {
  ThreadDeferred& d = t_deferred;
  if (d.scopes == 0 || d.count == kMaxDeferred) {
    run(context);
    return;
  }
  d.work[d.count++] = Deferred{run, context};
}

AnswerScope::AnswerScope() noexcept : first_(t_deferred.count) { ++t_deferred.scopes; }

AnswerScope::~AnswerScope() {
  ThreadDeferred& d = t_deferred;
  --d.scopes;
  // Work deferred while this runs belongs to the enclosing scope (or runs at
  // once), never to this one: the list is cut back before anything runs.
  Deferred mine[kMaxDeferred];
  const size_t n = d.count - first_;
  for (size_t i = 0; i < n; ++i) mine[i] = d.work[first_ + i];
  d.count = first_;
  for (size_t i = 0; i < n; ++i) mine[i].run(mine[i].context);
}

}  // namespace brel::shelf::vorn
