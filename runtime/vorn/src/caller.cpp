/*
 * Describes who is making a call: ids and groups fixed at construction, plus one object that Keep
 * makes on first demand and then shares. The caller comes from the call being served on this
 * thread, or is built from this process's own ids.
 */
#include "vorn/caller.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "served_call.h"

namespace brel::shelf::vorn {

namespace {

// InGroup's binary search needs this order.
std::vector<gid_t> Sorted(std::vector<gid_t> groups) {
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

std::atomic<PeerGate> g_peer_gate{PeerGate::kOwnAndAllowedUids};

}  // namespace

Caller::Caller(uid_t uid, gid_t gid, pid_t pid, std::vector<gid_t> groups, bool in_process)
    : uid_(uid),
      gid_(gid),
      pid_(pid),
      groups_(Sorted(std::move(groups))),
      in_process_(in_process) {}

Caller::~Caller() = default;

bool Caller::InGroup(gid_t group) const noexcept {
  return group == gid_ || std::binary_search(groups_.begin(), groups_.end(), group);
}

std::shared_ptr<void> Caller::Keep(const std::function<std::shared_ptr<void>()>& make) const {
  // Held while `make` runs, so `make` must not call Keep on the same Caller. A null result or an
  // exception stores nothing, and the next Keep tries again.
  std::lock_guard<std::mutex> lock(kept_mutex_);
  if (!kept_) kept_ = make();
  return kept_;
}

std::shared_ptr<const Caller> CurrentCaller() noexcept {
  ServedCall* call = ServedCallScope::CurrentCall();
  return call != nullptr ? call->caller() : nullptr;
}

std::shared_ptr<const Caller> ThisProcessAsCaller() {
  std::vector<gid_t> groups;
  // A size of 0 only asks for the count; if the second call fails, the list ends up empty.
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    groups.resize(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    groups.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  return std::make_shared<const Caller>(::geteuid(), ::getegid(), ::getpid(), std::move(groups),
                                        true);
}

void SetPeerGate(PeerGate gate) noexcept { g_peer_gate.store(gate, std::memory_order_relaxed); }

PeerGate CurrentPeerGate() noexcept { return g_peer_gate.load(std::memory_order_relaxed); }

}  // namespace brel::shelf::vorn
