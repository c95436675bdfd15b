#ifndef VORN_SOCKET_TRANSPORT_SETTINGS_H
#define VORN_SOCKET_TRANSPORT_SETTINGS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../call_deadline.h"

namespace brel::shelf::vorn::uds {

// Largest request or reply payload a peer may announce. Settings lists are
// small; 4 MiB leaves room for big ones while a hostile length prefix cannot
// make us allocate much.
constexpr uint32_t kDefaultMaxFrameBytes = 4u << 20;

// Server threads: the pool starts with one thread per core and grows, only
// while every thread is busy (a call that blocks), up to this many per core,
// and never below kMinPoolMaximum: a daemon's implementation may block on a
// lock or a disk, and a few stuck calls must not stall every other client.
constexpr unsigned kDefaultPoolThreadsPerCore = 4;
constexpr unsigned kMinPoolMaximum = 64;
// Ceiling of VORN_SERVER_THREADS: past this, threads cost more in scheduling
// and stacks than any blocking implementation could gain from them.
constexpr unsigned kMaxPoolThreads = 1024;

// Connections one server holds at once. An idle one costs a descriptor and
// about a kilobyte, so 16,384 is well within any machine while bounding what
// a flood of connections can take.
constexpr uint32_t kDefaultMaxConnections = 16384;
// Connections of one uid: three quarters of the total, so that one local user
// (of those the gate admits) can never take every slot.
constexpr uint32_t kDefaultMaxConnectionsPerUid = 12288;
// Ceiling of both caps: well above any descriptor limit a kernel grants.
constexpr uint32_t kMaxConnectionsLimit = 1u << 24;
// Connections that may be waiting for their hello at once. An honest client
// says hello within microseconds of connecting, so a full list is a flood; the
// oldest waiter is dropped for a new one, which an honest client therefore
// always outlives.
constexpr uint32_t kDefaultMaxPendingHellos = 1024;

// The environment knobs of the socket transport, read anew at every
// registration and connection (but VORN_CALL_TIMEOUT_MS, the process default,
// read once): VORN_MAX_FRAME_BYTES, VORN_ALLOW_UIDS, and for servers VORN_SERVER_THREADS (the pool's maximum),
// VORN_MAX_CONNECTIONS, VORN_MAX_CONNECTIONS_PER_UID, VORN_MAX_PENDING_HELLOS,
// and for both ends VORN_SHM (0: no shared-memory path; 1 or unset: offered
// by clients, accepted by servers).
struct TransportSettings {
  bool shm = true;
  uint32_t max_frame_bytes = kDefaultMaxFrameBytes;
  // The process default (vorn/call_options.h), read once. The server gives a
  // frame that long to arrive whole, and a client that long to take a reply
  // it has been sent.
  std::chrono::milliseconds call_timeout = kDefaultCallTimeout;
  // Peers served besides our own effective uid.
  std::vector<uid_t> allowed_uids;
  // 0: the default for this machine (DefaultPoolMaximum()).
  unsigned max_threads = 0;
  uint32_t max_connections = kDefaultMaxConnections;
  uint32_t max_connections_per_uid = kDefaultMaxConnectionsPerUid;
  uint32_t max_pending_hellos = kDefaultMaxPendingHellos;
};

// Throws std::runtime_error naming the variable and the bad value when one is
// malformed: a typo must not silently fall back to a default (for
// VORN_ALLOW_UIDS that would lock out the peer the operator meant to admit).
TransportSettings ReadTransportSettings();

// The cores this process may run on (at least 1).
unsigned UsableCores();
// max(kMinPoolMaximum, kDefaultPoolThreadsPerCore x cores), within kMaxPoolThreads.
unsigned DefaultPoolMaximum();

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_TRANSPORT_SETTINGS_H
