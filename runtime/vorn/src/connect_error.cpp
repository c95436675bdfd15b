#include "vorn/connect_error.h"

namespace brel::shelf::vorn {

const char* ConnectFailureName(ConnectFailure failure) noexcept {
  switch (failure) {
    case ConnectFailure::kNoServer:
      return "no server";
    case ConnectFailure::kRefused:
      return "refused";
    case ConnectFailure::kBadSetting:
      return "bad setting";
    case ConnectFailure::kOther:
      return "other";
  }
  return "unknown";
}

ConnectError::ConnectError(ConnectFailure failure, const std::string& message)
    : std::runtime_error(message), failure_(failure) {}

// Out of line: the class's type information lives in libvorn alone, so that
// a catch in any library or program matches what the runtime throws.
ConnectError::~ConnectError() = default;

}  // namespace brel::shelf::vorn
