#ifndef ZEB_SETTINGSD_TYPED_SETTINGS_H
#define ZEB_SETTINGSD_TYPED_SETTINGS_H

#include <zeb/zeb.h>
#include <zeb/zebx.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings_homes.h"
#include "settings_schema.h"
#include "settings_store.h"

namespace zeb::settingsd {

// What the typed schema adds to the service, in one place so that every path
// of both modules asks the same questions: the check of a write before the
// store sees it, the defaults a read answers, a key's description and the
// stored values a schema change left behind.

// The schema in force. A reload replaces it whole; a call that already took
// the old one finishes with it.
class SchemaSlot final {
 public:
  explicit SchemaSlot(std::shared_ptr<const SettingsSchema> schema);
  std::shared_ptr<const SettingsSchema> Current() const;
  void Replace(std::shared_ptr<const SettingsSchema> schema);

 private:
  mutable std::mutex mutex_;  // guards schema_
  std::shared_ptr<const SettingsSchema> schema_;
};

// A write refused because a value does not fit its key's type; the message
// is the refusal ("display.theme: \"purple\" is not one of light, dark").
class ValueRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store's write of `count` entries, each made by `entry(i)` (Set or
// Replace).
using EntryWrite = std::function<int64_t(size_t count, const std::function<StoredSetting(size_t)>& entry)>;

// Writes `items` to `domain` through `write` once every value of a typed key
// fits its type; the first that does not throws ValueRefused, and nothing is
// written. An empty key or domain is refused as Writable refuses it. In a domain with no typed key the items go to the store as they
// are, one at a time (a list that filled a whole message is not copied);
// otherwise each is copied once to be checked, and the store takes the copies.
int64_t CheckedWrite(const SettingsSchema& schema, const std::string& domain,
                     const std::vector<brel::iface::zeb::SettingItem>& items,
                     const EntryWrite& write);

// CheckedWrite of items as views of a received message: every item is
// checked (an empty key, a value that does not fit its type) before the
// store is asked, and the store binds the views as they are.
using ItemsWrite = std::function<int64_t(size_t count, const SettingsStore::ItemAt& item)>;
int64_t CheckedItemsWrite(const SettingsSchema& schema, const std::string& domain,
                          brel::iface::zebx::Span<brel::iface::zebx::ItemView> items,
                          const ItemsWrite& write);

// The first refusal among `entries` (typed_settings' check of values already
// copied, as a load in parts holds them); empty when all fit.
std::string FirstRefusal(const SettingsSchema::Domain& schema,
                         const std::vector<StoredSetting>& entries, size_t from = 0);

// A read of `keys` with defaults: `stored`, the store's answer for them (the
// keys that are set, in the order asked), with the default of every other key
// that has one put in its place. Calls emit(setting, is_default) once per
// answered key, in the order asked; a stored setting is handed over to be
// moved from. With no keys the read was of every stored setting: no default
// is added. Throws StoreError, as the store does, when the defaults grow the
// answer past `budget`.
void AnswerWithDefaults(const SettingsSchema::Domain& schema, const std::vector<std::string>& keys,
                        std::vector<StoredSetting>& stored, const AnswerBudget& budget,
                        const std::function<void(StoredSetting& setting, bool is_default)>& emit);

// What the schema says of `key`.
brel::iface::zebx::KeyDescription Describe(const SettingsSchema::Domain& schema,
                                           const std::string& key);

// The stored settings that do not fit `schema`, domain by domain: those of
// domains with a typed key are read and checked. At most `most_bytes` of
// misfits (their domain, key, value and reason) are answered, the first ones;
// the report says whether that was all.
brel::iface::zebx::CheckReport FindMisfits(const Homes& homes, const SettingsSchema& schema,
                                           size_t most_bytes);

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_TYPED_SETTINGS_H
