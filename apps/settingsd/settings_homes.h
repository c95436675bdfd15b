#ifndef ZEB_SETTINGSD_SETTINGS_HOMES_H
#define ZEB_SETTINGSD_SETTINGS_HOMES_H

#include <zeb/zebx.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "change_feed.h"
#include "fleet_home.h"
#include "settings_home.h"
#include "settings_store.h"

namespace zeb::settingsd {

// The daemon's homes, each with the change feed of its own history: the
// local store for every domain but those the fleet's patterns name, which
// live in the fleet's cluster. A watcher of a domain is served by that
// domain's feed alone, so it never sees the other home's revisions.
//
// Thread-safety: every member may be called from any thread.
class Homes final {
 public:
  struct Home {
    std::shared_ptr<SettingsHome> store;
    std::shared_ptr<ChangeFeed> feed;
  };

  // What the service adds to changes before a feed takes them: runs on each
  // commit's changes (inside the store's write turn: it must be quick and
  // must not call the store) and on every history a feed starts from.
  using ChangeFill = std::function<void(std::vector<StoredChange>& changes)>;

  // Takes the stores' commits for the feeds: make it before the stores are
  // shared. `fleet` may be null (no fleet domains).
  // Each feed has a watch budget of `limits` of its own.
  Homes(std::shared_ptr<SettingsStore> local, std::shared_ptr<FleetHome> fleet, size_t reply_limit,
        WatchLimits limits, ChangeFill fill = nullptr);
  ~Homes();
  Homes(const Homes&) = delete;
  Homes& operator=(const Homes&) = delete;

  const Home& For(const std::string& domain) const;
  const Home& local() const { return local_; }
  // Every domain that holds a setting, of both homes, in byte order; past
  // `budget` it throws StoreError.
  std::vector<std::string> ListDomains(const AnswerBudget& budget) const;
  brel::iface::zebx::ServerStatus Status() const;
  // Rescopes the parked watches of both feeds (ChangeFeed::Rescope); answers
  // how many it ended.
  size_t Rescope(const ChangeFeed::Recheck& recheck);
  // Answers every parked watch of both feeds and refuses later ones.
  void StopFeeds();

 private:
  const std::string local_path_;
  Home local_;
  Home fleet_;  // store null without a fleet
  std::shared_ptr<FleetHome> fleet_home_;
  std::shared_ptr<SettingsStore> local_store_;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_SETTINGS_HOMES_H
