#ifndef VORN_CALLER_H
#define VORN_CALLER_H

// Who is calling: the peer of the connection a call came in on, for a server
// that decides per call what its caller may do.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn/export.h"

namespace brel::shelf::vorn {

// The peer of one connection, in the kernel's words: the uid, gid and pid it
// had when it connected (SO_PEERCRED) and its supplementary groups
// (SO_PEERGROUPS; on a kernel without it, the groups of the uid's user), taken
// once when the server accepts the connection. Nothing the peer sends changes
// it. An in-process caller is this process as it was when the connection was
// made: its effective uid and gid, its pid and its supplementary groups.
//
// Threads: immutable but for the server's kept object, which any thread may
// ask for; one Caller serves every call of its connection and the answers of
// its parked calls, whichever thread gives them.
class VORN_EXPORT Caller final {
 public:
  // For transports and tests; `groups` may come in any order.
  Caller(uid_t uid, gid_t gid, pid_t pid, std::vector<gid_t> groups, bool in_process);
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  uid_t uid() const noexcept { return uid_; }
  gid_t gid() const noexcept { return gid_; }
  pid_t pid() const noexcept { return pid_; }
  // The supplementary groups, ascending, each once (gid() among them or not,
  // as the kernel said).
  const std::vector<gid_t>& groups() const noexcept { return groups_; }
  // gid() or one of groups().
  bool InGroup(gid_t group) const noexcept;
  bool in_process() const noexcept { return in_process_; }

  // The server's own object for this caller (what it worked out about it),
  // kept as long as the connection: made by `make` for the first call that
  // finds none, and handed to every later one. There is one such object per
  // caller, so a server keeps everything of its own in one.
  std::shared_ptr<void> Keep(const std::function<std::shared_ptr<void>()>& make) const;

 private:
  const uid_t uid_;
  const gid_t gid_;
  const pid_t pid_;
  const std::vector<gid_t> groups_;
  const bool in_process_;
  mutable std::mutex kept_mutex_;
  mutable std::shared_ptr<void> kept_;  // guarded by kept_mutex_
};

// The caller of the call this thread serves (inside a Receive that the
// runtime runs, over the socket or in process; the innermost when calls
// nest); empty on a thread that serves no call. A parked call keeps its
// caller: DeferredReply::caller().
VORN_EXPORT std::shared_ptr<const Caller> CurrentCaller() noexcept;

// Who the gate of a socket server admits. Either way it reads the peer's uid
// from the kernel before anything the peer sends.
enum class PeerGate {
  // Our own effective uid and those VORN_ALLOW_UIDS lists (the default).
  kOwnAndAllowedUids,
  // Every uid: the server decides per call (CurrentCaller) what each may do.
  // Its socket is reachable by every local user (the runtime dir 0711,
  // passable but not listable; the socket 0666).
  kEveryUid,
};

// The gate of the socket servers this process starts from now on (a server
// already listening keeps its own). Any thread.
VORN_EXPORT void SetPeerGate(PeerGate gate) noexcept;
VORN_EXPORT PeerGate CurrentPeerGate() noexcept;

}  // namespace brel::shelf::vorn

#endif  // VORN_CALLER_H
