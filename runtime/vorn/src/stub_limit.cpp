#include "stub_limit.h"

#include <cstdint>
#include <limits>

#include "env_number.h"
#include "vorn/connection_handler.h"

namespace brel::shelf::vorn {

namespace {

// Regular stubs take the ids 1 .. INT32_MAX - 1; a larger limit would never bind.
constexpr uint64_t kMaxStubsLimit = std::numeric_limits<int32_t>::max() - 1ULL;

}  // namespace

size_t ReadMaxStubsPerConnection() {
  const auto n = ReadEnvNumber(kMaxStubsVariable, 1, kMaxStubsLimit);
  return n ? static_cast<size_t>(*n) : ConnectionHandler::kDefaultMaxStubs;
}

std::string StubLimitReason(size_t limit) {
  return "vorn: this connection already holds " + std::to_string(limit) +
         " objects, the most one connection may hold (" + kMaxStubsVariable +
         "); release some before asking for more";
}

}  // namespace brel::shelf::vorn
