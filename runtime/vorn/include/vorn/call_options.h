#ifndef VORN_CALL_OPTIONS_H
#define VORN_CALL_OPTIONS_H

// How long a call may take.
//
// Every call made through a connection has a deadline: the moment it was made
// plus its timeout. At the deadline the call fails as kTimedOut (with a reason
// naming the timeout and where it came from), and nothing of it is left on the
// connection that could answer a later call: an answer that comes after it is
// dropped, and the connection goes on serving the calls made after it. The
// wait for the connection itself (another caller's turn, room in the socket,
// the hello of a new connection) counts against the same deadline.
//
// The timeout of a call is, first that applies:
//   1. the call's own (CallOptions::timeout, for the calls that take options);
//   2. the calling thread's, while a CallTimeoutScope lives on it;
//   3. the connection's (SetCallTimeout);
//   4. the process default: VORN_CALL_TIMEOUT_MS (milliseconds, 1 to
//      86400000; 25 s when unset), read once, the first time the process
//      needs a call timeout (its first connection, registration or
//      CallTimeoutInForce), and kept for the life of the process. A malformed
//      value is kept too: every connection and registration then fails naming
//      it. A server also gives a peer's frame and a peer's taking of its
//      answers that long.
//
// In process (the in-process transport) a call runs on the calling thread
// and cannot be interrupted; only the wait for an answer given later (a
// parked call) ends at the deadline.

#include <chrono>
#include <cstdint>
#include <memory>

#include "vorn/export.h"
#include "vorn/remote_object.h"

namespace brel::shelf::vorn {

// The longest timeout there is: one day, far beyond any sane call, and small
// enough that deadline arithmetic cannot overflow.
inline constexpr std::chrono::milliseconds kMaxCallTimeout{24LL * 3600 * 1000};

struct CallOptions {
  // How long the call may take; zero takes the thread's, the connection's or
  // the process default, as above. Above kMaxCallTimeout counts as that.
  std::chrono::milliseconds timeout{0};
};

// Gives the calls the calling thread makes while it lives (connecting
// included) `timeout` each, over the connection's and the process default; a
// scope inside another replaces it until it ends. Zero or less: no timeout of
// the thread's (the connection's or the process default applies). Not to be
// moved to another thread.
class VORN_EXPORT CallTimeoutScope final {
 public:
  explicit CallTimeoutScope(std::chrono::milliseconds timeout) noexcept;
  ~CallTimeoutScope();
  CallTimeoutScope(const CallTimeoutScope&) = delete;
  CallTimeoutScope& operator=(const CallTimeoutScope&) = delete;

 private:
  int64_t previous_ms_;
};

// The calling thread's timeout (of the innermost CallTimeoutScope); zero when
// none.
VORN_EXPORT std::chrono::milliseconds ThreadCallTimeout() noexcept;

// The connection of a proxy (null for an object that is not a proxy a
// connection made, or whose connection is gone): for SetCallTimeout and the
// calls that take a connection.
VORN_EXPORT std::shared_ptr<ConnectionHandler> ConnectionOfProxy(const IProxy& proxy);

template <typename T>
std::shared_ptr<ConnectionHandler> ConnectionOf(const std::shared_ptr<T>& object) {
  const auto* proxy = dynamic_cast<const IProxy*>(object.get());
  return proxy != nullptr ? ConnectionOfProxy(*proxy) : nullptr;
}

// The connection's default timeout for its calls (ConnectionHandler::
// SetCallTimeout) through any of its proxies, e.g. the std::shared_ptr<
// ISettings> an application holds; zero goes back to the process default.
// False when `object` is not a proxy of a live connection.
VORN_EXPORT bool SetCallTimeoutOfConnection(const std::shared_ptr<ConnectionHandler>& connection,
                                            std::chrono::milliseconds timeout);
template <typename T>
bool SetCallTimeout(const std::shared_ptr<T>& object, std::chrono::milliseconds timeout) {
  return SetCallTimeoutOfConnection(ConnectionOf(object), timeout);
}

}  // namespace brel::shelf::vorn

#endif  // VORN_CALL_OPTIONS_H
