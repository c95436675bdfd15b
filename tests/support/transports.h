/*
 * Supplies the two transport kinds as a GoogleTest parameter generator and turns each into the
 * readable suffix of its test's name.
 */
#ifndef ZEB_TESTS_SUPPORT_TRANSPORTS_H
#define ZEB_TESTS_SUPPORT_TRANSPORTS_H

// Running a parameterised suite over both transports:
//
//   INSTANTIATE_TEST_SUITE_P(OnEachTransport, MySuite, zeb_test::EachTransport(),
//                            zeb_test::TransportName);

#include <gtest/gtest.h>

#include <string>

#include "vorn/testing.h"

namespace zeb_test {

inline auto EachTransport() {
  return ::testing::Values(brel::shelf::vorn::TransportKind::kInProcess,
                           brel::shelf::vorn::TransportKind::kSocket);
}

inline std::string TransportName(
    const ::testing::TestParamInfo<brel::shelf::vorn::TransportKind>& info) {
  // Each value needs a name of its own: a third kind in the list would also read Socket here and
  // clash.
  return info.param == brel::shelf::vorn::TransportKind::kInProcess ? "InProcess" : "Socket";
}

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_TRANSPORTS_H
