#ifndef ZEB_SETTINGSD_ACCESS_CONTROL_H
#define ZEB_SETTINGSD_ACCESS_CONTROL_H

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zeb/zebx_types.h>

#include "access_audit.h"
#include "access_policy.h"
#include "vorn/caller.h"
#include "watch_selection.h"

namespace zeb::settingsd {

namespace vorn = brel::shelf::vorn;

// A call the policy refused, where it is failed by throwing (a call the
// runtime does not serve, which cannot be failed otherwise). Its text is the
// reason the client is given:
//   permission denied: uid 65534 may not write domain "network"
class AccessDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a check answers: empty when the call may go on, else the reason it is
// refused with. Refusals are values, not exceptions: a refused call must cost
// no more than an allowed one, and unwinding would cost it several times as
// much as the call itself.
using AccessRefusal = std::string;

// The policy in force (--policy), applied to the callers of the daemon's
// calls. Each caller's decisions are worked out once per domain and right and
// kept with its connection (vorn::Caller::Keep) until a reload replaces the
// policy, so a call that finds its decision pays a lock of its own connection
// and a lookup.
//
// A call with no caller (made by the daemon's own code, not served) and the
// calls of root and of the daemon's own uid are never refused.
//
// Thread-safe: calls of many connections check at once; Replace may come from
// any thread (SIGHUP), and calls that already took the old policy finish with
// it.
class AccessControl final {
 public:
  // `policy` must not be empty.
  AccessControl(std::shared_ptr<const AccessPolicy> policy,
                const UserDirectory& directory = SystemUserDirectory(),
                uid_t daemon_uid = ::geteuid());

  void Replace(std::shared_ptr<const AccessPolicy> policy);

  // What `caller` (empty: the daemon itself) may do in `domain` with `right`.
  // Never empty.
  std::shared_ptr<const DomainAccess> Decide(const vorn::Caller* caller, const std::string& domain,
                                             Right right);

  // Refused unless `caller` may use `right` on every one of `keys` (the
  // domain itself, when `keys` is empty). A refused write is audited with the
  // number of keys it named (`write_count`).
  AccessRefusal Require(const vorn::Caller* caller, const std::string& domain, Right right,
                        const std::vector<std::string>& keys, size_t write_count = 0);
  // Refused unless `caller` may write every key of `domain`, which a replace
  // needs (it removes the keys its list does not hold).
  AccessRefusal RequireWholeDomain(const vorn::Caller* caller, const std::string& domain,
                                   size_t write_count);

  // Of `domains`, those in which `caller` may read some key.
  std::vector<std::string> Readable(const vorn::Caller* caller, std::vector<std::string> domains);

  // The reason given for a refusal; `key` empty: the domain as a whole.
  static std::string Reason(uid_t uid, Right right, const std::string& domain,
                            const std::string& key = std::string());

  AccessAudit& audit() { return audit_; }

 private:
  struct CallerState;
  // The state `caller` keeps for this object (a fresh one, kept nowhere, when
  // another AccessControl of the process keeps one there).
  std::shared_ptr<CallerState> StateOf(const vorn::Caller& caller);
  // Brings `state` (its lock held) to the policy in force.
  void RenewLocked(const vorn::Caller& caller, CallerState* state) const;
  std::shared_ptr<const AccessPolicy> Current(uint64_t* generation) const;
  Principal PrincipalOf(const vorn::Caller& caller, const AccessPolicy& policy) const;
  // Audits a refused write; answers `reason`.
  AccessRefusal Refuse(const vorn::Caller& caller, const std::string& domain, Right right,
                       size_t write_count, const std::string& reason);

  const UserDirectory& directory_;
  const uid_t daemon_uid_;
  // Tells this object's state in a caller from another's (tests run several).
  const uint64_t serial_;
  AccessAudit audit_;

  mutable std::mutex mutex_;  // guards policy_
  std::shared_ptr<const AccessPolicy> policy_;
  std::atomic<uint64_t> generation_{1};  // raised under mutex_ by Replace
};

// Which keys of a domain a read shows its caller.
class KeyFilter final {
 public:
  KeyFilter() = default;  // every key
  explicit KeyFilter(std::shared_ptr<const DomainAccess> access);
  bool ShowsEveryKey() const { return !access_ || access_->AllowsEveryKey(); }
  bool Shows(std::string_view key) const { return ShowsEveryKey() || access_->AllowsKey(key); }

 private:
  std::shared_ptr<const DomainAccess> access_;  // empty: every key
};

// The checks the service's calls make on the caller of the call being served
// (vorn::CurrentCaller()). With no policy in force (`control` null) they allow
// everything.

// A read of `keys`, each of which the caller must be allowed to read; or, when
// `keys` is empty, of the whole domain, of which it must be allowed some key:
// the filter says which keys of it to leave out of the answer.
AccessRefusal CheckRead(AccessControl* control, const std::string& domain,
                        const std::vector<std::string>& keys, KeyFilter* visible);
// The same for `count` keys (key_at(i) each) held in any form: the keys are
// copied only where the verdict depends on the key.
template <typename KeyAt>
AccessRefusal CheckReadOf(AccessControl* control, const std::string& domain, size_t count,
                          KeyAt&& key_at, KeyFilter* visible);
// A write of `count` keys (key_at(i) each), all of which the caller must be
// allowed to write.
template <typename KeyAt>
AccessRefusal CheckWrite(AccessControl* control, const std::string& domain, size_t count,
                         KeyAt&& key_at);
// A replace of `domain` with `count` items: every key of the domain must be
// writable, the keys it will remove included.
AccessRefusal CheckReplace(AccessControl* control, const std::string& domain, size_t count);
// The beginning of a load of `domain`: refused when the caller may write no
// key of it, or, for a replace, not every key. (Its commit checks the keys it
// gathered, as a write or replace does.)
AccessRefusal CheckLoad(AccessControl* control, const std::string& domain, bool replace);
// Of `domains`, those of which the caller may read some key.
std::vector<std::string> CheckListing(AccessControl* control, std::vector<std::string> domains);
// Leaves out of `report` the misfits whose key the caller may not read (their
// values are the settings' own).
void FilterMisfits(AccessControl* control, brel::iface::zebx::CheckReport* report);
// A watch with `filter`: the keys it names must be readable, as for a read; a
// watch of a whole domain or a prefix needs some key of the domain. The filter
// says which changes it may be told of.
AccessRefusal CheckWatch(AccessControl* control, const std::string& domain,
                         const brel::iface::zebx::WatchFilter& filter, KeyFilter* visible);
// Leaves out of `batch` the changes `visible` hides; a batch of changes left
// with none says nothing new up to where it reached.
void FilterBatch(const KeyFilter& visible, brel::iface::zebx::WatchBatch* batch);

// What a parked watch's caller may be told of: kept with the watch (and read
// and changed under the change feed's lock), worked out anew when a reload
// replaces the policy.
struct WatchScope {
  std::shared_ptr<const vorn::Caller> caller;
  KeyFilter visible;
  // Set by a reload that took away the right the watch needs: it ends with it.
  AccessRefusal refused;
};
// The scope of a watch of the call being served, which CheckWatch let through
// with `visible`; null without a policy (the watcher is told of everything).
std::shared_ptr<WatchScope> ScopeOfWatch(AccessControl* control, KeyFilter visible);
// After a reload: what the watch of `domain` selecting `selection` may still
// see, decided as CheckWatch decides; `scope->refused` says when it may no
// longer watch at all.
void RecheckWatch(AccessControl* control, const std::string& domain,
                  const WatchSelection& selection, WatchScope* scope);

// Whether a read of `count` named keys (none: the whole domain) under
// `access` must have each key checked: a whole-domain read shows what it may
// and needs some key; named keys must all be readable.
inline bool ReadNeedsEachKey(const DomainAccess& access, size_t count) {
  return !access.AllowsEveryKey() && (count != 0 || !access.AllowsSomeKey());
}

// The keys key_at(0..count) as strings, for the checks that name them.
template <typename KeyAt>
std::vector<std::string> KeysOf(size_t count, KeyAt&& key_at) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) keys.emplace_back(key_at(i));
  return keys;
}

template <typename KeyAt>
AccessRefusal CheckReadOf(AccessControl* control, const std::string& domain, size_t count,
                          KeyAt&& key_at, KeyFilter* visible) {
  *visible = KeyFilter();
  if (control == nullptr) return AccessRefusal();
  const std::shared_ptr<const vorn::Caller> caller = vorn::CurrentCaller();
  std::shared_ptr<const DomainAccess> access = control->Decide(caller.get(), domain, Right::kRead);
  if (ReadNeedsEachKey(*access, count)) {
    AccessRefusal refused =
        control->Require(caller.get(), domain, Right::kRead, KeysOf(count, key_at));
    if (!refused.empty()) return refused;
  }
  *visible = KeyFilter(std::move(access));
  return AccessRefusal();
}

template <typename KeyAt>
AccessRefusal CheckWrite(AccessControl* control, const std::string& domain, size_t count,
                         KeyAt&& key_at) {
  if (control == nullptr) return AccessRefusal();
  const std::shared_ptr<const vorn::Caller> caller = vorn::CurrentCaller();
  const std::shared_ptr<const DomainAccess> access =
      control->Decide(caller.get(), domain, Right::kWrite);
  if (access->AllowsEveryKey()) return AccessRefusal();
  return control->Require(caller.get(), domain, Right::kWrite, KeysOf(count, key_at), count);
}

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_ACCESS_CONTROL_H
