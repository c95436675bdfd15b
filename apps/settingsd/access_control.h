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
#include <vector>

#include "access_audit.h"
#include "access_policy.h"
#include "vorn/caller.h"

namespace zeb::settingsd {

namespace vorn = brel::shelf::vorn;

// A call the policy refused. Its text is the reason the client is given:
//   permission denied: uid 65534 may not write domain "network"
class AccessDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

  // Throws AccessDenied unless `caller` may use `right` on every one of
  // `keys` (the domain itself, when `keys` is empty). A refused write is
  // audited with the number of keys it named (`write_count`).
  void Require(const vorn::Caller* caller, const std::string& domain, Right right,
               const std::vector<std::string>& keys, size_t write_count = 0);
  // Throws AccessDenied unless `caller` may write every key of `domain`, which
  // a replace needs (it removes the keys its list does not hold).
  void RequireWholeDomain(const vorn::Caller* caller, const std::string& domain,
                          size_t write_count);

  // Of `domains`, those in which `caller` may read some key.
  std::vector<std::string> Readable(const vorn::Caller* caller,
                                    std::vector<std::string> domains);

  // The reason given for a refusal; `key` empty: the domain as a whole.
  static std::string Reason(uid_t uid, Right right, const std::string& domain,
                            const std::string& key = std::string());

  AccessAudit& audit() { return audit_; }

 private:
  struct CallerState;
  std::shared_ptr<const AccessPolicy> Current(uint64_t* generation) const;
  Principal PrincipalOf(const vorn::Caller& caller, const AccessPolicy& policy) const;
  // Audits a refused write, then throws AccessDenied(reason).
  [[noreturn]] void Refuse(const vorn::Caller& caller, const std::string& domain, Right right,
                           size_t write_count, const std::string& reason);

  const UserDirectory& directory_;
  const uid_t daemon_uid_;
  // Tells this object's state in a caller from another's (tests run several).
  const uint64_t serial_;
  AccessAudit audit_;

  mutable std::mutex mutex_;                // guards policy_
  std::shared_ptr<const AccessPolicy> policy_;
  std::atomic<uint64_t> generation_{1};    // raised under mutex_ by Replace
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_ACCESS_CONTROL_H
