#ifndef ZEB_SETTINGSD_STAGED_LOAD_H
#define ZEB_SETTINGSD_STAGED_LOAD_H

#include <zeb/zebx.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access_control.h"
#include "settings_home.h"
#include "settings_store.h"
#include "typed_settings.h"

namespace zeb::settingsd {

// The bytes all loads in progress may gather at once (each setting counts
// its key, its value and kEntryBytes): a restore of a big domain or two at a
// time, while a client that opens loads and never commits them can hold no
// more than this of the daemon's memory.
//
// Thread-safety: every member may be called from any thread.
class LoadBudget final {
 public:
  static constexpr size_t kDefaultMostBytes = size_t{256} << 20;
  explicit LoadBudget(size_t most_bytes = kDefaultMostBytes) : most_(most_bytes) {}
  // Takes `bytes` if they fit, and says whether they did.
  bool Take(size_t bytes);
  void Give(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t most() const { return most_; }

 private:
  const size_t most_;
  std::atomic<size_t> held_{0};
};

// One load in progress (zebx::ILoad): the settings its adds gathered, in
// memory, until commit writes them in one commit of the domain's home
// (SettingsHome::Load).
// It lives while its client holds it: a client that goes away, or drops it
// before the commit, has written nothing, and what it gathered goes with it.
//
// Thread-safety: calls may come from any thread; they take turns.
class StagedLoad final : public brel::iface::zebx::ILoad {
 public:
  // What one setting costs besides its bytes, as it waits here.
  static constexpr size_t kEntryBytes = sizeof(StoredSetting);
  // The bytes one load may gather: far beyond any real domain (half a
  // million settings of 60 bytes), and what the commit then writes within
  // its time.
  static constexpr size_t kMostBytes = size_t{64} << 20;

  // Each add is checked against the schema in force (typed_settings.h), and
  // the commit again when the schema changed since. With `access` (a policy
  // in force), the commit writes only what its caller may write then: every
  // key it gathered, or every key of the domain for a replace; else it is
  // refused and writes nothing.
  StagedLoad(std::string domain, bool replace, std::shared_ptr<SettingsHome> store,
             std::shared_ptr<LoadBudget> budget, std::shared_ptr<const SchemaSlot> schema,
             std::shared_ptr<AccessControl> access = nullptr);
  ~StagedLoad() override;
  StagedLoad(const StagedLoad&) = delete;
  StagedLoad& operator=(const StagedLoad&) = delete;

  brel::iface::zebx::Result<void> add(
      const std::vector<brel::iface::zeb::SettingItem>& items) override;
  brel::iface::zebx::Result<brel::iface::zebx::Revision> commit() override;

 private:
  // Lets go of what was gathered; mutex_ held.
  void ReleaseLocked();

  const std::string domain_;
  const bool replace_;
  const std::shared_ptr<SettingsHome> store_;
  const std::shared_ptr<LoadBudget> budget_;
  const std::shared_ptr<const SchemaSlot> schema_;
  const std::shared_ptr<AccessControl> access_;  // empty: no policy
  std::mutex mutex_;
  // guarded by mutex_: the schema the entries were last checked against
  std::shared_ptr<const SettingsSchema> checked_against_;
  std::vector<StoredSetting> entries_;  // guarded by mutex_
  size_t bytes_ = 0;                    // guarded by mutex_: taken from budget_
  bool ended_ = false;                  // guarded by mutex_: committed, or its commit failed
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_STAGED_LOAD_H
