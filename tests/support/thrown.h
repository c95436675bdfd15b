#ifndef ZEB_TESTS_SUPPORT_THROWN_H
#define ZEB_TESTS_SUPPORT_THROWN_H

#include <exception>
#include <functional>
#include <string>

namespace zeb_test {

// What `f` threw (its what()), or "(no exception)".
inline std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_THROWN_H
