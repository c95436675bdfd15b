// What the test library needs of rix's insides, handed over as one table so
// that the shared library exports no test seam of its own. Not an interface:
// the table changes with the library, and libzeb-testing is always built from
// the same tree.
#ifndef RIX_TESTING_HOOKS_H
#define RIX_TESTING_HOOKS_H

#include <string>

#include "rix/rix_testing.h"

namespace rix {

inline constexpr int kTestingHooksVersion = 1;

struct TestingHooks {
  int version;
  Sink (*set_sink)(Sink sink);
  void (*set_trace_level)(int level);
  std::string (*format_line)(const Record& record);
};

// The line written for `record` when no sink or handler takes it.
std::string FormatLine(const Record& record);

}  // namespace rix

extern "C" RIX_EXPORT const rix::TestingHooks* rix_private_testing_hooks(void);

#endif  // RIX_TESTING_HOOKS_H
