#include "settings_service.h"

#include <cstdlib>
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
    LogError("domain \"" + Printable(domain) + "\": " + operation + " failed: " + Printable(e.what()));
  } catch (...) {
    LogError("domain \"" + Printable(domain) + "\": " + operation + " failed");
  }
  NoteCallFailureLogged();
  throw;
}

// The largest answer a client can take in one message: the runtime's frame
// limit (VORN_MAX_FRAME_BYTES, 4 MiB unless set). A larger answer would cost
// the client its connection, so the call fails instead.
size_t ReplyLimitBytes() {
  static const size_t limit = [] {
    constexpr size_t kDefault = size_t{4} << 20;
    const char* text = std::getenv("VORN_MAX_FRAME_BYTES");
    if (text == nullptr || *text == '\0') return kDefault;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return (*end == '\0' && value > 0) ? static_cast<size_t>(value) : kDefault;
  }();
  return limit;
}

}  // namespace

SchemaSlot::SchemaSlot(std::shared_ptr<const SettingsSchema> schema)
    : schema_(schema ? std::move(schema) : std::make_shared<const SettingsSchema>()) {}

std::shared_ptr<const SettingsSchema> SchemaSlot::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return schema_;
}

void SchemaSlot::Replace(std::shared_ptr<const SettingsSchema> schema) {
  if (!schema) schema = std::make_shared<const SettingsSchema>();
  std::lock_guard<std::mutex> lock(mutex_);
  schema_.swap(schema);
  // The old schema goes when its last call ends, here or on a connection thread.
}

DomainSettings::DomainSettings(std::string domain, std::shared_ptr<SettingsStore> store,
                               std::shared_ptr<const SettingsSchema> schema)
    : DomainSettings(std::move(domain), std::move(store),
                     std::make_shared<const SchemaSlot>(std::move(schema))) {}

DomainSettings::DomainSettings(std::string domain, std::shared_ptr<SettingsStore> store,
                               std::shared_ptr<const SchemaSlot> schema)
    : domain_(std::move(domain)), store_(std::move(store)), schema_(std::move(schema)) {}

std::vector<SettingItem> DomainSettings::getSetting(const SettingKeys& keys) {
  try {
    const std::vector<StoredSetting> stored = store_->Get(domain_, keys, ReplyLimitBytes());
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
    // One item at a time: a list that filled a whole message is not copied.
    store_->Set(domain_, items.size(), [&items](size_t i) {
      return StoredSetting{items[i].getKey(), items[i].getValue()};
    });
  } catch (...) {
    LogAndRethrow(domain_, "setSetting");
  }
}

PossibleValues DomainSettings::getPossibleValues(const std::string& key) {
  const std::shared_ptr<const SettingsSchema> schema = schema_->Current();
  const DeclaredValues* declared = schema->Find(domain_, key);
  if (declared == nullptr) return PossibleValues();
  std::vector<SettingValues> values;
  values.reserve(declared->values.size());
  for (const auto& list : declared->values) values.emplace_back(list.begin(), list.end());
  return PossibleValues(SettingKeys(declared->sub_keys.begin(), declared->sub_keys.end()),
                        std::move(values));
}

SettingsServer::SettingsServer(std::shared_ptr<SettingsStore> store,
                               std::shared_ptr<const SettingsSchema> schema)
    : store_(std::move(store)), schema_(std::make_shared<SchemaSlot>(std::move(schema))) {}

std::shared_ptr<ISettings> SettingsServer::getSettingsServer(const std::string& name) {
  return domains_.Get(name,
                      [&] { return std::make_unique<DomainSettings>(name, store_, schema_); });
}

void SettingsServer::Publish() { RegisterServer(shared_from_this()); }

void SettingsServer::Withdraw() { UnregisterServer(); }

void SettingsServer::ReplaceSchema(std::shared_ptr<const SettingsSchema> schema) {
  schema_->Replace(std::move(schema));
}

}  // namespace zeb::settingsd
