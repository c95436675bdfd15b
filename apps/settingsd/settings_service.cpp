/*
 * Serves stored settings to clients through two interfaces, a plain one that fails by exception
 * and an extended one that answers with results, both over the same homes, schema slot and access
 * control. A typical call asks the policy first, which gives a refusal or a filter of visible
 * keys, then takes the schema in force, and only then runs the store operation, with type checks
 * on the way in or defaults on the way out. SettingsServer builds the shared parts and makes
 * domain objects on demand, handing them shared pointers. Publish and Withdraw bracket the time it
 * is reachable, while ReplaceSchema and ReplacePolicy swap shared state under domain objects
 * already handed out.
 */
#include "settings_service.h"

#include <vorn/deferred_reply.h>
#include <vorn/server_info.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "daemon_log.h"
#include "extended_answer.h"
#include "writable.h"

namespace zeb::settingsd {

using brel::iface::zeb::ISettings;
using brel::iface::zeb::PossibleValues;
using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingKeys;
using brel::iface::zeb::SettingValues;

namespace {

// Logs a failed call and lets the exception go on to the runtime, which
// answers the client with an error.
[[noreturn]] void LogAndRethrow(const std::string& domain, const char* operation) {
  try {
    // Call this only from inside a catch block: the bare throw picks up the exception being
    // handled there, and with none in flight it would end the process through std::terminate.
    throw;
  } catch (const std::exception& e) {
    LogError("domain \"" + Printable(domain) + "\": " + operation +
             " failed: " + Printable(e.what()));
  } catch (...) {
    LogError("domain \"" + Printable(domain) + "\": " + operation + " failed");
  }
  NoteCallFailureLogged();
  // The handlers above have ended, so the caller's exception is current again and leaves with its
  // original type and text.
  throw;
}

// Fails the zeb call being served when `refused` says so (true then): through
// the runtime's parked-call handle, as the extended module's refusals are, so
// that a refusal costs neither an exception nor a failure report; a call the
// runtime does not serve (no handle) is failed by throwing AccessDenied.
// Refusals are not logged here: a refused write is audited where it was
// refused, and a client must not be able to fill the log with refused reads.
bool Refused(const AccessRefusal& refused) {
  // An empty refusal means the call is allowed, so callers can test the result directly and go on.
  if (refused.empty()) return false;
  const std::shared_ptr<brel::shelf::vorn::DeferredReply> parked =
      brel::shelf::vorn::ParkCurrentCall();
  // Callers run this check before their try block, so the exception thrown here passes
  // LogAndRethrow by and stays out of the log.
  if (!parked) throw AccessDenied(refused);
  parked->Fail(refused);
  return true;
}

// The key of items[i], for the checks of a write.
auto KeyOf(const std::vector<SettingItem>& items) {
  // The lambda refers to the caller's vector and does not copy it, so it must not outlive that
  // vector; an index must be below items.size().
  return [&items](size_t i) { return items[i].getKey(); };
}

// The largest answer a client can take in one message: the runtime's frame
// limit in force. A larger answer would cost the client its connection, so the
// call fails instead. Read once: the runtime read it when the daemon
// registered, and refused to serve had it been malformed.
size_t ReplyLimitBytes() {
  // Initialisation of a local static is thread-safe, so connection threads that arrive together
  // still read the limit once. Should the read throw, the next call tries again.
  static const size_t limit = brel::shelf::vorn::FrameLimitInForce();
  return limit;
}

// The store's budget for an answer of the given byte form.
AnswerBudget BudgetFor(const brel::iface::zebx::AnswerSize& size) {
  return AnswerBudget{ReplyLimitBytes(), size.fixed, size.per_element};
}

}  // namespace

// Wraps the bare store and the fixed schema in the same holders the full constructor takes, so the
// methods need one code path. No access control is passed, which leaves access_ null and the
// domain without a policy.
DomainSettings::DomainSettings(std::string domain, std::shared_ptr<SettingsStore> store,
                               std::shared_ptr<const SettingsSchema> schema)
    : DomainSettings(std::move(domain), std::make_shared<LocalHome>(std::move(store)),
                     std::make_shared<const SchemaSlot>(std::move(schema))) {}

DomainSettings::DomainSettings(std::string domain, std::shared_ptr<SettingsHome> store,
                               std::shared_ptr<const SchemaSlot> schema,
                               std::shared_ptr<AccessControl> access)
    : domain_(std::move(domain)),
      store_(std::move(store)),
      schema_(std::move(schema)),
      access_(std::move(access)) {}

// After a refusal the empty vector is only a placeholder, because Refused has already failed the
// parked call. Otherwise stored rows are fetched, completed with schema defaults, and filtered by
// what the caller may see.
std::vector<SettingItem> DomainSettings::getSetting(const SettingKeys& keys) {
  KeyFilter visible;
  if (Refused(CheckRead(access_.get(), domain_, keys, &visible))) return {};
  try {
    // Holding the pointer keeps this schema alive for the whole read and makes the read use one
    // schema throughout, even if ReplaceSchema swaps the slot meanwhile.
    const std::shared_ptr<const SettingsSchema> schema = schema_->Current();
    const AnswerBudget budget = BudgetFor(brel::iface::zebx::GetSettingAnswerSize());
    // The null last argument declines the revision of the read, which this interface has no place
    // for; readTyped passes a variable there.
    std::vector<StoredSetting> stored = store_->Get(domain_, keys, budget, nullptr);
    std::vector<SettingItem> items;
    items.reserve(stored.size());
    // The callback moves key and value out of each setting, so the stored rows must not be used
    // afterwards. The visibility test comes before the move and covers defaults as well as stored
    // rows, since both arrive through this callback.
    AnswerWithDefaults(schema->ForDomain(domain_), keys, stored, budget,
                       [&items, &visible](StoredSetting& setting, bool) {
                         if (!visible.Shows(setting.key)) return;
                         items.emplace_back(std::move(setting.key), std::move(setting.value));
                       });
    return items;
  } catch (...) {
    // LogAndRethrow never returns, which is why no value has to be returned after it.
    LogAndRethrow(domain_, "getSetting");
  }
}

void DomainSettings::setSetting(const std::vector<SettingItem>& items) {
  if (Refused(CheckWrite(access_.get(), domain_, items.size(), KeyOf(items)))) return;
  try {
    // The temporary pointer from Current() lives until the end of this full statement, so the
    // schema reference stays valid through both the check and the store call. The lambda decides
    // what is done with checked entries: here they are set, in ExtendedDomain::replace they
    // replace.
    CheckedWrite(*schema_->Current(), domain_, items,
                 [this](size_t count, const std::function<StoredSetting(size_t)>& entry) {
                   return store_->Set(domain_, count, entry);
                 });
  } catch (...) {
    LogAndRethrow(domain_, "setSetting");
  }
}

// Asks the policy as a read of this one key would, then answers from the schema alone; the store
// is not touched, so whether the key is set makes no difference.
PossibleValues DomainSettings::getPossibleValues(const std::string& key) {
  KeyFilter visible;
  if (Refused(CheckRead(access_.get(), domain_, {key}, &visible))) return PossibleValues();
  const std::shared_ptr<const SettingsSchema> schema = schema_->Current();
  const KeySchema* entry = schema->Lookup(domain_, key);
  // A key the schema does not declare gets an empty answer, not an error.
  if (entry == nullptr) return PossibleValues();
  const DeclaredValues& declared = entry->possible;
  std::vector<SettingValues> values;
  // Declared rows win over choices: an enum with choices "on" and "off" and no declared rows
  // answers two rows, "on" and "off", while a key that declares the single row "1", "2" answers
  // that one row of two values.
  if (declared.values.empty() && entry->rule && entry->rule->type() == ValueType::kEnum) {
    // An enum that lists no values takes its choices: one a row.
    for (const std::string& choice : entry->rule->choices())
      values.push_back(SettingValues{choice});
  } else {
    values.reserve(declared.values.size());
    for (const auto& list : declared.values) values.emplace_back(list.begin(), list.end());
  }
  return PossibleValues(SettingKeys(declared.sub_keys.begin(), declared.sub_keys.end()),
                        std::move(values));
}

namespace zebx = brel::iface::zebx;
namespace vorn = brel::shelf::vorn;

// Unlike the short constructor of DomainSettings, this takes the schema slot itself, so a later
// reload of the slot still reaches the domain. The access control stays null.
ExtendedDomain::ExtendedDomain(std::string domain, std::shared_ptr<SettingsStore> store,
                               std::shared_ptr<ChangeFeed> feed,
                               std::shared_ptr<LoadBudget> load_budget,
                               std::shared_ptr<const SchemaSlot> schema)
    : ExtendedDomain(std::move(domain), std::make_shared<LocalHome>(std::move(store)),
                     std::move(feed), std::move(load_budget), std::move(schema)) {}

ExtendedDomain::ExtendedDomain(std::string domain, std::shared_ptr<SettingsHome> store,
                               std::shared_ptr<ChangeFeed> feed,
                               std::shared_ptr<LoadBudget> load_budget,
                               std::shared_ptr<const SchemaSlot> schema,
                               std::shared_ptr<AccessControl> access)
    : domain_(std::move(domain)),
      store_(std::move(store)),
      feed_(std::move(feed)),
      load_budget_(std::move(load_budget)),
      schema_(std::move(schema)),
      access_(std::move(access)) {}

// No single key is named to the policy, so a caller with partial rights is let through here and
// has the names it may not read taken out of the list below.
zebx::Result<std::vector<std::string>> ExtendedDomain::listKeys() {
  KeyFilter visible;
  if (AccessRefusal refused = CheckRead(access_.get(), domain_, {}, &visible); !refused.empty()) {
    return vorn::Refuse(refused);
  }
  return AnswerOf<std::vector<std::string>>(domain_, "listKeys", [&] {
    std::vector<std::string> keys = store_->ListKeys(domain_, BudgetFor(zebx::NamesAnswerSize()));
    // Skips the pass over the names when nothing is hidden from this caller.
    if (!visible.ShowsEveryKey()) {
      keys.erase(std::remove_if(keys.begin(), keys.end(),
                                [&](const std::string& key) { return !visible.Shows(key); }),
                 keys.end());
    }
    return keys;
  });
}

zebx::Result<zebx::TypedSnapshot> ExtendedDomain::readTyped(const std::vector<std::string>& keys) {
  KeyFilter visible;
  if (AccessRefusal refused = CheckRead(access_.get(), domain_, keys, &visible); !refused.empty()) {
    return vorn::Refuse(refused);
  }
  return AnswerOf<zebx::TypedSnapshot>(domain_, "read", [&] {
    const std::shared_ptr<const SettingsSchema> schema = schema_->Current();
    const AnswerBudget budget = BudgetFor(zebx::ReadAnswerSize());
    zebx::TypedSnapshot snapshot;
    // Filled in by the same Get that fetches the rows, so the mark belongs to exactly these rows.
    // A separate store_->revision() call could already count a write made after the read.
    int64_t at = 0;
    std::vector<StoredSetting> stored = store_->Get(domain_, keys, budget, &at);
    snapshot.mark = zebx::RevisionMark{store_->history_id(), at};
    snapshot.entries.reserve(stored.size());
    AnswerWithDefaults(schema->ForDomain(domain_), keys, stored, budget,
                       [&snapshot, &visible](StoredSetting& s, bool is_default) {
                         if (!visible.Shows(s.key)) return;
                         zebx::TypedEntry entry;
                         entry.key = std::move(s.key);
                         entry.value = std::move(s.value);
                         entry.revision = s.revision;
                         // Lets a client tell a value somebody stored from one the schema
                         // supplies, even when the two are equal.
                         entry.source = is_default ? zebx::Source::kDefault : zebx::Source::kStored;
                         snapshot.entries.push_back(std::move(entry));
                       });
    return snapshot;
  });
}

zebx::Result<zebx::Snapshot> ExtendedDomain::read(const std::vector<std::string>& keys) {
  zebx::Result<zebx::TypedSnapshot> typed = readTyped(keys);
  // Passes the outcome on as it is. readTyped has already dealt with the failure, so wrapping this
  // in AnswerOf as well would handle it twice.
  if (!typed) return vorn::Failed{typed.outcome()};
  zebx::Snapshot snapshot;
  snapshot.mark = typed->mark;
  snapshot.entries.reserve(typed->entries.size());
  // Each typed entry is moved into the plainer entry type, which has no room for the source, so
  // that field is dropped here.
  for (zebx::TypedEntry& entry : typed->entries) snapshot.entries.push_back(std::move(entry));
  return snapshot;
}

// The policy sees the keys before the schema sees the values, so a refused caller learns nothing
// about which values would have fitted.
zebx::Result<zebx::Revision> ExtendedDomain::write(const std::vector<SettingItem>& items) {
  if (AccessRefusal refused = CheckWrite(access_.get(), domain_, items.size(), KeyOf(items));
      !refused.empty()) {
    return vorn::Refuse(refused);
  }
  return AnswerOf<zebx::Revision>(domain_, "write", [&] {
    return CheckedWrite(*schema_->Current(), domain_, items,
                        [this](size_t count, const std::function<StoredSetting(size_t)>& entry) {
                          return store_->Set(domain_, count, entry);
                        });
  });
}

// Removal carries no values, so no schema check is made. A removed key that has a default reads as
// that default afterwards.
zebx::Result<zebx::RemoveResult> ExtendedDomain::remove(const std::vector<std::string>& keys) {
  if (AccessRefusal refused =
          CheckWrite(access_.get(), domain_, keys.size(),
                     [&keys](size_t i) -> const std::string& { return keys[i]; });
      !refused.empty()) {
    return vorn::Refuse(refused);
  }
  return AnswerOf<zebx::RemoveResult>(domain_, "remove", [&] {
    RemoveOutcome outcome = store_->Remove(domain_, keys);
    return zebx::RemoveResult{outcome.revision, std::move(outcome.removed)};
  });
}

zebx::Result<std::shared_ptr<zebx::ILoad>> ExtendedDomain::load(bool replace) {
  // Refused at once when its caller could not commit it whatever it adds.
  if (AccessRefusal refused = CheckLoad(access_.get(), domain_, replace); !refused.empty()) {
    return vorn::Refuse(refused);
  }
  // The load gets shared pointers and not this domain object, so it does not depend on the object
  // staying alive. Domains opened through one ExtendedServer pass the same load budget, so their
  // loads draw on it together.
  return std::shared_ptr<zebx::ILoad>(
      std::make_shared<StagedLoad>(domain_, replace, store_, load_budget_, schema_, access_));
}

// The policy is given only the number of items and not their keys, unlike in write, because
// replacing is decided for the domain as a whole and not key by key.
zebx::Result<zebx::Revision> ExtendedDomain::replace(const std::vector<SettingItem>& items) {
  if (AccessRefusal refused = CheckReplace(access_.get(), domain_, items.size());
      !refused.empty()) {
    return vorn::Refuse(refused);
  }
  return AnswerOf<zebx::Revision>(domain_, "replace", [&] {
    return CheckedWrite(*schema_->Current(), domain_, items,
                        [this](size_t count, const std::function<StoredSetting(size_t)>& entry) {
                          return store_->Replace(domain_, count, entry);
                        });
  });
}

// Works on views of the caller's data, which must stay valid until the call returns. Capturing the
// span by value copies the view and not the items.
zebx::Result<zebx::Revision> ExtendedDomain::writeItems(zebx::Span<zebx::ItemView> items) {
  if (AccessRefusal refused = CheckWrite(access_.get(), domain_, items.size(),
                                         [items](size_t i) { return items[i].key; });
      !refused.empty()) {
    return vorn::Refuse(refused);
  }
  return AnswerOf<zebx::Revision>(domain_, "write", [&] {
    return CheckedItemsWrite(*schema_->Current(), domain_, items,
                             [this](size_t count, const SettingsStore::ItemAt& item) {
                               return store_->SetItems(domain_, count, item);
                             });
  });
}

// Differs from writeItems in two places that belong together: the check for the whole domain, and
// the store call that replaces.
zebx::Result<zebx::Revision> ExtendedDomain::replaceItems(zebx::Span<zebx::ItemView> items) {
  if (AccessRefusal refused = CheckReplace(access_.get(), domain_, items.size());
      !refused.empty()) {
    return vorn::Refuse(refused);
  }
  return AnswerOf<zebx::Revision>(domain_, "replace", [&] {
    return CheckedItemsWrite(*schema_->Current(), domain_, items,
                             [this](size_t count, const SettingsStore::ItemAt& item) {
                               return store_->ReplaceItems(domain_, count, item);
                             });
  });
}

// Has two paths. With no keys named it scans the domain from request.from and may be one part of a
// longer read; with keys named it looks each of them up and must fit them into one answer.
zebx::Result<void> ExtendedDomain::serveRead(const zebx::ReadRequest& request,
                                             zebx::EntryWriter& answer) {
  // A read in parts is decided as a read of the whole domain: each part
  // leaves out the keys its caller may not read.
  KeyFilter visible;
  if (AccessRefusal refused =
          CheckReadOf(access_.get(), domain_, request.keys.size(),
                      [&request](size_t i) { return request.keys[i]; }, &visible);
      !refused.empty()) {
    return vorn::Refuse(refused);
  }
  return AnswerOf<void>(domain_, "read", [&]() -> zebx::Result<void> {
    SettingsStore& store = store_->feed_source();
    const zebx::HistoryId history = store.history_id();
    // A history of 0 means the client continues no earlier read, so nothing is compared. Otherwise
    // a request that carries history 7 to a store whose history is 9 fails before a row is
    // written, because revision numbers of different histories cannot be compared.
    if (request.at.history != 0 && request.at.history != history) {
      throw StoreError("revision " + std::to_string(request.at.revision) +
                       " is of another history of the settings; read the domain again from the "
                       "start");
    }
    // A read of keys only still adds an entry with its revision for each key, but with an empty
    // value.
    const bool values = !request.keys_only;
    // The scan adds the rows ReadFrom hands over and does not consult the schema, so no defaults
    // are filled in on this path.
    if (request.keys.empty()) {
      const int64_t at = store.ReadFrom(
          domain_, request.from, request.at.revision,
          [&](std::string_view key, std::string_view value, int64_t revision) {
            // Answers true as if the row had been added, so a hidden key does not look like a full
            // answer and the scan goes on past it.
            if (!visible.Shows(key)) return true;
            return answer.Add(key, values ? value : std::string_view(), revision);
          });
      // The mark pairs the revision the scan reports with the history checked above. A client that
      // sends it back in request.at with the next part passes that check as long as the history is
      // unchanged.
      answer.SetMark(zebx::RevisionMark{history, at});
      return zebx::Result<void>();
    }
    // Must stay in scope as long as the rules and the default values are used below, because they
    // are taken from this schema.
    const std::shared_ptr<const SettingsSchema> schema = schema_->Current();
    const SettingsSchema::Domain rules = schema->ForDomain(domain_);
    const int64_t at = store.ReadKeys(
        domain_, request.keys.size(), [&](size_t i) { return request.keys[i]; },
        [&](size_t i, const std::string_view* value, int64_t revision) {
          const std::string_view key = request.keys[i];
          bool added = true;
          // A null value means the key is not set. The default is then tried, and only in a domain
          // the schema checks.
          if (value != nullptr) {
            added = answer.Add(key, values ? *value : std::string_view(), revision);
          } else if (rules.checks()) {
            const KeySchema* entry = rules.Lookup(key);
            // A key with neither a stored value nor a default is simply left out of the answer.
            if (entry == nullptr || !entry->default_value) return;
            // A default was never written, so it goes out with revision 0 and is marked as a
            // default.
            added = answer.Add(key, values ? std::string_view(*entry->default_value)
                                           : std::string_view(),
                               0, zebx::Source::kDefault);
          }
          // A full answer has to fail the call here. Leaving the key out would tell the client
          // that it is unset, and this path has no next part to carry it.
          if (!added) {
            throw AnswerTooLarge(AnswerBudget{ReplyLimitBytes(), 0, 0});
          }
        });
    answer.SetMark(zebx::RevisionMark{history, at});
    return zebx::Result<void>();
  });
}

zebx::Result<zebx::RevisionMark> ExtendedDomain::revision() {
  // The number travels with its history because it means nothing without it; serveRead refuses a
  // mark from another history.
  return zebx::RevisionMark{store_->history_id(), store_->revision()};
}

zebx::Result<std::vector<zebx::KeyDescription>> ExtendedDomain::describe(
    const std::vector<std::string>& keys) {
  // Tested before the policy is asked, so an oversized request costs no check of its keys. Exactly
  // kMaxKeysPerCall keys are still accepted; one more is refused.
  if (keys.size() > kMaxKeysPerCall) {
    return vorn::Refuse("asked to describe " + std::to_string(keys.size()) +
                        " keys in one call; at most " + std::to_string(kMaxKeysPerCall) +
                        " are described at a time");
  }
  // What the schema says of a key is read as its possible values are.
  KeyFilter visible;
  if (AccessRefusal refused = CheckRead(access_.get(), domain_, keys, &visible); !refused.empty()) {
    return vorn::Refuse(refused);
  }
  const std::shared_ptr<const SettingsSchema> schema = schema_->Current();
  const SettingsSchema::Domain rules = schema->ForDomain(domain_);
  std::vector<zebx::KeyDescription> described;
  described.reserve(keys.size());
  // Gives one description per requested key in request order, repeated keys included, so a client
  // can match answers by position.
  for (const std::string& key : keys) described.push_back(Describe(rules, key));
  return described;
}

// Answers on the calling thread with what the feed returns now. startWatch instead hands the
// answer object to the feed, to be completed there.
zebx::Result<zebx::WatchBatch> ExtendedDomain::watch(const zebx::WatchRequest& request) {
  const std::string refused = CheckWatchFilter(request.filter);
  if (!refused.empty()) return vorn::Refuse(refused);
  KeyFilter visible;
  if (AccessRefusal denied = CheckWatch(access_.get(), domain_, request.filter, &visible);
      !denied.empty()) {
    return vorn::Refuse(denied);
  }
  zebx::WatchBatch batch = feed_->AnswerNow(domain_, request);
  // AnswerNow is told nothing of the caller's rights, so hidden keys have to be taken out here,
  // before the batch leaves.
  FilterBatch(visible, &batch);
  return batch;
}

void ExtendedDomain::startWatch(const zebx::WatchRequest& request, zebx::WatchAnswer answer) {
  std::string refused = CheckWatchFilter(request.filter);
  KeyFilter visible;
  // The policy is asked only when the filter itself is acceptable, so the first reason found is
  // the one the client gets.
  if (refused.empty()) refused = CheckWatch(access_.get(), domain_, request.filter, &visible);
  if (!refused.empty()) {
    // On refusal the answer is completed here and the feed never sees it; otherwise ownership
    // moves to the feed. Each request therefore takes exactly one of the two ways.
    answer.Answer(vorn::Refuse(refused));
    return;
  }
  // The scope goes along with the parked watch, because the policy may change while it waits;
  // ReplacePolicy rechecks such scopes.
  feed_->Watch(domain_, request, std::move(answer), ScopeOfWatch(access_.get(), visible));
}

ExtendedServer::ExtendedServer(std::shared_ptr<Homes> homes,
                               std::shared_ptr<const SchemaSlot> schema,
                               std::shared_ptr<AccessControl> access)
    : homes_(std::move(homes)), schema_(std::move(schema)), access_(std::move(access)) {}

zebx::Result<std::vector<std::string>> ExtendedServer::listDomains() {
  // The empty domain name stands for a call that concerns no single domain. The list is cut down
  // to what the policy lets the caller see after the homes have given it.
  return AnswerOf<std::vector<std::string>>(std::string(), "listDomains", [&] {
    return CheckListing(access_.get(), homes_->ListDomains(BudgetFor(zebx::NamesAnswerSize())));
  });
}

// Opening a name asks no policy question; the domain object makes its own checks when it is read,
// written or watched.
zebx::Result<std::shared_ptr<zebx::IDomain>> ExtendedServer::openDomain(const std::string& name) {
  return std::shared_ptr<zebx::IDomain>(domains_.Get(name, [&] {
    const Homes::Home& home = homes_->For(name);
    return std::make_unique<ExtendedDomain>(name, home.store, home.feed, load_budget_, schema_,
                                            access_);
  }));
}

zebx::Result<zebx::RevisionMark> ExtendedServer::revision() {
  const SettingsHome& local = *homes_->local().store;
  return zebx::RevisionMark{local.history_id(), local.revision()};
}

zebx::Result<zebx::ServerStatus> ExtendedServer::status() { return homes_->Status(); }

// The result holds its own string, so it does not depend on the schema object, which a reload may
// release.
zebx::Result<std::string> ExtendedServer::schema() { return schema_->Current()->text(); }

zebx::Result<std::shared_ptr<zebx::IWatchSet>> ExtendedServer::watchSet() {
  // Each call makes a new set for its caller, but the sets of this server share one hold timer.
  return std::shared_ptr<zebx::IWatchSet>(
      std::make_shared<WatchSet>(homes_, access_, hold_timer_, ReplyLimitBytes()));
}

zebx::Result<zebx::CheckReport> ExtendedServer::check() {
  // Half the frame limit for the misfits' bytes leaves room for the lengths
  // and counts around them.
  return AnswerOf<zebx::CheckReport>(std::string(), "check", [&] {
    zebx::CheckReport report = FindMisfits(*homes_, *schema_->Current(), ReplyLimitBytes() / 2);
    // The search covers the homes without regard to the caller, so the report must be filtered
    // before it is returned.
    FilterMisfits(access_.get(), &report);
    return report;
  });
}

namespace {

// A removal brings a key back to its default: its change carries the default
// (zebx_types.h, Change) in the schema in force when the change reaches the
// feed, which reads answer from then on.
Homes::ChangeFill DefaultsOfRemovals(const std::shared_ptr<const SchemaSlot>& slot) {
  // A weak pointer keeps the feeds' fill function from prolonging the life of the slot.
  std::weak_ptr<const SchemaSlot> weak = slot;
  return [weak](std::vector<StoredChange>& changes) {
    const std::shared_ptr<const SchemaSlot> schema_slot = weak.lock();
    // With the slot gone there are no defaults to look up, so the changes go on just as they came.
    if (!schema_slot) return;
    const std::shared_ptr<const SettingsSchema> schema = schema_slot->Current();
    for (StoredChange& change : changes) {
      // Only removals are touched: if a key with default "5" is removed, its change stays marked
      // as removed but carries "5", while a change that sets "7" keeps "7".
      if (!change.removed) continue;
      const KeySchema* entry = schema->Lookup(change.domain, change.key);
      if (entry != nullptr && entry->default_value) change.value = *entry->default_value;
    }
  };
}

}  // namespace

// Members are initialised in the order the class declares them, so schema_ exists when the homes'
// fill function is made from it, and homes_ and access_ exist before extended_ takes them. The
// parameters have been moved from by then, so extended_ must be given the members.
SettingsServer::SettingsServer(std::shared_ptr<SettingsStore> store,
                               std::shared_ptr<const SettingsSchema> schema,
                               WatchLimits watch_limits, std::shared_ptr<FleetHome> fleet,
                               std::shared_ptr<AccessControl> access)
    : schema_(std::make_shared<SchemaSlot>(std::move(schema))),
      homes_(std::make_shared<Homes>(std::move(store), std::move(fleet), ReplyLimitBytes(),
                                     watch_limits, DefaultsOfRemovals(schema_))),
      access_(std::move(access)),
      extended_(std::make_shared<ExtendedServer>(homes_, schema_, access_)) {}

// The feeds are stopped explicitly because the homes are shared with the extended server and its
// watch sets and may outlive this object. After Withdraw this is a second call, so StopFeeds has
// to tolerate being repeated.
SettingsServer::~SettingsServer() { homes_->StopFeeds(); }

std::shared_ptr<ISettings> SettingsServer::getSettingsServer(const std::string& name) {
  return domains_.Get(name, [&] {
    // The domain object gets the shared parts and no pointer to this server, so a client may go on
    // holding it after the server is gone.
    return std::make_unique<DomainSettings>(name, homes_->For(name).store, schema_, access_);
  });
}

void SettingsServer::Publish() {
  // Set before either registration, so that the first client to connect already meets the wider
  // gate.
  if (access_) vorn::SetPeerGate(vorn::PeerGate::kEveryUid);
  // The server must already be owned by a shared pointer; otherwise shared_from_this() throws
  // std::bad_weak_ptr.
  RegisterServer(shared_from_this());
  const zebx::Result<void> extended = zebx::RegisterServer(extended_);
  // Undoes the first registration before throwing, so a failed Publish does not leave one
  // interface reachable without the other.
  if (!extended) {
    UnregisterServer();
    throw std::runtime_error(extended.error());
  }
}

void SettingsServer::Withdraw() {
  // Registrations go in the reverse order of Publish, and the feeds stop last, so that no new
  // client can find the server and park a watch on a stopped feed.
  zebx::UnregisterServer();
  UnregisterServer();
  homes_->StopFeeds();
}

void SettingsServer::ReplaceSchema(std::shared_ptr<const SettingsSchema> schema) {
  // The domain objects share this slot, so the swap reaches them at once. A call that has already
  // taken the old schema finishes with it, since it holds its own pointer.
  schema_->Replace(std::move(schema));
}

zebx::CheckReport SettingsServer::CheckStored() {
  // Runs the same search as ExtendedServer::check with the same limit, but unfiltered, because the
  // daemon itself asks and there is no caller whose rights would apply.
  return FindMisfits(*homes_, *schema_->Current(), ReplyLimitBytes() / 2);
}

size_t SettingsServer::ReplacePolicy(std::shared_ptr<const AccessPolicy> policy) {
  // Without access control from the start there is nothing to swap, so the given policy is dropped
  // and no watch is ended.
  if (!access_) return 0;
  // Must come before Rescope: RecheckWatch decides through access_, and in the other order parked
  // watches would be judged by the old policy.
  access_->Replace(std::move(policy));
  return homes_->Rescope(
      [this](const std::string& domain, const WatchSelection& selection, WatchScope& scope) {
        RecheckWatch(access_.get(), domain, selection, &scope);
      });
}

}  // namespace zeb::settingsd
