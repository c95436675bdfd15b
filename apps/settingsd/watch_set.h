#ifndef ZEB_SETTINGSD_WATCH_SET_H
#define ZEB_SETTINGSD_WATCH_SET_H

#include <zeb/zebx.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access_control.h"
#include "hold_timer.h"
#include "settings_homes.h"

namespace zeb::settingsd {

// What a watch's filter may name: a filter of more keys than a read may ask
// for is refused (every change is matched against it). Empty when it is
// taken.
std::string CheckWatchFilter(const brel::iface::zebx::WatchFilter& filter);

// One client's watch set (zebx::IWatchSet): its watches, each a standing
// watch of its domain's change feed (ChangeFeed::Arm), and the news they
// gathered for the client's next call.
//
// A watch of the set is parked in its feed, filed as a parked watch is and
// scoped by the policy as one is, and charged to its caller's connection
// against that feed's budget for as long as it is in the set (parked or not:
// a set cannot outgrow the budget by letting its watches be answered); once a
// commit answers it, it waits in the
// set's news until a next takes it, and is parked again, from where that
// answer reached, when the next next comes. So a set holds in the feeds at
// most one parking per watch, and what it holds for a client that stopped
// asking is one answer per watch. A next answers at once when there is news,
// else it is parked until there is (or its hold ends, through the shared
// HoldTimer); no thread waits.
//
// Lives as its client's stub holds it: once released (or its connection
// closed) its watches leave the feeds.
//
// Threads: calls of one connection come one after the other; answers of the
// feeds arrive on any thread.
class WatchSet final : public brel::iface::zebx::IWatchSet {
 public:
  WatchSet(std::shared_ptr<Homes> homes, std::shared_ptr<AccessControl> access,
           std::shared_ptr<HoldTimer> timer, size_t reply_limit);
  ~WatchSet() override;
  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;

  brel::iface::zebx::Result<void> add(
      const std::vector<brel::iface::zebx::WatchSetEntry>& entries) override;
  brel::iface::zebx::Result<void> remove(const std::vector<uint64_t>& tags) override;
  // What there is now, without waiting.
  brel::iface::zebx::Result<brel::iface::zebx::WatchSetBatch> next(uint32_t hold_ms) override;
  void startNext(uint32_t hold_ms, brel::iface::zebx::WatchSetAnswer answer) override;

  struct State;

 private:
  const std::shared_ptr<HoldTimer> timer_;  // outlives state_'s holds
  const std::shared_ptr<State> state_;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_WATCH_SET_H
