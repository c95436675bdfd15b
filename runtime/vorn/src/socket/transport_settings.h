#ifndef VORN_SOCKET_TRANSPORT_SETTINGS_H
#define VORN_SOCKET_TRANSPORT_SETTINGS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/export.h"

namespace brel::shelf::vorn::uds {

// Largest request or reply payload a peer may announce. Settings lists are
// small; 4 MiB leaves room for big ones while a hostile length prefix cannot
// make us allocate much.
constexpr uint32_t kDefaultMaxFrameBytes = 4u << 20;
// How long a call waits for its reply. Long enough for a slow store on a loaded
// machine; short enough that a hung server does not hang its clients for good.
constexpr std::chrono::milliseconds kDefaultCallTimeout{25000};
// Upper bound for VORN_CALL_TIMEOUT_MS: one day, far beyond any sane call, and
// small enough that deadline arithmetic cannot overflow.
constexpr std::chrono::milliseconds kMaxCallTimeout{24LL * 3600 * 1000};

// The environment knobs of the socket transport, read anew at every
// registration and connection (VORN_MAX_FRAME_BYTES, VORN_CALL_TIMEOUT_MS,
// VORN_ALLOW_UIDS).
struct TransportSettings {
  uint32_t max_frame_bytes = kDefaultMaxFrameBytes;
  std::chrono::milliseconds call_timeout = kDefaultCallTimeout;
  // Peers served besides our own effective uid.
  std::vector<uid_t> allowed_uids;
};

// Throws std::runtime_error naming the variable and the bad value when one is
// malformed: a typo must not silently fall back to a default (for
// VORN_ALLOW_UIDS that would lock out the peer the operator meant to admit).
VORN_EXPORT TransportSettings ReadTransportSettings();

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_TRANSPORT_SETTINGS_H
