#ifndef VORN_SRC_CALL_DEADLINE_H
#define VORN_SRC_CALL_DEADLINE_H

// The deadline of one call (vorn/call_options.h says which timeout applies),
// made once when the call is made and handed to its channel.

#include <chrono>
#include <cstdint>
#include <string>

namespace brel::shelf::vorn {

using CallClock = std::chrono::steady_clock;

// How long a call waits for its reply when nothing sets a timeout. Long enough
// for a slow store on a loaded machine; short enough that a hung server does
// not hang its clients for good.
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{25000};

struct CallDeadline {
  // Where the timeout came from, for the reason of a call that ran out of it.
  enum class Source : uint8_t { kProcess, kConnection, kThread, kCall };

  std::chrono::milliseconds timeout{kDefaultCallTimeout};
  CallClock::time_point at{};
  Source source = Source::kProcess;

  // A deadline `timeout` from now.
  static CallDeadline After(std::chrono::milliseconds timeout, Source source);
  bool Passed() const { return CallClock::now() >= at; }
  // "300 ms (VORN_CALL_TIMEOUT_MS)", "300 ms (the call's timeout)", ...
  std::string Describe() const;
};

// The process default (VORN_CALL_TIMEOUT_MS read once, see
// vorn/call_options.h). Throws std::runtime_error naming the variable when
// its value is malformed, every time.
std::chrono::milliseconds ProcessCallTimeout();

// For the project's own tests, which change the variable between cases: the
// next ProcessCallTimeout reads it again.
void RereadProcessCallTimeoutForTesting();

// The deadline of a call made now on a connection whose own default is
// `connection_timeout` (zero: none) and with `call_timeout` of its own (zero:
// none). A malformed process default counts as the built-in one here:
// connecting has refused it already.
CallDeadline DeadlineOfCall(std::chrono::milliseconds connection_timeout,
                            std::chrono::milliseconds call_timeout = {}) noexcept;

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_CALL_DEADLINE_H
