#ifndef ZEB_SETTINGSD_SETTINGS_HOME_H
#define ZEB_SETTINGSD_SETTINGS_HOME_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings_store.h"

namespace zeb::settingsd {

// Where a domain's settings live, as the service layer sees it: the daemon's
// own SQLite store (LocalHome), or an etcd cluster shared by a fleet of
// machines (FleetHome), read from a local copy. A commit is acknowledged only
// once its home has it, and each home counts its own revisions (a history of
// its own, with its own id), which its change feed hands to watchers.
//
// Every member may be called from any thread; failures throw (StoreError or
// what the home's peer answered) with a reason fit for the client.
class SettingsHome {
 public:
  virtual ~SettingsHome() = default;

  virtual std::vector<StoredSetting> Get(const std::string& domain,
                                         const std::vector<std::string>& keys,
                                         const AnswerBudget& budget, int64_t* at_revision) = 0;
  virtual std::vector<std::string> ListKeys(const std::string& domain,
                                            const AnswerBudget& budget) = 0;
  // The domains of this home that hold a setting.
  virtual std::vector<std::string> ListDomains(const AnswerBudget& budget) = 0;
  // One commit each, as SettingsStore's members of the same names.
  virtual int64_t Set(const std::string& domain, size_t count,
                      const std::function<StoredSetting(size_t)>& entry) = 0;
  virtual int64_t Replace(const std::string& domain, size_t count,
                          const std::function<StoredSetting(size_t)>& entry) = 0;
  virtual RemoveOutcome Remove(const std::string& domain, const std::vector<std::string>& keys) = 0;
  // Set and Replace from views of a received message (SettingsStore's
  // SetItems and ReplaceItems); the defaults copy each item once.
  virtual int64_t SetItems(const std::string& domain, size_t count,
                           const SettingsStore::ItemAt& item) {
    return Set(domain, count, [&item](size_t i) { return Copied(item(i)); });
  }
  virtual int64_t ReplaceItems(const std::string& domain, size_t count,
                               const SettingsStore::ItemAt& item) {
    return Replace(domain, count, [&item](size_t i) { return Copied(item(i)); });
  }
  // A domain gathered in parts (a load), written as Set (or, with
  // `replace`, as Replace) in one commit.
  virtual int64_t Load(const std::string& domain, bool replace,
                       const std::vector<StoredSetting>& entries) = 0;

  virtual int64_t revision() const = 0;
  virtual uint64_t history_id() const = 0;
  // The store whose commits feed this home's watchers (its kept history and
  // commit listener): the home's own for LocalHome, the copy for FleetHome.
  // It is also the one Get answers from, so reads in place (ReadKeys,
  // ReadFrom) go to it.
  virtual SettingsStore& feed_source() = 0;

 private:
  static StoredSetting Copied(const ItemBytes& item) {
    return StoredSetting{std::string(item.key), std::string(item.value), 0};
  }
};

// The daemon's own store as a home.
class LocalHome final : public SettingsHome {
 public:
  explicit LocalHome(std::shared_ptr<SettingsStore> store) : store_(std::move(store)) {}

  std::vector<StoredSetting> Get(const std::string& domain, const std::vector<std::string>& keys,
                                 const AnswerBudget& budget, int64_t* at_revision) override {
    return store_->Get(domain, keys, budget, at_revision);
  }
  std::vector<std::string> ListKeys(const std::string& domain, const AnswerBudget& budget) override {
    return store_->ListKeys(domain, budget);
  }
  std::vector<std::string> ListDomains(const AnswerBudget& budget) override {
    return store_->ListDomains(budget);
  }
  int64_t Set(const std::string& domain, size_t count,
              const std::function<StoredSetting(size_t)>& entry) override {
    return store_->Set(domain, count, entry);
  }
  int64_t Replace(const std::string& domain, size_t count,
                  const std::function<StoredSetting(size_t)>& entry) override {
    return store_->Replace(domain, count, entry);
  }
  RemoveOutcome Remove(const std::string& domain, const std::vector<std::string>& keys) override {
    return store_->Remove(domain, keys);
  }
  int64_t SetItems(const std::string& domain, size_t count,
                   const SettingsStore::ItemAt& item) override {
    return store_->SetItems(domain, count, item);
  }
  int64_t ReplaceItems(const std::string& domain, size_t count,
                       const SettingsStore::ItemAt& item) override {
    return store_->ReplaceItems(domain, count, item);
  }
  int64_t Load(const std::string& domain, bool replace,
               const std::vector<StoredSetting>& entries) override {
    return store_->Load(domain, replace, entries);
  }
  int64_t revision() const override { return store_->revision(); }
  uint64_t history_id() const override { return store_->history_id(); }
  SettingsStore& feed_source() override { return *store_; }

 private:
  const std::shared_ptr<SettingsStore> store_;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_SETTINGS_HOME_H
