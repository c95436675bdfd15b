/*
 * Gives each settings store a change feed of its own and routes calls by domain between the local
 * store and an optional fleet. The constructor starts each feed from its store's kept history and
 * then subscribes it to later commits and resets. Listing domains and reporting status combine
 * both homes, while a lookup by domain picks exactly one.
 */
#include "settings_homes.h"

#include <algorithm>
#include <utility>

namespace zeb::settingsd {

namespace zebx = brel::iface::zebx;

namespace {

// A feed over `store`'s kept history, fed by its commits and resets, each
// through `fill` first.
std::shared_ptr<ChangeFeed> FeedOf(SettingsStore& store, size_t reply_limit, WatchLimits limits,
                                   const Homes::ChangeFill& fill) {
  // The history is read before the listeners are set, so a commit landing between the two steps
  // would reach neither; hence the stores must not be shared yet.
  KeptHistory kept = store.LoadHistory();
  if (fill) fill(kept.changes);
  std::shared_ptr<ChangeFeed> feed = ChangeFeed::Start(std::move(kept), reply_limit, limits);
  // The store keeps the listeners, so they hold the feed weakly: a strong pointer would keep the
  // feed alive as long as the store. Once the feed is gone, they return without doing anything.
  std::weak_ptr<ChangeFeed> weak = feed;
  store.SetCommitListener([weak, fill](int64_t floor, std::vector<StoredChange> changes) {
    std::shared_ptr<ChangeFeed> f = weak.lock();
    if (!f) return;
    if (fill) fill(changes);
    f->Append(floor, std::move(changes));
  });
  store.SetResetListener([weak, fill](KeptHistory history) {
    std::shared_ptr<ChangeFeed> f = weak.lock();
    if (!f) return;
    if (fill) fill(history.changes);
    f->Restart(std::move(history));
  });
  return feed;
}

}  // namespace

// `local_path_` is declared before `local_store_`, so the path is read before `local` is moved
// from; swapping the two declarations would dereference a null pointer.
Homes::Homes(std::shared_ptr<SettingsStore> local, std::shared_ptr<FleetHome> fleet,
             size_t reply_limit, WatchLimits limits, ChangeFill fill)
    : local_path_(local->path()), fleet_home_(std::move(fleet)), local_store_(std::move(local)) {
  local_.store = std::make_shared<LocalHome>(local_store_);
  local_.feed = FeedOf(*local_store_, reply_limit, limits, fill);
  if (fleet_home_) {
    fleet_.store = fleet_home_;
    fleet_.feed = FeedOf(fleet_home_->feed_source(), reply_limit, limits, fill);
  }
}

// The stores may outlive this object, so their listeners are cleared first, and only then are the
// feeds stopped.
Homes::~Homes() {
  local_store_->SetCommitListener(nullptr);
  local_store_->SetResetListener(nullptr);
  if (fleet_home_) {
    fleet_home_->feed_source().SetCommitListener(nullptr);
    fleet_home_->feed_source().SetResetListener(nullptr);
  }
  StopFeeds();
}

const Homes::Home& Homes::For(const std::string& domain) const {
  return fleet_home_ && fleet_home_->Holds(domain) ? fleet_ : local_;
}

std::vector<std::string> Homes::ListDomains(const AnswerBudget& budget) const {
  std::vector<std::string> domains = local_.store->ListDomains(budget);
  if (!fleet_home_) return domains;
  // A local domain that a fleet pattern names is not served from here.
  domains.erase(std::remove_if(domains.begin(), domains.end(),
                               [&](const std::string& d) { return fleet_home_->Holds(d); }),
                domains.end());
  const std::vector<std::string> fleet = fleet_.store->ListDomains(budget);
  // std::merge needs both lists in byte order; the erase above keeps the order of what remains.
  std::vector<std::string> merged;
  merged.reserve(domains.size() + fleet.size());
  std::merge(domains.begin(), domains.end(), fleet.begin(), fleet.end(),
             std::back_inserter(merged));
  // Each home was given the whole budget, so two lists that fit alone can exceed it together. With
  // fixed 10, per_element 4 and limit 100, six ten-byte names cost 94 and a seventh, making 108,
  // throws.
  size_t bytes = budget.fixed;
  for (const std::string& d : merged) {
    bytes += budget.per_element + d.size();
    if (bytes > budget.limit) {
      throw StoreError("the list of domains exceeds the " + std::to_string(budget.limit) +
                       "-byte frame limit");
    }
  }
  return merged;
}

zebx::ServerStatus Homes::Status() const {
  zebx::ServerStatus status;
  zebx::HomeStatus local;
  local.name = "local";
  local.mark = zebx::RevisionMark{local_.store->history_id(), local_.store->revision()};
  local.detail = "database " + local_path_;
  status.homes.push_back(std::move(local));
  if (fleet_home_) {
    const FleetStatus fleet = fleet_home_->Status();
    zebx::HomeStatus home;
    home.name = "fleet";
    home.patterns = fleet_home_->patterns().patterns();
    home.mark = zebx::RevisionMark{fleet.history_id, fleet.revision};
    home.stale = fleet.stale;
    // Staleness is counted from the last time the copy was confirmed; 0 when it is current.
    home.stale_since_ms = fleet.stale ? fleet.confirmed_ms : 0;
    home.detail = fleet.detail;
    status.homes.push_back(std::move(home));
  }
  return status;
}

size_t Homes::Rescope(const ChangeFeed::Recheck& recheck) {
  size_t ended = local_.feed->Rescope(recheck);
  if (fleet_.feed) ended += fleet_.feed->Rescope(recheck);
  return ended;
}

void Homes::StopFeeds() {
  local_.feed->Stop();
  if (fleet_.feed) fleet_.feed->Stop();
}

}  // namespace zeb::settingsd
