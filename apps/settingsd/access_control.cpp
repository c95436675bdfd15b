#include "access_control.h"

#include <unistd.h>

#include <unordered_map>
#include <utility>

#include "daemon_log.h"

namespace zeb::settingsd {

namespace {

// Domains whose decisions one caller keeps, per right. A client that uses more
// domains than this has the older ones worked out again (a few hash lookups
// each); the bound keeps what a connection can make the daemon hold small,
// whatever it asks for.
constexpr size_t kKeptDomainsPerRight = 64;

std::atomic<uint64_t> g_next_serial{1};

const std::shared_ptr<const DomainAccess>& Everything() {
  static const auto all = std::make_shared<const DomainAccess>(DomainAccess::All());
  return all;
}

const std::shared_ptr<const DomainAccess>& Nothing() {
  static const auto none = std::make_shared<const DomainAccess>(DomainAccess::None());
  return none;
}

// The common verdicts share one object; only a verdict that depends on the
// key gets one of its own.
std::shared_ptr<const DomainAccess> Shared(DomainAccess access) {
  if (access.AllowsEveryKey()) return Everything();
  if (!access.AllowsSomeKey()) return Nothing();
  return std::make_shared<const DomainAccess>(std::move(access));
}

}  // namespace

// What one caller was given under one policy; kept with its connection.
struct AccessControl::CallerState {
  std::mutex mutex;
  uint64_t owner = 0;       // the AccessControl's serial
  uint64_t generation = 0;  // of `policy`; 0: not yet decided anything
  std::shared_ptr<const AccessPolicy> policy;
  Principal principal;
  std::unordered_map<std::string, std::shared_ptr<const DomainAccess>> kept[2];
};

AccessControl::AccessControl(std::shared_ptr<const AccessPolicy> policy,
                             const UserDirectory& directory, uid_t daemon_uid)
    : directory_(directory),
      daemon_uid_(daemon_uid),
      serial_(g_next_serial.fetch_add(1)),
      policy_(std::move(policy)) {}

void AccessControl::Replace(std::shared_ptr<const AccessPolicy> policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  policy_.swap(policy);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  // The old policy goes when the last caller that decided with it moves on.
}

std::shared_ptr<const AccessPolicy> AccessControl::Current(uint64_t* generation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  *generation = generation_.load(std::memory_order_acquire);
  return policy_;
}

Principal AccessControl::PrincipalOf(const vorn::Caller& caller,
                                     const AccessPolicy& policy) const {
  Principal p;
  p.uid = caller.uid();
  p.gid = caller.gid();
  p.groups = caller.groups();
  if (policy.NeedsUserNames()) p.user_name = directory_.UserName(caller.uid());
  return p;
}

std::shared_ptr<const DomainAccess> AccessControl::Decide(const vorn::Caller* caller,
                                                          const std::string& domain, Right right) {
  if (caller == nullptr || caller->uid() == 0 || caller->uid() == daemon_uid_) return Everything();
  const uint64_t serial = serial_;
  const auto state = std::static_pointer_cast<CallerState>(caller->Keep([serial] {
    auto made = std::make_shared<CallerState>();
    made->owner = serial;
    return made;
  }));
  if (state->owner != serial_) {
    // Kept by another AccessControl of this process: decide without keeping.
    uint64_t generation = 0;
    const std::shared_ptr<const AccessPolicy> policy = Current(&generation);
    return Shared(policy->Decide(PrincipalOf(*caller, *policy), domain, right));
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->generation != generation_.load(std::memory_order_acquire)) {
    state->policy = Current(&state->generation);
    state->principal = PrincipalOf(*caller, *state->policy);
    for (auto& kept : state->kept) kept.clear();
  }
  auto& kept = state->kept[right == Right::kRead ? 0 : 1];
  if (const auto it = kept.find(domain); it != kept.end()) return it->second;
  std::shared_ptr<const DomainAccess> decided =
      Shared(state->policy->Decide(state->principal, domain, right));
  if (kept.size() >= kKeptDomainsPerRight) kept.clear();
  kept.emplace(domain, decided);
  return decided;
}

std::string AccessControl::Reason(uid_t uid, Right right, const std::string& domain,
                                  const std::string& key) {
  std::string reason = "permission denied: uid " + std::to_string(uid) + " may not " +
                       RightName(right) + " ";
  if (!key.empty()) reason += "key \"" + Printable(key) + "\" of ";
  return reason + "domain \"" + Printable(domain) + "\"";
}

void AccessControl::Refuse(const vorn::Caller& caller, const std::string& domain, Right right,
                           size_t write_count, const std::string& reason) {
  if (right == Right::kWrite) {
    audit_.RefusedWrite(caller.uid(), caller.pid(), domain, write_count, reason);
  }
  throw AccessDenied(reason);
}

void AccessControl::Require(const vorn::Caller* caller, const std::string& domain, Right right,
                            const std::vector<std::string>& keys, size_t write_count) {
  const std::shared_ptr<const DomainAccess> access = Decide(caller, domain, right);
  if (access->AllowsEveryKey()) return;
  if (keys.empty() || !access->AllowsSomeKey()) {
    Refuse(*caller, domain, right, write_count, Reason(caller->uid(), right, domain));
  }
  for (const std::string& key : keys) {
    if (!access->AllowsKey(key)) {
      Refuse(*caller, domain, right, write_count, Reason(caller->uid(), right, domain, key));
    }
  }
}

void AccessControl::RequireWholeDomain(const vorn::Caller* caller, const std::string& domain,
                                       size_t write_count) {
  const std::shared_ptr<const DomainAccess> access = Decide(caller, domain, Right::kWrite);
  if (access->AllowsEveryKey()) return;
  std::string reason = Reason(caller->uid(), Right::kWrite, domain);
  if (access->AllowsSomeKey()) {
    reason = "permission denied: uid " + std::to_string(caller->uid()) +
             " may not write every key of domain \"" + Printable(domain) +
             "\", which replacing it needs";
  }
  Refuse(*caller, domain, Right::kWrite, write_count, reason);
}

std::vector<std::string> AccessControl::Readable(const vorn::Caller* caller,
                                                 std::vector<std::string> domains) {
  if (caller == nullptr || caller->uid() == 0 || caller->uid() == daemon_uid_) return domains;
  // Worked out without keeping: a listing may name more domains than a
  // caller keeps decisions for.
  uint64_t generation = 0;
  const std::shared_ptr<const AccessPolicy> policy = Current(&generation);
  const Principal principal = PrincipalOf(*caller, *policy);
  std::vector<std::string> readable;
  for (std::string& domain : domains) {
    if (policy->Decide(principal, domain, Right::kRead).AllowsSomeKey()) {
      readable.push_back(std::move(domain));
    }
  }
  return readable;
}

}  // namespace zeb::settingsd
