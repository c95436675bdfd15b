// The seam table a production library hands libzeb-testing, checked once.
#ifndef ZEB_TESTING_CHECKED_HOOKS_H
#define ZEB_TESTING_CHECKED_HOOKS_H

#include <cstdio>
#include <cstdlib>

namespace zeb_testing {

// A test library built from another tree than the library it drives would
// misread the table: stop at once rather than corrupt a test run.
template <typename Table>
const Table& CheckedHooks(const Table* table, int expected_version, const char* library) {
  if (table == nullptr || table->version != expected_version) {
    std::fprintf(stderr, "libzeb-testing: %s is from another build\n", library);
    std::abort();
  }
  return *table;
}

}  // namespace zeb_testing

#endif  // ZEB_TESTING_CHECKED_HOOKS_H
