#ifndef ZEB_SETTINGSD_SETTINGS_SERVICE_H
#define ZEB_SETTINGSD_SETTINGS_SERVICE_H

#include <zeb/zeb.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings_schema.h"
#include "settings_store.h"

namespace zeb::settingsd {

// One settings domain, served from the shared store and schema.
//
// Called on the runtime's connection threads: calls of one connection come one
// after the other, but every client of the domain shares this object, so calls
// of several connections overlap; the store runs their reads in parallel and
// their writes one after the other. A failing store call is logged and
// rethrown, which makes the runtime answer with an error (the exception's text
// is the reason the client is given): the daemon goes on serving.
class DomainSettings final : public brel::iface::zeb::ISettings {
 public:
  DomainSettings(std::string domain, std::shared_ptr<SettingsStore> store,
                 std::shared_ptr<const SettingsSchema> schema);

  std::vector<brel::iface::zeb::SettingItem> getSetting(
      const brel::iface::zeb::SettingKeys& keys) override;
  void setSetting(const std::vector<brel::iface::zeb::SettingItem>& items) override;
  brel::iface::zeb::PossibleValues getPossibleValues(const std::string& key) override;

 private:
  const std::string domain_;
  const std::shared_ptr<SettingsStore> store_;
  const std::shared_ptr<const SettingsSchema> schema_;
};

// The daemon's root service: one DomainSettings per domain name, made on first
// use and handed out again for the same name for as long as the daemon runs.
//
// Owned by a shared pointer (Publish registers shared_from_this()). While
// published, the module's connector and every stub for it share ownership.
class SettingsServer final : public brel::iface::zeb::IZebServer,
                             public std::enable_shared_from_this<SettingsServer> {
 public:
  SettingsServer(std::shared_ptr<SettingsStore> store,
                 std::shared_ptr<const SettingsSchema> schema);

  // Safe to call from several connection threads at once.
  std::shared_ptr<brel::iface::zeb::ISettings> getSettingsServer(const std::string& name) override;

  // Makes this the process's published server. Throws what the runtime throws
  // when it cannot listen (for instance, a runtime directory it cannot create).
  void Publish();
  // Withdraws the registration: no new client reaches this server afterwards.
  // Calls already under way on existing connections may still arrive.
  void Withdraw();

 private:
  const std::shared_ptr<SettingsStore> store_;
  const std::shared_ptr<const SettingsSchema> schema_;
  std::mutex mutex_;  // guards domains_
  std::map<std::string, std::shared_ptr<DomainSettings>> domains_;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_SETTINGS_SERVICE_H
