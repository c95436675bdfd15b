#ifndef VORN_SRC_ANSWER_SCOPE_H
#define VORN_SRC_ANSWER_SCOPE_H

// The transports' side of vorn/after_answer.h: a transport opens an AnswerScope
// on the serving thread before it dispatches a call and lets it end once the
// answer is on its way; the work deferred inside it runs then, in the order it
// was deferred. Scopes nest (an in-process call made from inside a Receive).

#include <cstddef>

namespace brel::shelf::vorn {

class AnswerScope final {
 public:
  AnswerScope() noexcept;
  ~AnswerScope();
  AnswerScope(const AnswerScope&) = delete;
  AnswerScope& operator=(const AnswerScope&) = delete;

 private:
  const size_t first_;  // the thread's deferred work from here on is this scope's
};

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_ANSWER_SCOPE_H
