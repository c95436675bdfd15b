/*
 * Decides whether an accepted peer may stay, and tracks how many connections and unanswered hellos
 * the server holds. The constructor fixes the limits once, from the settings and the descriptors
 * still available, so they are read without the lock; the counters change under the mutex. Each
 * successful Admit must be paired with one Leave for the same uid, or its slots stay taken. The
 * hello list is separate from these counts: evicting a waiter there frees no connection slot until
 * its owner closes it.
 */
#include "admission.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>

namespace brel::shelf::vorn::uds {

namespace {

// Includes the descriptor opendir itself holds, so the count runs one high. It is 0 when the
// directory cannot be opened.
uint64_t OpenDescriptors() {
  uint64_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

}  // namespace

uint64_t Admission::RaiseDescriptorLimit() {
  static std::once_flag raised;
  std::call_once(raised, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the caps follow what is in force
    }
  });
  // Read again after the attempt, since setrlimit may have failed. An unreadable limit counts as
  // 1024, and an unlimited one as the largest value.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

Admission::Admission(const TransportSettings& settings, uid_t own_uid, PeerGate gate)
    : own_uid_(own_uid), gate_(gate), allowed_uids_(settings.allowed_uids) {
  limits_.descriptor_limit = RaiseDescriptorLimit();
  const uint64_t in_use = OpenDescriptors();
  // Compared before subtracting, because the unsigned difference would wrap around. With a limit
  // of 1024 and 20 in use, 1024 - 20 - 64 leaves 940; a configured maximum of 1000 is then lowered
  // to 940.
  const uint64_t spare = limits_.descriptor_limit > in_use + kReservedDescriptors
                             ? limits_.descriptor_limit - in_use - kReservedDescriptors
                             : 1;
  limits_.total = settings.max_connections;
  if (spare < limits_.total) {
    limits_.total = static_cast<uint32_t>(std::max<uint64_t>(spare, 1));
    limits_.lowered_by_descriptors = true;
  }
  limits_.per_uid = std::min(settings.max_connections_per_uid, limits_.total);
  limits_.pending_hellos = settings.max_pending_hellos;
}

bool Admission::Allowed(uid_t uid) const {
  return gate_ == PeerGate::kEveryUid || uid == own_uid_ ||
         std::find(allowed_uids_.begin(), allowed_uids_.end(), uid) != allowed_uids_.end();
}

Admission::Decision Admission::Admit(const ucred& peer) {
  Decision d;
  const std::string who =
      "uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")";
  // Checked before taking the lock: the gate reads only const members.
  if (!Allowed(peer.uid)) {
    d.reason = "access denied for uid " + std::to_string(peer.uid);
    d.log = "refused a peer with " + who + ": only uid " + std::to_string(own_uid_) +
            " and VORN_ALLOW_UIDS may connect";
    return d;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (total_ >= limits_.total) {
    d.reason = "the server holds its maximum of " + std::to_string(limits_.total) +
               " connections (VORN_MAX_CONNECTIONS" +
               (limits_.lowered_by_descriptors ? ", lowered by the descriptor limit" : "") + ")";
    d.log = "refused a peer with " + who + ": " + d.reason;
    return d;
  }
  // Creates a zero count for a uid seen for the first time. Both counters rise only after both
  // caps pass, so a refusal leaves them unchanged and needs no Leave.
  uint32_t& mine = per_uid_[peer.uid];
  if (mine >= limits_.per_uid) {
    d.reason = "uid " + std::to_string(peer.uid) + " holds its maximum of " +
               std::to_string(limits_.per_uid) + " connections (VORN_MAX_CONNECTIONS_PER_UID)";
    d.log = "refused a peer with " + who + ": " + d.reason;
    return d;
  }
  ++mine;
  ++total_;
  d.admitted = true;
  return d;
}

void Admission::Leave(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = per_uid_.find(uid);
  if (it == per_uid_.end() || total_ == 0) return;
  --total_;
  // Erasing at zero keeps the map from growing with uids that have come and gone.
  if (--it->second == 0) per_uid_.erase(it);
}

// The set is ordered and ids grow, so its first element is the oldest waiter. With a limit of 2
// and 5 and 6 waiting, entering 7 returns 5 and leaves 6 and 7. As 0 means nobody was dropped, no
// connection may use it as its id.
uint64_t Admission::EnterHello(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t oldest = 0;
  if (pending_hellos_.size() >= limits_.pending_hellos && !pending_hellos_.empty()) {
    oldest = *pending_hellos_.begin();
    pending_hellos_.erase(pending_hellos_.begin());
  }
  pending_hellos_.insert(id);
  return oldest;
}

// Erasing an absent id does nothing, so a connection already evicted by EnterHello can still call
// this when it closes.
void Admission::LeaveHello(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_hellos_.erase(id);
}

uint32_t Admission::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

}  // namespace brel::shelf::vorn::uds
