#ifndef VORN_SOCKET_ADMISSION_H
#define VORN_SOCKET_ADMISSION_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transport_settings.h"
#include "vorn/caller.h"

namespace brel::shelf::vorn::uds {

// Who a server lets in, and how many: the uid gate (our own uid and
// VORN_ALLOW_UIDS, or every uid), the total and per-uid connection caps, and the list of
// connections still waiting for their hello.
//
// The caps are known before anything of a peer is read: a peer over one is
// told which (an error frame) and closed. The total cap never exceeds what the
// descriptor limit leaves after kReservedDescriptors, so the server runs out of
// slots, which it can report, before it runs out of descriptors, which it
// could not. Hellos are waited for in accept order; when the list is full the
// oldest waiter is the one to drop.
//
// Thread-safe.
class Admission final {
 public:
  // Descriptors kept free of connections: the server's own (listener, epoll,
  // timer, the reserve) and whatever the application opens while it serves
  // (a database, its logs).
  static constexpr uint64_t kReservedDescriptors = 64;

  struct Limits {
    uint32_t total = 0;
    uint32_t per_uid = 0;
    uint32_t pending_hellos = 0;
    bool lowered_by_descriptors = false;  // total below VORN_MAX_CONNECTIONS
    uint64_t descriptor_limit = 0;        // the soft RLIMIT_NOFILE in force
  };

  // Raises the process's soft descriptor limit to its hard limit (once per
  // process; later calls only read it) and returns the soft limit in force.
  static uint64_t RaiseDescriptorLimit();

  Admission(const TransportSettings& settings, uid_t own_uid,
            PeerGate gate = PeerGate::kOwnAndAllowedUids);

  struct Decision {
    bool admitted = false;
    std::string reason;  // for the peer's error frame when refused
    std::string log;     // for the operator's log when refused
  };
  // A peer just accepted. When admitted it counts until Leave.
  Decision Admit(const ucred& peer);
  void Leave(uid_t uid);

  // Connection `id` (ids grow in accept order) waits for its hello. Returns
  // the id of the oldest waiter to drop to make room for it, or 0.
  uint64_t EnterHello(uint64_t id);
  void LeaveHello(uint64_t id);

  const Limits& limits() const { return limits_; }
  uint32_t connections() const;

 private:
  bool Allowed(uid_t uid) const;

  const uid_t own_uid_;
  const PeerGate gate_;
  const std::vector<uid_t> allowed_uids_;
  Limits limits_;

  mutable std::mutex mutex_;
  uint32_t total_ = 0;                // guarded by mutex_
  std::map<uid_t, uint32_t> per_uid_;  // guarded by mutex_
  std::set<uint64_t> pending_hellos_;  // guarded by mutex_; oldest first
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_ADMISSION_H
