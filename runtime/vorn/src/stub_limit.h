#ifndef VORN_SRC_STUB_LIMIT_H
#define VORN_SRC_STUB_LIMIT_H

#include <cstddef>
#include <string>

namespace brel::shelf::vorn {

// The environment variable that sets how many objects one connection may hold.
inline constexpr const char kMaxStubsVariable[] = "VORN_MAX_STUBS_PER_CONNECTION";

// ConnectionHandler::kDefaultMaxStubs, or VORN_MAX_STUBS_PER_CONNECTION when
// set (a whole number from 1 to the number of object ids a connection has).
// A malformed value throws std::runtime_error naming the variable: read when
// a server registers, so a typo stops it from starting rather than quietly
// serving with another bound.
size_t ReadMaxStubsPerConnection();

// What a call that would go past the limit fails with: names the limit and
// the variable, so that the client's reason says what to do about it.
std::string StubLimitReason(size_t limit);

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_STUB_LIMIT_H
