#ifndef ZEB_SETTINGSD_CHANGE_FEED_H
#define ZEB_SETTINGSD_CHANGE_FEED_H

#include <zeb/zebx.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings_store.h"

namespace zeb::settingsd {

// The store's kept history in memory, and the watches parked on it.
//
// The store appends every commit (Append, from inside its write turn, so in
// commit order); a watch is answered at once when the history already holds
// changes it selects, and otherwise parked: no thread waits for it. One
// thread of the feed answers parked watches after each commit (the writer
// only queues the commit, so a set costs the same with many watchers) and
// when their hold time ends; a watch whose client went away is dropped.
//
// A watch that asks to continue from a revision the history no longer holds
// (older than its floor), from a revision newer than the store's, or from
// another history, is answered with a resync, never with a gap.
//
// Thread-safety: every member may be called from any thread.
class ChangeFeed final : public std::enable_shared_from_this<ChangeFeed> {
 public:
  // The longest a watch is held while nothing changes; a client asking for
  // more is answered (nothing new) after this and asks again.
  static constexpr std::chrono::milliseconds kMostHold{60000};
  // Watches parked at once: each costs memory only, but without a bound one
  // client could make the daemon hold any number of them.
  static constexpr size_t kMostParked = 100000;

  // Starts from what the store keeps; `reply_limit` bounds one answer's bytes.
  static std::shared_ptr<ChangeFeed> Start(KeptHistory history, size_t reply_limit);
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // One commit, in commit order; `floor` as the store keeps it.
  void Append(int64_t floor, std::vector<StoredChange> changes);

  // Answers `answer` now or when there is something to say.
  void Watch(const std::string& domain, const brel::iface::zebx::WatchRequest& request,
             brel::iface::zebx::WatchAnswer answer);
  // The answer a watch gets now (also kNothingNew).
  brel::iface::zebx::WatchBatch AnswerNow(const std::string& domain,
                                          const brel::iface::zebx::WatchRequest& request);

  // Answers every parked watch with a failure ("the settings server is
  // stopping"), refuses later ones and ends the thread.
  void Stop();

  size_t ParkedCount() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Parked {
    std::string domain;
    brel::iface::zebx::WatchRequest request;
    brel::iface::zebx::WatchAnswer answer;
    Clock::time_point deadline;
    // Nothing it selects happened up to here: a commit is looked at from here
    // on, not from the revision asked, so that a commit costs each parked
    // watch its own changes only.
    int64_t checked;
  };

  struct Incoming {
    int64_t floor;
    std::vector<StoredChange> changes;
  };

  ChangeFeed(KeptHistory history, size_t reply_limit);
  // The feed's thread: Serve, and again after a failure it logged.
  void Run();
  // Answers parked watches until the feed stops.
  void Serve();
  // Wakes the feed's thread to look again.
  void Ring();
  // Takes the queued commits into the history; mutex_ held.
  void DrainLocked();
  brel::iface::zebx::WatchBatch AnswerLocked(const std::string& domain,
                                             const brel::iface::zebx::WatchFilter& filter,
                                             const brel::iface::zebx::RevisionMark& after) const;
  // Whether a change after `after` selected by `filter` is kept: the cheap
  // question a commit asks of every parked watch.
  bool HasChangeLocked(const std::string& domain, const brel::iface::zebx::WatchFilter& filter,
                       int64_t after) const;
  brel::iface::zebx::RevisionMark MarkLocked() const;

  const uint64_t history_id_;
  const size_t reply_limit_;

  // Lock order: mutex_, then bell_mutex_.
  mutable std::mutex mutex_;
  int64_t floor_;                          // guarded by mutex_
  int64_t revision_;                       // guarded by mutex_
  std::deque<StoredChange> changes_;       // guarded by mutex_: after floor_, in order
  std::map<uint64_t, Parked> parked_;      // guarded by mutex_
  std::vector<Parked> gone_;               // guarded by mutex_: dropped on the feed's thread
  uint64_t next_id_ = 1;                   // guarded by mutex_
  int64_t answered_up_to_;                 // guarded by mutex_: commits the thread has looked at
  bool stopping_ = false;                  // guarded by mutex_

  std::mutex bell_mutex_;
  std::condition_variable bell_;
  bool rung_ = false;                      // guarded by bell_mutex_
  std::vector<Incoming> incoming_;         // guarded by bell_mutex_: commits not yet drained
  std::thread thread_;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_CHANGE_FEED_H
