/*
 * Builds the Caller of a connection from the ucred passed in and a group list asked of the kernel
 * for that socket. When the kernel does not know the option, the list is looked up by uid in the
 * user database instead. Other lookup failures end in an empty list, not an error.
 */
#include "peer_credentials.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace brel::shelf::vorn::uds {

namespace {

// Room for the groups of nearly every user on the first try; the kernel says
// how much more a longer list needs.
constexpr size_t kUsualGroups = 64;
// NGROUPS_MAX of Linux: no peer has more.
constexpr size_t kMaxGroups = 65536;

std::vector<gid_t> GroupsOfUser(uid_t uid, gid_t gid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit. From 16384 bytes the buffer can double six times, to 1
  // MiB, before the lookup gives up.
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return {};
  int count = static_cast<int>(kUsualGroups);
  std::vector<gid_t> groups(kUsualGroups);
  while (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
    // A failure that asks for no more room than we gave would repeat forever, so it ends the loop.
    if (static_cast<size_t>(count) <= groups.size() || static_cast<size_t>(count) > kMaxGroups) {
      return {};
    }
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

}  // namespace

std::vector<gid_t> PeerGroups(int fd, const ucred& peer) {
  std::vector<gid_t> groups(kUsualGroups);
  for (;;) {
    // Set again on each round, because getsockopt overwrites it.
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    // On ERANGE the kernel puts the needed size in len: 400 bytes means 100 groups, more than 64,
    // so retry with 100.
    if (errno == ERANGE && len / sizeof(gid_t) > groups.size() &&
        len / sizeof(gid_t) <= kMaxGroups) {
      groups.resize(len / sizeof(gid_t));
      continue;
    }
    if (errno == ENOPROTOOPT) return GroupsOfUser(peer.uid, peer.gid);
    return {};
  }
}

std::shared_ptr<const Caller> MakeSocketCaller(int fd, const ucred& peer) {
  return std::make_shared<const Caller>(peer.uid, peer.gid, peer.pid, PeerGroups(fd, peer), false);
}

}  // namespace brel::shelf::vorn::uds
