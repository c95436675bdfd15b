/*
 * Decides what a caller may read or write and words the refusals. The Check functions take the
 * caller of the call being served and ask AccessControl, whose Decide finds the state kept for
 * that caller, renews it if the policy has changed, and looks up or works out the verdict. Replace
 * touches no caller's state: it swaps the policy and raises a generation number, and each state
 * notices on its next use. Reads and watches also get a KeyFilter, by which hidden keys are left
 * out of what they are told.
 */
#include "access_control.h"

#include <unistd.h>

#include <algorithm>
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

// Starts at 1, so the owner 0 of a CallerState not yet assigned matches no AccessControl.
std::atomic<uint64_t> g_next_serial{1};

// Built on the first call, which the language makes thread-safe for a function's static; later
// calls share the object and allocate nothing.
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
  // Guards the fields below except owner, which is set before the state is handed out and is read
  // by StateOf without the lock.
  std::mutex mutex;
  uint64_t owner = 0;       // the AccessControl's serial
  uint64_t generation = 0;  // of `policy`; 0: not yet decided anything
  std::shared_ptr<const AccessPolicy> policy;
  Principal principal;
  // Verdicts by domain: [0] for reading, [1] for writing.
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
  // After the swap the parameter holds the old policy. Parameters outlive the function's locals,
  // so this reference is dropped after the lock is released, and a policy that dies with it is not
  // torn down under mutex_.
  policy_.swap(policy);
  // Raised under the same lock as the swap, so that Current sees policy and number change
  // together.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  // The old policy goes when the last caller that decided with it moves on.
}

// Answers the policy and its generation as a pair. Read apart, a Replace in between could file the
// old policy under the new number, and a caller's state would then count as up to date until the
// next reload.
std::shared_ptr<const AccessPolicy> AccessControl::Current(uint64_t* generation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  *generation = generation_.load(std::memory_order_acquire);
  return policy_;
}

Principal AccessControl::PrincipalOf(const vorn::Caller& caller, const AccessPolicy& policy) const {
  Principal p;
  p.uid = caller.uid();
  p.gid = caller.gid();
  p.groups = caller.groups();
  // The directory is asked only when the policy has rules that need a name; otherwise user_name
  // stays empty.
  if (policy.NeedsUserNames()) p.user_name = directory_.UserName(caller.uid());
  return p;
}

std::shared_ptr<AccessControl::CallerState> AccessControl::StateOf(const vorn::Caller& caller) {
  const uint64_t serial = serial_;
  // The cast is unchecked: it holds only while a CallerState is what gets kept with the caller.
  // The lambda captures the serial by value, so it does not depend on this object.
  auto state = std::static_pointer_cast<CallerState>(caller.Keep([serial] {
    auto made = std::make_shared<CallerState>();
    made->owner = serial;
    return made;
  }));
  if (state->owner == serial_) return state;
  // Kept by another AccessControl of this process (tests run several): a
  // state of its own for this one call, kept nowhere.
  auto fresh = std::make_shared<CallerState>();
  // Its generation is still 0, which no policy has, so RenewLocked fills it in before it is used.
  fresh->owner = serial_;
  return fresh;
}

// The caller holds state->mutex, and Current takes mutex_ inside it. Replace takes mutex_ alone;
// code that took a state's lock while holding mutex_ could deadlock with this.
void AccessControl::RenewLocked(const vorn::Caller& caller, CallerState* state) const {
  // The usual way out: one atomic load, without the shared mutex_. A Replace just after it goes
  // unnoticed until the next call, and this one finishes with the policy it has.
  if (state->generation == generation_.load(std::memory_order_acquire)) return;
  state->policy = Current(&state->generation);
  // Made anew after the policy, since the new one may need a user name that the old one did not.
  state->principal = PrincipalOf(caller, *state->policy);
  // The kept verdicts came from the old policy and would otherwise outlive it.
  for (auto& kept : state->kept) kept.clear();
}

std::shared_ptr<const DomainAccess> AccessControl::Decide(const vorn::Caller* caller,
                                                          const std::string& domain, Right right) {
  // Tested first, so that the code below may dereference caller, and calls that are never refused
  // take no lock.
  if (caller == nullptr || caller->uid() == 0 || caller->uid() == daemon_uid_) return Everything();
  const std::shared_ptr<CallerState> state = StateOf(*caller);
  std::lock_guard<std::mutex> lock(state->mutex);
  RenewLocked(*caller, state.get());
  auto& kept = state->kept[right == Right::kRead ? 0 : 1];
  if (const auto it = kept.find(domain); it != kept.end()) return it->second;
  std::shared_ptr<const DomainAccess> decided =
      Shared(state->policy->Decide(state->principal, domain, right));
  // Empties the map rather than choosing one entry to drop: the 65th domain clears the 64 kept and
  // starts again with itself. Verdicts already handed out live on through their shared pointers.
  if (kept.size() >= kKeptDomainsPerRight) kept.clear();
  kept.emplace(domain, decided);
  return decided;
}

// Both names pass through Printable, since they come from the client and end up in log lines. With
// a key the text reads: permission denied: uid 65534 may not write key "dns" of domain "network".
std::string AccessControl::Reason(uid_t uid, Right right, const std::string& domain,
                                  const std::string& key) {
  std::string reason =
      "permission denied: uid " + std::to_string(uid) + " may not " + RightName(right) + " ";
  if (!key.empty()) reason += "key \"" + Printable(key) + "\" of ";
  return reason + "domain \"" + Printable(domain) + "\"";
}

AccessRefusal AccessControl::Refuse(const vorn::Caller& caller, const std::string& domain,
                                    Right right, size_t write_count, const std::string& reason) {
  // Only writes are audited; a refused read just gets its reason back.
  if (right == Right::kWrite) {
    audit_.RefusedWrite(caller.uid(), caller.pid(), domain, write_count, reason);
  }
  return reason;
}

AccessRefusal AccessControl::Require(const vorn::Caller* caller, const std::string& domain,
                                     Right right, const std::vector<std::string>& keys,
                                     size_t write_count) {
  const std::shared_ptr<const DomainAccess> access = Decide(caller, domain, right);
  // A null caller always leaves here, because Decide gives it every key. That is why *caller can
  // be used below without a test.
  if (access->AllowsEveryKey()) return AccessRefusal();
  // With no keys named, the domain itself is asked for, and being allowed some keys is not enough.
  // When no key is allowed at all, the reason names the domain rather than the first key.
  if (keys.empty() || !access->AllowsSomeKey()) {
    return Refuse(*caller, domain, right, write_count, Reason(caller->uid(), right, domain));
  }
  // One key out of reach refuses the whole call, and the reason names the first such key: of a, b
  // and c with b and c denied, it names b.
  for (const std::string& key : keys) {
    if (!access->AllowsKey(key)) {
      return Refuse(*caller, domain, right, write_count, Reason(caller->uid(), right, domain, key));
    }
  }
  return AccessRefusal();
}

AccessRefusal AccessControl::RequireWholeDomain(const vorn::Caller* caller,
                                                const std::string& domain, size_t write_count) {
  const std::shared_ptr<const DomainAccess> access = Decide(caller, domain, Right::kWrite);
  if (access->AllowsEveryKey()) return AccessRefusal();
  std::string reason = Reason(caller->uid(), Right::kWrite, domain);
  // A caller who may write some keys gets another text, as "may not write domain" would be untrue
  // for it.
  if (access->AllowsSomeKey()) {
    reason = "permission denied: uid " + std::to_string(caller->uid()) +
             " may not write every key of domain \"" + Printable(domain) +
             "\", which replacing it needs";
  }
  return Refuse(*caller, domain, Right::kWrite, write_count, reason);
}

std::vector<std::string> AccessControl::Readable(const vorn::Caller* caller,
                                                 std::vector<std::string> domains) {
  // The same exemption as in Decide, repeated because this method asks the policy directly.
  if (caller == nullptr || caller->uid() == 0 || caller->uid() == daemon_uid_) return domains;
  const std::shared_ptr<CallerState> state = StateOf(*caller);
  std::lock_guard<std::mutex> lock(state->mutex);
  RenewLocked(*caller, state.get());
  // Worked out without keeping: a listing may name more domains than a
  // caller keeps decisions for.
  std::vector<std::string> readable;
  for (std::string& domain : domains) {
    // The domain is moved only after the policy has looked at it. One readable key is enough to
    // list it, and the order of the list is kept.
    if (state->policy->Decide(state->principal, domain, Right::kRead).AllowsSomeKey()) {
      readable.push_back(std::move(domain));
    }
  }
  return readable;
}

KeyFilter::KeyFilter(std::shared_ptr<const DomainAccess> access) : access_(std::move(access)) {}

namespace {

// CheckRead for `caller`.
AccessRefusal CheckReadBy(AccessControl& control, const vorn::Caller* caller,
                          const std::string& domain, const std::vector<std::string>& keys,
                          KeyFilter* visible) {
  // The caller is passed in rather than taken from the call being served, because RecheckWatch
  // decides for the caller stored with a watch.
  std::shared_ptr<const DomainAccess> access = control.Decide(caller, domain, Right::kRead);
  if (ReadNeedsEachKey(*access, keys.size())) {
    AccessRefusal refused = control.Require(caller, domain, Right::kRead, keys);
    // Leaves *visible as it was; the filter is set only for a read that may go on.
    if (!refused.empty()) return refused;
  }
  *visible = KeyFilter(std::move(access));
  return AccessRefusal();
}

}  // namespace

AccessRefusal CheckRead(AccessControl* control, const std::string& domain,
                        const std::vector<std::string>& keys, KeyFilter* visible) {
  // The lambda answers a reference, so the keys are copied only if CheckReadOf has to check them
  // one by one.
  return CheckReadOf(control, domain, keys.size(),
                     [&keys](size_t i) -> const std::string& { return keys[i]; }, visible);
}

AccessRefusal CheckReplace(AccessControl* control, const std::string& domain, size_t count) {
  if (control == nullptr) return AccessRefusal();
  // Held in a local so that the caller lives as long as the raw pointer passed on.
  const std::shared_ptr<const vorn::Caller> caller = vorn::CurrentCaller();
  return control->RequireWholeDomain(caller.get(), domain, count);
}

AccessRefusal CheckLoad(AccessControl* control, const std::string& domain, bool replace) {
  if (control == nullptr) return AccessRefusal();
  // The keys are not known when a load begins, so the count is 0, and the audit line of a refusal
  // says "0 keys".
  if (replace) return CheckReplace(control, domain, 0);
  const std::shared_ptr<const vorn::Caller> caller = vorn::CurrentCaller();
  if (control->Decide(caller.get(), domain, Right::kWrite)->AllowsSomeKey()) return AccessRefusal();
  // Decide has just found no writable key, and Require is called to word and audit the refusal.
  // The empty key list stands for the domain.
  return control->Require(caller.get(), domain, Right::kWrite, {}, 0);
}

std::vector<std::string> CheckListing(AccessControl* control, std::vector<std::string> domains) {
  if (control == nullptr) return domains;
  const std::shared_ptr<const vorn::Caller> caller = vorn::CurrentCaller();
  return control->Readable(caller.get(), std::move(domains));
}

void FilterMisfits(AccessControl* control, brel::iface::zebx::CheckReport* report) {
  if (control == nullptr) return;
  const std::shared_ptr<const vorn::Caller> caller = vorn::CurrentCaller();
  std::vector<brel::iface::zebx::Misfit>& misfits = report->misfits;
  // By domain, so one decision serves each run of a domain's misfits.
  std::shared_ptr<const DomainAccess> access;
  std::string decided_for;
  // The predicate's memory lies outside the lambda and is captured by reference, so copies that
  // remove_if may make of it share one decision. Misfits not grouped by domain would still be
  // filtered rightly, at the cost of more calls to Decide.
  misfits.erase(std::remove_if(misfits.begin(), misfits.end(),
                               [&](const brel::iface::zebx::Misfit& misfit) {
                                 // The test for a null access makes the first misfit get a
                                 // decision even if its domain is empty and so equals the initial
                                 // decided_for.
                                 if (!access || decided_for != misfit.domain) {
                                   access =
                                       control->Decide(caller.get(), misfit.domain, Right::kRead);
                                   decided_for = misfit.domain;
                                 }
                                 return !access->AllowsKey(misfit.key);
                               }),
                misfits.end());
}

AccessRefusal CheckWatch(AccessControl* control, const std::string& domain,
                         const brel::iface::zebx::WatchFilter& filter, KeyFilter* visible) {
  using Kind = brel::iface::zebx::WatchFilter::Kind;
  // A prefix is not compared with the policy here: it goes in as a whole-domain read, and the
  // filter then hides the changes out of reach.
  return CheckRead(control, domain,
                   filter.kind == Kind::kKeys ? filter.keys : std::vector<std::string>(), visible);
}

void FilterBatch(const KeyFilter& visible, brel::iface::zebx::WatchBatch* batch) {
  using Batch = brel::iface::zebx::WatchBatch;
  // Only a batch of changes carries keys to hide; other kinds pass unaltered.
  if (visible.ShowsEveryKey() || batch->kind != Batch::Kind::kChanges) return;
  auto& changes = batch->changes;
  changes.erase(std::remove_if(changes.begin(), changes.end(),
                               [&](const auto& change) { return !visible.Shows(change.key); }),
                changes.end());
  // Only the kind changes; the batch's other fields stay as they were. Two changes to a and b,
  // with only c visible, become a batch with nothing new.
  if (changes.empty()) batch->kind = Batch::Kind::kNothingNew;
}

std::shared_ptr<WatchScope> ScopeOfWatch(AccessControl* control, KeyFilter visible) {
  if (control == nullptr) return nullptr;
  auto scope = std::make_shared<WatchScope>();
  // Stored now because a later recheck does not run inside this call, where CurrentCaller() would
  // answer it.
  scope->caller = vorn::CurrentCaller();
  scope->visible = std::move(visible);
  return scope;
}

void RecheckWatch(AccessControl* control, const std::string& domain,
                  const WatchSelection& selection, WatchScope* scope) {
  // Without a policy ScopeOfWatch gives a null scope, so this return comes before any use of it.
  if (control == nullptr) return;
  std::vector<std::string> keys;
  // Only for this kind are the selectors keys. For the others the list stays empty, which asks for
  // some readable key of the domain.
  if (selection.kind() == WatchSelection::Kind::kKeys) {
    for (size_t i = 0; i < selection.selectors(); ++i) keys.emplace_back(selection.selector(i));
  }
  KeyFilter visible;
  // Must run after Replace: the raised generation is what makes Decide drop the caller's old
  // verdicts. An allowed recheck leaves refused empty.
  scope->refused = CheckReadBy(*control, scope->caller.get(), domain, keys, &visible);
  if (scope->refused.empty()) scope->visible = std::move(visible);
}

}  // namespace zeb::settingsd
