/*
 * Puts the typed schema between the callers and the store. Writes have their values checked here
 * and go on through a callback, reads have defaults merged into the store's answer, and a scan
 * finds stored values that do not fit. The slot hands out the schema as a shared pointer, so a
 * call keeps the one it took while a reload swaps in another. Rules are looked up by domain, and a
 * domain whose rules check nothing skips the checking.
 */
#include "typed_settings.h"

#include <utility>

#include "writable.h"

namespace zeb::settingsd {

using brel::iface::zeb::SettingItem;
namespace zebx = brel::iface::zebx;

SchemaSlot::SchemaSlot(std::shared_ptr<const SettingsSchema> schema)
    : schema_(schema ? std::move(schema) : std::make_shared<const SettingsSchema>()) {}

std::shared_ptr<const SettingsSchema> SchemaSlot::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return schema_;
}

void SchemaSlot::Replace(std::shared_ptr<const SettingsSchema> schema) {
  // A null schema becomes an empty one, here as in the constructor, so Current never answers null.
  if (!schema) schema = std::make_shared<const SettingsSchema>();
  std::lock_guard<std::mutex> lock(mutex_);
  // Swapped rather than assigned: the old schema ends up in the parameter, which outlives the lock
  // guard, so freeing it does not happen under the mutex.
  schema_.swap(schema);
  // The old schema goes when its last call ends, here or on a connection thread.
}

std::string FirstRefusal(const SettingsSchema::Domain& schema,
                         const std::vector<StoredSetting>& entries, size_t from) {
  if (!schema.checks()) return std::string();
  // Entries before `from` are passed over: with 100 held and `from` at 80, those at 80 to 99 are
  // checked.
  for (size_t i = from; i < entries.size(); ++i) {
    std::string refusal = schema.Refusal(entries[i].key, entries[i].value);
    if (!refusal.empty()) return refusal;
  }
  return std::string();
}

int64_t CheckedWrite(const SettingsSchema& schema, const std::string& domain,
                     const std::vector<SettingItem>& items, const EntryWrite& write) {
  const SettingsSchema::Domain rules = schema.ForDomain(domain);
  if (!rules.checks()) {
    // Writable runs when the store asks for entry i, so its refusal comes from within `write`, not
    // ahead of it.
    return write(items.size(), [&](size_t i) { return Writable(domain, items[i]); });
  }
  std::vector<StoredSetting> entries;
  entries.reserve(items.size());
  for (const SettingItem& item : items) {
    entries.push_back(Writable(domain, item));
    const std::string refusal = rules.Refusal(entries.back().key, entries.back().value);
    if (!refusal.empty()) throw ValueRefused(refusal);
  }
  // The store asks for each entry once, in order (settings_store.h).
  return write(entries.size(), [&entries](size_t i) { return std::move(entries[i]); });
}

int64_t CheckedItemsWrite(const SettingsSchema& schema, const std::string& domain,
                          brel::iface::zebx::Span<brel::iface::zebx::ItemView> items,
                          const ItemsWrite& write) {
  const SettingsSchema::Domain rules = schema.ForDomain(domain);
  for (const brel::iface::zebx::ItemView& item : items) {
    // Comes before the test of rules.checks(), because an empty name is refused in a domain
    // without typed keys too.
    if (const char* refusal = EmptyNameRefusal(domain, item.key)) {
      throw std::invalid_argument(refusal);
    }
    if (!rules.checks()) continue;
    const std::string refusal = rules.Refusal(item.key, item.value);
    if (!refusal.empty()) throw ValueRefused(refusal);
  }
  // The views are passed on uncopied, so the message they point into must stay in place until
  // `write` returns.
  return write(items.size(), [&items](size_t i) {
    return ItemBytes{items[i].key, items[i].value};
  });
}

void AnswerWithDefaults(const SettingsSchema::Domain& schema, const std::vector<std::string>& keys,
                        std::vector<StoredSetting>& stored, const AnswerBudget& budget,
                        const std::function<void(StoredSetting& setting, bool is_default)>& emit) {
  if (keys.empty() || !schema.checks()) {
    for (StoredSetting& setting : stored) emit(setting, false);
    return;
  }
  // The store answered the keys that are set in the order asked (a key asked
  // twice twice), so a key is set exactly when it is the next one answered.
  size_t bytes = budget.fixed;
  // All stored settings are counted before the first emit, since emit may move from them and their
  // sizes would then be lost.
  for (const StoredSetting& setting : stored) {
    bytes += budget.per_element + setting.key.size() + setting.value.size();
  }
  size_t next = 0;
  for (const std::string& key : keys) {
    // With a, b and c asked and a and c stored, a matches stored[0]; b differs from stored[1],
    // which is c, so its default is looked up; then c matches.
    if (next < stored.size() && stored[next].key == key) {
      emit(stored[next++], false);
      continue;
    }
    const KeySchema* entry = schema.Lookup(key);
    // A key that is neither set nor given a default is left out of the answer.
    if (entry == nullptr || !entry->default_value) continue;
    bytes += budget.per_element + key.size() + entry->default_value->size();
    // Settings emitted earlier are already with the caller, who must drop them when this throws.
    if (bytes > budget.limit) throw AnswerTooLarge(budget);
    StoredSetting fallback{key, *entry->default_value, 0};
    emit(fallback, true);
  }
}

zebx::KeyDescription Describe(const SettingsSchema::Domain& schema, const std::string& key) {
  zebx::KeyDescription description;
  description.key = key;
  const KeySchema* entry = schema.Lookup(key);
  if (entry == nullptr) return description;
  description.declared = true;
  if (entry->rule) {
    const ValueRule& rule = *entry->rule;
    description.type = TypeName(rule.type());
    // Both number types share the min and max texts; a rule has bounds of its own type only, so
    // one pair does not overwrite the other.
    if (rule.int_min()) description.min = IntText(*rule.int_min());
    if (rule.int_max()) description.max = IntText(*rule.int_max());
    if (rule.double_min()) description.min = DoubleText(*rule.double_min());
    if (rule.double_max()) description.max = DoubleText(*rule.double_max());
    if (rule.max_bytes()) description.max_bytes = std::to_string(*rule.max_bytes());
    description.choices = rule.choices();
  }
  if (entry->default_value) {
    description.has_default = true;
    description.default_value = *entry->default_value;
  }
  description.summary = entry->summary;
  description.description = entry->description;
  description.sub_keys = entry->possible.sub_keys;
  description.values = entry->possible.values;
  return description;
}

zebx::CheckReport FindMisfits(const Homes& homes, const SettingsSchema& schema,
                              size_t most_bytes) {
  zebx::CheckReport report;
  size_t bytes = 0;
  for (const std::string& domain : homes.ListDomains(AnswerBudget())) {
    const SettingsSchema::Domain rules = schema.ForDomain(domain);
    if (!rules.checks()) continue;
    for (const StoredSetting& setting :
         homes.For(domain).store->Get(domain, {}, AnswerBudget(), nullptr)) {
      ++report.checked;
      std::string reason = rules.Refusal(setting.key, setting.value);
      if (reason.empty()) continue;
      bytes += domain.size() + setting.key.size() + setting.value.size() + reason.size();
      // The sum keeps growing past the limit, so the misfits answered are the first ones without a
      // gap: with a limit of 100 and sizes of 60, 50 and 10, only the first is kept, as the sums
      // are 60, 110 and 120. The scan goes on, so `checked` still counts every setting read.
      if (bytes > most_bytes) {
        report.complete = false;
        continue;
      }
      report.misfits.push_back(zebx::Misfit{domain, setting.key, setting.value, std::move(reason)});
    }
  }
  return report;
}

}  // namespace zeb::settingsd
