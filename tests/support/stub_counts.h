#ifndef ZEB_TESTS_SUPPORT_STUB_COUNTS_H
#define ZEB_TESTS_SUPPORT_STUB_COUNTS_H

// Counts come back to zero: a fixture that makes objects keeps a StubCounts
// as its first member, which notes how many stubs this process holds before
// anything of the test exists, and calls ExpectBack() at the end of TearDown,
// once the test's connections and objects are gone. A stub the test leaves
// behind (a count that never reaches 0, a table that keeps an entry) then
// fails that test, whichever test it is.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

#include "support/process.h"
#include "vorn/testing.h"

namespace zeb_test {

class StubCounts {
 public:
  StubCounts() : before_(brel::shelf::vorn::HeldStubCountForTesting()) {}

  size_t before() const { return before_; }

  // The stubs held now, once back at the start or when the patience runs
  // out: over the socket a server end lets go on its own thread, a moment
  // after the client's last proxy, so the count settles rather than drops.
  size_t Settled() const {
    size_t held = 0;
    WaitUntil([&] { return (held = brel::shelf::vorn::HeldStubCountForTesting()) == before_; },
              kPatience);
    return held;
  }

  void ExpectBack() const {
    EXPECT_EQ(Settled(), before_) << "stubs the test made are still held";
  }

 private:
  // Far above what letting go takes on a loaded machine.
  static constexpr std::chrono::milliseconds kPatience{10000};
  const size_t before_;
};

// A fixture of its own for suites that need nothing else.
class StubCountsTest : public ::testing::Test {
 protected:
  void TearDown() override { stub_counts_.ExpectBack(); }
  StubCounts stub_counts_;
};

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_STUB_COUNTS_H
