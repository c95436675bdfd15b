#ifndef ZEB_TESTS_SUPPORT_REPORTS_H
#define ZEB_TESTS_SUPPORT_REPORTS_H

// Checks on the fatal reports and traces the module makes (recorded through
// rix::ScopedRecorderForTesting).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rix/rix_testing.h"

namespace zeb_test {

// "src/zebstub/zebstub.cpp" -> "zebstub".
inline std::string FileStem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The fatal reports of the module (the runtime reports under its own
// component, e.g. when a Receive throws).
inline std::vector<rix::Record> ZebFatals(const rix::ScopedRecorderForTesting& recorder) {
  std::vector<rix::Record> out;
  for (const rix::Record& r : recorder.Fatals()) {
    if (r.component == "ZEB") out.push_back(r);
  }
  return out;
}

// Exactly one fatal report of the module, with the module's codes.
inline void ExpectOneFatal(const rix::ScopedRecorderForTesting& recorder, const std::string& stem,
                           const std::string& function, const std::string& message) {
  const std::vector<rix::Record> fatals = ZebFatals(recorder);
  ASSERT_EQ(fatals.size(), 1u) << "expected one fatal report of the module: " << message;
  const rix::Record& r = fatals[0];
  EXPECT_EQ(FileStem(r.file), stem) << r.file;
  EXPECT_GT(r.line, 0);
  EXPECT_EQ(r.function, function);
  EXPECT_EQ(r.component, "ZEB");
  EXPECT_EQ(r.message, message);
  EXPECT_EQ(r.severity, 1);
  EXPECT_EQ(r.code, 11504);
}

inline void ExpectNoFatal(const rix::ScopedRecorderForTesting& recorder) {
  for (const rix::Record& r : recorder.Fatals()) {  // of any component
    ADD_FAILURE() << "unexpected fatal report: " << r.function << ": " << r.message;
  }
}

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_REPORTS_H
