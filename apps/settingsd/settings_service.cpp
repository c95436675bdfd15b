#include "settings_service.h"

#include <exception>
#include <utility>

#include "daemon_log.h"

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
    throw;
  } catch (const std::exception& e) {
    LogLine("domain \"" + Printable(domain) + "\": " + operation + " failed: " + e.what());
  } catch (...) {
    LogLine("domain \"" + Printable(domain) + "\": " + operation + " failed");
  }
  throw;
}

}  // namespace

DomainSettings::DomainSettings(std::string domain, std::shared_ptr<SettingsStore> store,
                               std::shared_ptr<const SettingsSchema> schema)
    : domain_(std::move(domain)), store_(std::move(store)), schema_(std::move(schema)) {}

std::vector<SettingItem> DomainSettings::getSetting(const SettingKeys& keys) {
  try {
    const std::vector<StoredSetting> stored = store_->Get(domain_, keys);
    std::vector<SettingItem> items;
    items.reserve(stored.size());
    for (const StoredSetting& setting : stored) items.emplace_back(setting.key, setting.value);
    return items;
  } catch (...) {
    LogAndRethrow(domain_, "getSetting");
  }
}

void DomainSettings::setSetting(const std::vector<SettingItem>& items) {
  try {
    std::vector<StoredSetting> entries;
    entries.reserve(items.size());
    for (const SettingItem& item : items) entries.push_back({item.getKey(), item.getValue()});
    store_->Set(domain_, entries);
  } catch (...) {
    LogAndRethrow(domain_, "setSetting");
  }
}

PossibleValues DomainSettings::getPossibleValues(const std::string& key) {
  const DeclaredValues* declared = schema_->Find(domain_, key);
  if (declared == nullptr) return PossibleValues();
  std::vector<SettingValues> values;
  values.reserve(declared->values.size());
  for (const auto& list : declared->values) values.emplace_back(list.begin(), list.end());
  return PossibleValues(SettingKeys(declared->sub_keys.begin(), declared->sub_keys.end()),
                        std::move(values));
}

SettingsServer::SettingsServer(std::shared_ptr<SettingsStore> store,
                               std::shared_ptr<const SettingsSchema> schema)
    : store_(std::move(store)), schema_(std::move(schema)) {}

std::shared_ptr<ISettings> SettingsServer::getSettingsServer(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<DomainSettings>& domain = domains_[name];
  if (!domain) domain = std::make_shared<DomainSettings>(name, store_, schema_);
  return domain;
}

void SettingsServer::Publish() { RegisterServer(shared_from_this()); }

void SettingsServer::Withdraw() { UnregisterServer(); }

}  // namespace zeb::settingsd
