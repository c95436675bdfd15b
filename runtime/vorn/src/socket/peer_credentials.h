#ifndef VORN_SOCKET_PEER_CREDENTIALS_H
#define VORN_SOCKET_PEER_CREDENTIALS_H

#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <vector>

#include "vorn/caller.h"

namespace brel::shelf::vorn::uds {

// The supplementary groups of the peer on connected socket `fd`, as the kernel
// recorded them when it connected (SO_PEERGROUPS). A kernel older than that
// option (before Linux 4.13) has no record: then the groups the user of
// `peer.uid` belongs to (getgrouplist), which is what that peer had unless it
// changed its groups itself. Empty when neither answers.
std::vector<gid_t> PeerGroups(int fd, const ucred& peer);

// The Caller of an accepted connection: `peer` (SO_PEERCRED, read at accept)
// and PeerGroups.
std::shared_ptr<const Caller> MakeSocketCaller(int fd, const ucred& peer);

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_PEER_CREDENTIALS_H
