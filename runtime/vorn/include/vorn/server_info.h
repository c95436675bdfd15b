#ifndef VORN_SERVER_INFO_H
#define VORN_SERVER_INFO_H

#include <chrono>
#include <cstdint>
#include <string>

#include "vorn/export.h"

namespace brel::shelf::vorn {

// What a server knows about itself: the socket it listens on and how it came
// by it, the frame limit and the call timeout in force. The runtime decides
// all of them from the environment; a server asks here rather than reading
// the environment again, so that what it logs or budgets is what is served.

// How a server came by the socket it listens on.
enum class SocketOrigin {
  kNone,        // no socket: not served over one, or no valid place is named
  kRuntimeDir,  // bound by the runtime as <runtime dir>/<component>.sock
  kHandedOver,  // handed over by the service manager (socket activation)
};

struct ServerSocket {
  SocketOrigin origin = SocketOrigin::kNone;
  // Where the socket is bound, for messages; empty for kNone. A handed-over
  // socket with no file name reads "a handed-over socket".
  std::string path;
};

// The socket this process serves `component` on while a registration of it
// listens; origin kNone otherwise (not registered, or served in process only).
VORN_EXPORT ServerSocket ServedSocket(const std::string& component);

// The socket a registration of `component` made now would listen on: the one
// the service manager hands over for it, else <runtime dir>/<component>.sock;
// origin kNone when the environment names no valid place (registering then
// fails saying why). For messages about a registration that failed.
VORN_EXPORT ServerSocket SocketToServe(const std::string& component) noexcept;

// The process default of the call timeout (VORN_CALL_TIMEOUT_MS, read once:
// vorn/call_options.h), and the frame limit a connection or registration made
// now would have (VORN_MAX_FRAME_BYTES, read anew at every call). A malformed
// setting answers the default here; connecting and registering refuse it.
VORN_EXPORT std::chrono::milliseconds CallTimeoutInForce() noexcept;
VORN_EXPORT uint32_t FrameLimitInForce() noexcept;

}  // namespace brel::shelf::vorn

#endif  // VORN_SERVER_INFO_H
