#ifndef ZEB_SETTINGSD_SETTINGS_SERVICE_H
#define ZEB_SETTINGSD_SETTINGS_SERVICE_H

#include <zeb/zeb.h>
#include <zeb/zebx.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "access_control.h"
#include "change_feed.h"
#include "live_objects.h"
#include "settings_home.h"
#include "settings_homes.h"
#include "settings_schema.h"
#include "settings_store.h"
#include "staged_load.h"
#include "typed_settings.h"
#include "watch_set.h"

namespace zeb::settingsd {

// One settings domain, served from its home (SettingsHome) and the shared
// schema: writes of a typed key are checked against its type
// (typed_settings.h), and a key that is not set but has a default reads as it.
//
// Called on the runtime's connection threads: calls of one connection come one
// after the other, but every client of the domain shares this object, so calls
// of several connections overlap; the store runs their reads in parallel and
// their writes one after the other. A failing store call is logged and
// rethrown, which makes the runtime answer with an error (the exception's text
// is the reason the client is given): the daemon goes on serving.
class DomainSettings final : public brel::iface::zeb::ISettings {
 public:
  DomainSettings(std::string domain, std::shared_ptr<SettingsHome> store,
                 std::shared_ptr<const SchemaSlot> schema,
                 std::shared_ptr<AccessControl> access = nullptr);
  // A domain of `store` alone, with a schema that stays.
  DomainSettings(std::string domain, std::shared_ptr<SettingsStore> store,
                 std::shared_ptr<const SettingsSchema> schema);

  std::vector<brel::iface::zeb::SettingItem> getSetting(
      const brel::iface::zeb::SettingKeys& keys) override;
  void setSetting(const std::vector<brel::iface::zeb::SettingItem>& items) override;
  brel::iface::zeb::PossibleValues getPossibleValues(const std::string& key) override;

 private:
  const std::string domain_;
  const std::shared_ptr<SettingsHome> store_;
  const std::shared_ptr<const SchemaSlot> schema_;
  const std::shared_ptr<AccessControl> access_;  // empty: no policy
};

// One settings domain as the extended interface serves it: the same home and
// schema, checked and defaulted as DomainSettings is, and watches on that
// home's change feed. Every failure is answered as the call's outcome (the
// home's reason, or the refusal of a value), and logged; a call the policy
// refuses is answered with the refusal, as DomainSettings does.
class ExtendedDomain final : public brel::iface::zebx::IDomain {
 public:
  ExtendedDomain(std::string domain, std::shared_ptr<SettingsHome> store,
                 std::shared_ptr<ChangeFeed> feed, std::shared_ptr<LoadBudget> load_budget,
                 std::shared_ptr<const SchemaSlot> schema,
                 std::shared_ptr<AccessControl> access = nullptr);
  // A domain of `store` alone.
  ExtendedDomain(std::string domain, std::shared_ptr<SettingsStore> store,
                 std::shared_ptr<ChangeFeed> feed, std::shared_ptr<LoadBudget> load_budget,
                 std::shared_ptr<const SchemaSlot> schema);

  brel::iface::zebx::Result<std::vector<std::string>> listKeys() override;
  // read answers readTyped's entries without their sources.
  brel::iface::zebx::Result<brel::iface::zebx::Snapshot> read(
      const std::vector<std::string>& keys) override;
  brel::iface::zebx::Result<brel::iface::zebx::TypedSnapshot> readTyped(
      const std::vector<std::string>& keys) override;
  brel::iface::zebx::Result<brel::iface::zebx::Revision> write(
      const std::vector<brel::iface::zeb::SettingItem>& items) override;
  brel::iface::zebx::Result<brel::iface::zebx::RemoveResult> remove(
      const std::vector<std::string>& keys) override;
  brel::iface::zebx::Result<brel::iface::zebx::Revision> replace(
      const std::vector<brel::iface::zeb::SettingItem>& items) override;
  brel::iface::zebx::Result<brel::iface::zebx::RevisionMark> revision() override;
  brel::iface::zebx::Result<brel::iface::zebx::WatchBatch> watch(
      const brel::iface::zebx::WatchRequest& request) override;
  void startWatch(const brel::iface::zebx::WatchRequest& request,
                  brel::iface::zebx::WatchAnswer answer) override;
  // A StagedLoad, held by the client that asked for it.
  brel::iface::zebx::Result<std::shared_ptr<brel::iface::zebx::ILoad>> load(bool replace) override;
  brel::iface::zebx::Result<std::vector<brel::iface::zebx::KeyDescription>> describe(
      const std::vector<std::string>& keys) override;
  // The bulk forms: the items' views bound by the store inside its
  // transaction, and a read's rows written from the store's own copy of
  // them straight into the answer.
  brel::iface::zebx::Result<brel::iface::zebx::Revision> writeItems(
      brel::iface::zebx::Span<brel::iface::zebx::ItemView> items) override;
  brel::iface::zebx::Result<brel::iface::zebx::Revision> replaceItems(
      brel::iface::zebx::Span<brel::iface::zebx::ItemView> items) override;
  brel::iface::zebx::Result<void> serveRead(const brel::iface::zebx::ReadRequest& request,
                                            brel::iface::zebx::EntryWriter& answer) override;

 private:
  const std::string domain_;
  const std::shared_ptr<SettingsHome> store_;
  const std::shared_ptr<ChangeFeed> feed_;
  const std::shared_ptr<LoadBudget> load_budget_;
  const std::shared_ptr<const SchemaSlot> schema_;
  const std::shared_ptr<AccessControl> access_;  // empty: no policy
};

// The extended interface's root: the homes' domains (those the caller may
// read some key of), the local store's revision, the status of each home,
// the schema and the stored settings it no longer takes (those the caller may
// read). Its domain objects live while
// clients hold them, as the zeb module's do.
class ExtendedServer final : public brel::iface::zebx::IZebxServer {
 public:
  ExtendedServer(std::shared_ptr<Homes> homes, std::shared_ptr<const SchemaSlot> schema,
                 std::shared_ptr<AccessControl> access = nullptr);

  brel::iface::zebx::Result<std::vector<std::string>> listDomains() override;
  brel::iface::zebx::Result<std::shared_ptr<brel::iface::zebx::IDomain>> openDomain(
      const std::string& name) override;
  brel::iface::zebx::Result<brel::iface::zebx::RevisionMark> revision() override;
  brel::iface::zebx::Result<brel::iface::zebx::ServerStatus> status() override;
  brel::iface::zebx::Result<std::string> schema() override;
  brel::iface::zebx::Result<brel::iface::zebx::CheckReport> check() override;
  // A WatchSet, held by the client that asked for it.
  brel::iface::zebx::Result<std::shared_ptr<brel::iface::zebx::IWatchSet>> watchSet() override;

 private:
  const std::shared_ptr<Homes> homes_;
  const std::shared_ptr<const SchemaSlot> schema_;
  const std::shared_ptr<LoadBudget> load_budget_ = std::make_shared<LoadBudget>();
  const std::shared_ptr<AccessControl> access_;  // empty: no policy
  const std::shared_ptr<HoldTimer> hold_timer_ = std::make_shared<HoldTimer>();
  LiveObjects<ExtendedDomain> domains_;
};

// The daemon's root service: one DomainSettings per domain name in use. It is
// made when a client asks for the name and no object of it lives, handed out
// again for the same name while one does, and dropped once no client holds it
// (the runtime's stubs) and no call on it runs; what it served stays in the
// store. So a client that asks for many names costs the daemon only while it
// holds them. Beside it, on the same component, it serves the extended
// interface (ExtendedServer) over the same homes; every commit through either
// reaches the change feed of its home.
//
// Owned by a shared pointer (Publish registers shared_from_this()). While
// published, the module's connector and every stub for it share ownership.
class SettingsServer final : public brel::iface::zeb::IZebServer,
                             public std::enable_shared_from_this<SettingsServer> {
 public:
  // Takes the stores' commits for the feeds: make it before the stores are
  // shared. `fleet` may be null: every domain is then local. With `access`,
  // every call of both modules, to either home, is checked against its policy.
  SettingsServer(std::shared_ptr<SettingsStore> store, std::shared_ptr<const SettingsSchema> schema,
                 WatchLimits watch_limits = WatchLimits(),
                 std::shared_ptr<FleetHome> fleet = nullptr,
                 std::shared_ptr<AccessControl> access = nullptr);
  ~SettingsServer() override;

  // Safe to call from several connection threads at once.
  std::shared_ptr<brel::iface::zeb::ISettings> getSettingsServer(const std::string& name) override;

  // Domains with an object alive now; for tests.
  size_t LiveDomainsForTesting() const { return domains_.SizeForTesting(); }

  // Makes this the process's published server, both modules; with a policy,
  // open to every uid at the runtime's gate (the policy decides each call).
  // Throws what the runtime throws when it cannot listen (for instance, a
  // runtime directory it cannot create).
  void Publish();
  // Withdraws the registrations and answers every parked watch: no new client
  // reaches this server afterwards. Calls already under way on existing
  // connections may still arrive.
  void Withdraw();
  // Every domain, those already handed out included, answers from `schema`
  // from now on (a reload). Nothing stored changes.
  void ReplaceSchema(std::shared_ptr<const SettingsSchema> schema);
  // The stored settings that do not fit the schema in force.
  brel::iface::zebx::CheckReport CheckStored();
  // Every call from now on is decided by `policy` (a reload; only with a
  // policy at start), parked watches of both homes too: each sees only what it
  // may now, and one that may not watch any more is ended with the reason.
  // Answers how many watches it ended.
  size_t ReplacePolicy(std::shared_ptr<const AccessPolicy> policy);

  // The local store's feed.
  const std::shared_ptr<ChangeFeed>& feed() const { return homes_->local().feed; }

 private:
  // Before the homes: their feeds put the schema's defaults in removals
  // from the start.
  const std::shared_ptr<SchemaSlot> schema_;
  const std::shared_ptr<Homes> homes_;
  const std::shared_ptr<AccessControl> access_;  // empty: no policy
  const std::shared_ptr<ExtendedServer> extended_;
  LiveObjects<DomainSettings> domains_;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_SETTINGS_SERVICE_H
