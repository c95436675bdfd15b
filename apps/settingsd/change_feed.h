#ifndef ZEB_SETTINGSD_CHANGE_FEED_H
#define ZEB_SETTINGSD_CHANGE_FEED_H

#include <zeb/zebx.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "settings_store.h"
#include "watch_budget.h"
#include "watch_index.h"
#include "watch_selection.h"

namespace zeb::settingsd {

// The store's kept history in memory, and the watches parked on it.
//
// The store appends every commit (Append, from inside its write turn, so in
// commit order); a watch is answered at once when the history already holds
// changes it selects, and otherwise parked: no thread waits for it. Parked
// watches sit in a WatchIndex, filed by the keys and prefixes they select, and
// charged to a WatchBudget. Whoever takes a commit into the history (the
// feed's thread, woken by the writer, which only queues it; or a watch call
// that arrives first) asks the index for the watches its changes concern and
// answers those alone, so a commit costs the same whatever else is parked;
// the feed's thread also answers holds as they end (the earliest first, from
// the index's heap) and lets go of watches whose client went away.
//
// A watch that asks to continue from a revision the history no longer holds
// (older than its floor), from a revision newer than the store's, or from
// another history, is answered with a resync, never with a gap.
//
// Thread-safety: every member may be called from any thread. Answers are
// given outside every lock of the feed.
class ChangeFeed final : public std::enable_shared_from_this<ChangeFeed> {
 public:
  // The longest a watch is held while nothing changes; a client asking for
  // more is answered (nothing new) after this and asks again.
  static constexpr std::chrono::milliseconds kMostHold{60000};

  // Starts from what the store keeps; `reply_limit` bounds one answer's bytes.
  static std::shared_ptr<ChangeFeed> Start(KeptHistory history, size_t reply_limit,
                                           WatchLimits limits = WatchLimits());
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // One commit, in commit order; `floor` as the store keeps it.
  void Append(int64_t floor, std::vector<StoredChange> changes);
  // The store was read anew (a copy reset to its home's content): its kept
  // history is now `history`, which holds no changes (a reset keeps none).
  // Every parked watch is answered at once: a resync when the history is
  // another or begins past the revision the watch was parked at, nothing new
  // when it begins there.
  void Restart(KeptHistory history);

  // Answers `answer` now or when there is something to say; a watch that
  // would be parked past a limit of the budget is refused with its reason.
  // With a `scope` (a policy in force), the watcher is told only of the
  // changes the scope shows, and a commit of nothing else it may see leaves it
  // parked.
  void Watch(const std::string& domain, const brel::iface::zebx::WatchRequest& request,
             brel::iface::zebx::WatchAnswer answer, std::shared_ptr<WatchScope> scope = nullptr);
  // A standing watch's charge: a watch set's watch is charged to `client`
  // for as long as it is in the set, parked or not (its charge, from
  // WatchSelection::charge), so that a set cannot outgrow the budget by
  // letting its watches be answered; the refusal names the limit.
  std::optional<std::string> Reserve(const void* client, size_t charge);
  void Unreserve(const void* client, size_t charge);
  // A standing watch (a watch set's, reserved): parked without a hold until
  // a commit it selects (and `scope` shows) answers it through `sink`, a stop
  // or a reload ends it, or Disarm takes it out. What the history already
  // holds for it is answered at once instead, as `now`; past the index's
  // size it is `refused` with the reason. Neither goes to the sink.
  struct Armed {
    WatchIndex::Id id = 0;  // parked
    std::optional<brel::iface::zebx::WatchBatch> now;
    std::optional<std::string> refused;
  };
  Armed Arm(const std::string& domain, const brel::iface::zebx::WatchFilter& filter,
            const brel::iface::zebx::RevisionMark& after, std::shared_ptr<WatchSink> sink,
            const void* client, std::shared_ptr<WatchScope> scope);
  // Takes a standing watch out unanswered; false when it is parked no more
  // (answered meanwhile, or ended).
  bool Disarm(WatchIndex::Id id);

  // The answer a watch gets now (also kNothingNew).
  brel::iface::zebx::WatchBatch AnswerNow(const std::string& domain,
                                          const brel::iface::zebx::WatchRequest& request);

  // Answers every parked watch that `selected` picks with a failure carrying
  // `reason` (a right taken away, say); how many it ended.
  size_t EndWatches(const WatchIndex::Selector& selected, const std::string& reason);
  // A reload of the policy: `recheck` works out each scoped watch's scope
  // anew; a watch whose scope says it is refused now is answered with that
  // reason. How many it ended.
  using Recheck =
      std::function<void(const std::string& domain, const WatchSelection&, WatchScope& scope)>;
  size_t Rescope(const Recheck& recheck);

  // Answers every parked watch with a failure ("the settings server is
  // stopping"), refuses later ones and ends the thread.
  void Stop();

  size_t ParkedCount() const;

 private:
  using Clock = std::chrono::steady_clock;
  using Ready = std::pair<WatchTarget, brel::iface::zebx::WatchBatch>;

  struct Incoming {
    int64_t floor;
    std::vector<StoredChange> changes;
  };

  ChangeFeed(KeptHistory history, size_t reply_limit, WatchLimits limits);
  // The feed's thread: Serve, and again after a failure it logged.
  void Run();
  // Answers parked watches until the feed stops.
  void Serve();
  // Wakes the feed's thread to look again.
  void Ring();
  // Lets go of a watch whose client went away.
  void Drop(WatchIndex::Id id);
  // Takes the queued commits into the history, and collects the answers of
  // the parked watches they concern; mutex_ held.
  void DrainLocked(std::vector<Ready>* ready);
  // The watches that the newest commit, changes_[first] on, concerns.
  void DispatchLocked(size_t first, std::vector<Ready>* ready);
  // Out of the index and the budget; mutex_ held.
  std::optional<WatchIndex::Taken> TakeLocked(WatchIndex::Id id);
  // The changes after `after` that `selection` takes (and `scope`, if any,
  // shows).
  brel::iface::zebx::WatchBatch AnswerLocked(const std::string& domain,
                                             const WatchSelection& selection,
                                             const brel::iface::zebx::RevisionMark& after,
                                             const WatchScope* scope = nullptr) const;
  brel::iface::zebx::RevisionMark MarkLocked() const;
  // Answers at once what the history holds for the watch, or parks it until
  // `deadline` (when `park`), charged to `client` when `charge`; mutex_ held.
  Armed PlaceLocked(const std::string& domain, WatchSelection selection,
                    const brel::iface::zebx::RevisionMark& after, bool park,
                    Clock::time_point deadline, WatchTarget target, const void* client,
                    std::shared_ptr<WatchScope> scope, bool charge,
                    std::vector<Ready>* ready, bool* earliest);
  static void Deliver(std::vector<Ready>& ready);

  uint64_t history_id_;                    // guarded by mutex_
  const size_t reply_limit_;

  // Lock order: mutex_, then bell_mutex_.
  mutable std::mutex mutex_;
  int64_t floor_;                          // guarded by mutex_
  int64_t revision_;                       // guarded by mutex_
  std::deque<StoredChange> changes_;       // guarded by mutex_: after floor_, in order
  WatchIndex index_;                       // guarded by mutex_
  WatchBudget budget_;                     // guarded by mutex_
  std::vector<WatchTarget> gone_;          // guarded by mutex_: dropped on the thread
  size_t released_bytes_ = 0;              // guarded by mutex_: let go of since the last trim
  bool stopping_ = false;                  // guarded by mutex_

  std::mutex bell_mutex_;
  std::condition_variable bell_;
  bool rung_ = false;                      // guarded by bell_mutex_
  std::vector<Incoming> incoming_;         // guarded by bell_mutex_: commits not yet drained
  std::thread thread_;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_CHANGE_FEED_H
