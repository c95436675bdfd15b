#include "change_feed.h"

#include <vorn/memory_trim.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "access_control.h"
#include "daemon_log.h"

namespace zeb::settingsd {

namespace zebx = brel::iface::zebx;
namespace vorn = brel::shelf::vorn;

namespace {

// How long the feed's thread waits after a failure before it goes on
// (unless a commit or a stop rings first).
constexpr std::chrono::milliseconds kPauseAfterFailure{100};
// Room for the answer's own fields and the frame around it.
constexpr size_t kAnswerMarginBytes = 4096;
// What a parked watch holds besides its filter, the runtime's parked call
// included: counted towards a trim of the allocator.
constexpr size_t kWatchFixedBytes = 1024;
// Memory let go of (filters and the fixed parts) before the allocator is asked
// to give it back: a closed connection that parked a thousand small watches
// asks for one, a watcher answered once a second every quarter of an hour
// (and the runtime runs at most one a second, however often it is asked).
constexpr size_t kTrimAfterBytes = size_t{1} << 20;

}  // namespace

std::shared_ptr<ChangeFeed> ChangeFeed::Start(KeptHistory history, size_t reply_limit,
                                              WatchLimits limits) {
  std::shared_ptr<ChangeFeed> feed(new ChangeFeed(std::move(history), reply_limit, limits));
  feed->thread_ = std::thread([raw = feed.get()] { raw->Run(); });
  return feed;
}

ChangeFeed::ChangeFeed(KeptHistory history, size_t reply_limit, WatchLimits limits)
    : history_id_(history.history_id),
      reply_limit_(std::max(reply_limit, 2 * kAnswerMarginBytes)),
      floor_(history.floor),
      revision_(history.revision),
      changes_(std::make_move_iterator(history.changes.begin()),
               std::make_move_iterator(history.changes.end())),
      budget_(limits) {}

ChangeFeed::~ChangeFeed() { Stop(); }

void ChangeFeed::Append(int64_t floor, std::vector<StoredChange> changes) {
  if (changes.empty()) return;
  // Queued under the bell's lock alone: a commit never waits while a watch
  // is parked or answered.
  std::lock_guard<std::mutex> lock(bell_mutex_);
  incoming_.push_back(Incoming{floor, std::move(changes)});
  rung_ = true;
  bell_.notify_one();
}

void ChangeFeed::Restart(KeptHistory history) {
  std::vector<Ready> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DrainLocked(&ready);
    // Every parked watch had seen everything it selects up to here.
    const zebx::RevisionMark parked_at = MarkLocked();
    history_id_ = history.history_id;
    floor_ = history.floor;
    revision_ = history.revision;
    changes_.assign(std::make_move_iterator(history.changes.begin()),
                    std::make_move_iterator(history.changes.end()));
    zebx::WatchBatch batch;
    batch.reached = MarkLocked();
    batch.kind = parked_at.history != history_id_ || parked_at.revision < floor_ ||
                         parked_at.revision > revision_
                     ? zebx::WatchBatch::Kind::kResync
                     : zebx::WatchBatch::Kind::kNothingNew;
    for (WatchIndex::Id id : index_.Select([](const std::string&, const WatchSelection&,
                                               const WatchIndex::Parked&) { return true; })) {
      if (std::optional<WatchIndex::Taken> taken = TakeLocked(id)) {
        ready.emplace_back(std::move(taken->parked.answer), batch);
      }
    }
  }
  Deliver(ready);
  Ring();  // the deadlines of the watches answered are gone
}

void ChangeFeed::Ring() {
  std::lock_guard<std::mutex> lock(bell_mutex_);
  rung_ = true;
  bell_.notify_one();
}

void ChangeFeed::Deliver(std::vector<Ready>& ready) {
  for (Ready& r : ready) r.first.Answer(r.second);
  ready.clear();
}

void ChangeFeed::DrainLocked(std::vector<Ready>* ready) {
  std::vector<Incoming> incoming;
  {
    std::lock_guard<std::mutex> lock(bell_mutex_);
    incoming.swap(incoming_);
  }
  for (Incoming& commit : incoming) {
    revision_ = commit.changes.back().revision;
    const size_t before = changes_.size();
    for (StoredChange& change : commit.changes) changes_.push_back(std::move(change));
    floor_ = commit.floor;
    size_t dropped = 0;
    while (!changes_.empty() && changes_.front().revision <= floor_) {
      changes_.pop_front();
      ++dropped;
    }
    // Each commit is answered before the next joins the history, so that a
    // watch's answer ends where its first change is.
    DispatchLocked(before > dropped ? before - dropped : 0, ready);
  }
}

void ChangeFeed::DispatchLocked(size_t first, std::vector<Ready>* ready) {
  if (index_.size() == 0) return;
  std::vector<std::string_view> keys;
  std::vector<WatchIndex::Id> concerned;
  for (size_t i = first; i < changes_.size();) {
    const StoredChange& head = changes_[i];
    keys.clear();
    for (; i < changes_.size() && changes_[i].domain == head.domain; ++i) {
      keys.push_back(changes_[i].key);
    }
    concerned.clear();
    index_.Concerned(head.domain, keys, &concerned);
    // Nothing it selects happened before this commit: its answer starts here.
    const zebx::RevisionMark from{history_id_, head.revision - 1};
    for (WatchIndex::Id id : concerned) {
      // A watcher that may see none of the keys the commit changed sleeps on:
      // neither what changed nor that anything did is its to know.
      const WatchIndex::Parked* parked = index_.Find(id);
      if (parked != nullptr && parked->scope &&
          std::none_of(keys.begin(), keys.end(), [&](std::string_view key) {
            return parked->scope->visible.Shows(key);
          })) {
        continue;
      }
      std::optional<WatchIndex::Taken> taken = TakeLocked(id);
      if (!taken) continue;
      ready->emplace_back(
          std::move(taken->parked.answer),
          AnswerLocked(head.domain, taken->selection, from, taken->parked.scope.get()));
    }
  }
}

std::optional<WatchIndex::Taken> ChangeFeed::TakeLocked(WatchIndex::Id id) {
  std::optional<WatchIndex::Taken> taken = index_.Remove(id);
  if (taken && taken->parked.charged != 0) {
    const size_t charge = taken->parked.charged;
    budget_.Refund(taken->parked.client, charge);
    released_bytes_ += charge + kWatchFixedBytes;
  }
  return taken;
}

zebx::RevisionMark ChangeFeed::MarkLocked() const {
  return zebx::RevisionMark{history_id_, revision_};
}

zebx::WatchBatch ChangeFeed::AnswerNow(const std::string& domain, const zebx::WatchRequest& request) {
  const WatchSelection selection(request.filter);
  std::vector<Ready> ready;
  zebx::WatchBatch batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DrainLocked(&ready);
    batch = AnswerLocked(domain, selection, request.after);
  }
  Deliver(ready);
  return batch;
}

zebx::WatchBatch ChangeFeed::AnswerLocked(const std::string& domain,
                                          const WatchSelection& selection,
                                          const zebx::RevisionMark& mark,
                                          const WatchScope* scope) const {
  zebx::WatchBatch batch;
  batch.reached = MarkLocked();
  const int64_t after = mark.revision;
  if ((mark.history != 0 && mark.history != history_id_) || after > revision_ ||
      after < floor_) {
    batch.kind = zebx::WatchBatch::Kind::kResync;
    return batch;
  }
  auto it = std::upper_bound(changes_.begin(), changes_.end(), after,
                             [](int64_t r, const StoredChange& c) { return r < c.revision; });
  // An answer ends at a commit's end: past half the reply limit, the rest
  // waits for the next call, and `reached` says how far this one goes.
  const size_t budget = reply_limit_ / 2;
  const size_t most = reply_limit_ - kAnswerMarginBytes;
  const size_t per_change = zebx::WatchAnswerSize().per_element;
  size_t bytes = 0;
  int64_t scanning = after;   // the commit being looked at
  int64_t complete = after;   // every commit up to this one is in the batch
  size_t kept_at_boundary = 0;
  bool cut = false;
  for (; it != changes_.end(); ++it) {
    if (it->revision != scanning) {
      complete = scanning;
      kept_at_boundary = batch.changes.size();
      if (bytes > budget && kept_at_boundary > 0) {
        cut = true;
        break;
      }
      scanning = it->revision;
    }
    if (it->domain != domain || !selection.Matches(it->key)) continue;
    if (scope != nullptr && !scope->visible.Shows(it->key)) continue;
    bytes += per_change + it->key.size() + it->value.size();
    if (bytes > most) {
      if (kept_at_boundary == 0) {
        // One commit alone is more than an answer carries: the watcher re-reads.
        batch.kind = zebx::WatchBatch::Kind::kResync;
        batch.changes.clear();
        return batch;
      }
      batch.changes.resize(kept_at_boundary);
      cut = true;
      break;
    }
    batch.changes.push_back(zebx::Change{
        it->removed ? zebx::Change::Kind::kRemoved : zebx::Change::Kind::kSet, it->key,
        it->value, it->revision});
  }
  if (cut) batch.reached.revision = complete;
  batch.kind =
      batch.changes.empty() ? zebx::WatchBatch::Kind::kNothingNew : zebx::WatchBatch::Kind::kChanges;
  return batch;
}

ChangeFeed::Armed ChangeFeed::PlaceLocked(const std::string& domain, WatchSelection selection,
                                          const zebx::RevisionMark& after, bool park,
                                          Clock::time_point deadline, WatchTarget target,
                                          const void* client, std::shared_ptr<WatchScope> scope,
                                          bool charge, std::vector<Ready>* ready,
                                          bool* earliest) {
  Armed armed;
  if (stopping_) {
    armed.refused = "the settings server is stopping";
    return armed;
  }
  DrainLocked(ready);
  zebx::WatchBatch batch = AnswerLocked(domain, selection, after, scope.get());
  if (batch.kind != zebx::WatchBatch::Kind::kNothingNew || !park) {
    armed.now = std::move(batch);
    return armed;
  }
  // The domain's name counts too: the index keeps a copy, and a client could
  // otherwise park its watches under names as long as a frame.
  const size_t bytes = charge ? selection.charge() + domain.size() : 0;
  if (charge) {
    armed.refused = budget_.Charge(client, bytes);
    if (armed.refused) return armed;
  }
  try {
    armed.id = index_.Add(domain, std::move(selection),
                          WatchIndex::Parked{std::move(target), deadline, client, std::move(scope),
                                             bytes});
    *earliest = index_.Earliest() == armed.id;
  } catch (const std::length_error& e) {
    if (charge) budget_.Refund(client, bytes);
    armed.refused = e.what();
  }
  return armed;
}

void ChangeFeed::Watch(const std::string& domain, const zebx::WatchRequest& request,
                       zebx::WatchAnswer answer, std::shared_ptr<WatchScope> scope) {
  std::vector<Ready> ready;
  Armed placed;
  bool earliest = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto hold = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(request.hold_ms), kMostHold);
    placed = PlaceLocked(domain, WatchSelection(request.filter), request.after,
                         request.hold_ms != 0, Clock::now() + hold, answer, answer.client(),
                         std::move(scope), true, &ready, &earliest);
  }
  Deliver(ready);
  if (placed.refused) {
    answer.Answer(vorn::Refuse(*placed.refused));
    return;
  }
  if (placed.now) {
    answer.Answer(*placed.now);
    return;
  }
  if (earliest) Ring();  // the feed's thread sleeps until the earliest hold ends
  // Outside the lock: it runs at once when the client is gone already. The
  // answer is dropped on the feed's thread, never inside the runtime's callback.
  std::weak_ptr<ChangeFeed> weak = weak_from_this();
  const WatchIndex::Id id = placed.id;
  answer.OnClientGone([weak, id] {
    if (std::shared_ptr<ChangeFeed> feed = weak.lock()) feed->Drop(id);
  });
}

ChangeFeed::Armed ChangeFeed::Arm(const std::string& domain, const zebx::WatchFilter& filter,
                                  const zebx::RevisionMark& after, std::shared_ptr<WatchSink> sink,
                                  const void* client, std::shared_ptr<WatchScope> scope) {
  std::vector<Ready> ready;
  Armed armed;
  bool earliest = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed = PlaceLocked(domain, WatchSelection(filter), after, true, Clock::time_point::max(),
                        WatchTarget(std::move(sink)), client, std::move(scope), false, &ready,
                        &earliest);
  }
  Deliver(ready);
  return armed;
}

std::optional<std::string> ChangeFeed::Reserve(const void* client, size_t charge) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return std::string("the settings server is stopping");
  return budget_.Charge(client, charge);
}

void ChangeFeed::Unreserve(const void* client, size_t charge) {
  std::lock_guard<std::mutex> lock(mutex_);
  budget_.Refund(client, charge);
  released_bytes_ += charge + kWatchFixedBytes;
}

bool ChangeFeed::Disarm(WatchIndex::Id id) {
  std::optional<WatchIndex::Taken> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken = TakeLocked(id);
  }
  return taken.has_value();
}

void ChangeFeed::Drop(WatchIndex::Id id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<WatchIndex::Taken> taken = TakeLocked(id);
    if (!taken) return;
    gone_.push_back(std::move(taken->parked.answer));
  }
  Ring();
}

void ChangeFeed::Run() {
  // The feed's thread must neither end the daemon nor leave its watches
  // unanswered for good: a failure is logged and the feed goes on, after a
  // pause that keeps a failure that repeats from spinning.
  for (;;) {
    try {
      Serve();
      return;
    } catch (const std::exception& e) {
      LogError(std::string("change feed: ") + e.what() + "; it goes on");
    } catch (...) {
      LogError("change feed: an unknown exception; it goes on");
    }
    std::unique_lock<std::mutex> bell(bell_mutex_);
    bell_.wait_for(bell, kPauseAfterFailure, [this] { return rung_; });
  }
}

void ChangeFeed::Serve() {
  std::vector<Ready> ready;
  for (;;) {
    std::vector<WatchTarget> gone;
    Clock::time_point next;
    bool trim = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      DrainLocked(&ready);
      gone.swap(gone_);
      const Clock::time_point now = Clock::now();
      while (index_.NextDeadline() <= now) {
        std::optional<WatchIndex::Taken> taken = TakeLocked(index_.Earliest());
        zebx::WatchBatch nothing;
        nothing.kind = zebx::WatchBatch::Kind::kNothingNew;
        nothing.reached = MarkLocked();
        ready.emplace_back(std::move(taken->parked.answer), std::move(nothing));
      }
      next = index_.NextDeadline();
      if (released_bytes_ >= kTrimAfterBytes) {
        released_bytes_ = 0;
        trim = true;
      }
    }
    // Answered and dropped outside every lock of ours.
    Deliver(ready);
    gone.clear();
    if (trim) vorn::RequestMemoryTrim();
    std::unique_lock<std::mutex> bell(bell_mutex_);
    auto rung = [this] { return rung_; };
    if (next == Clock::time_point::max()) {
      bell_.wait(bell, rung);
    } else {
      bell_.wait_until(bell, next, rung);
    }
    rung_ = false;
  }
}

size_t ChangeFeed::EndWatches(const WatchIndex::Selector& selected, const std::string& reason) {
  std::vector<WatchTarget> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (WatchIndex::Id id : index_.Select(selected)) {
      if (std::optional<WatchIndex::Taken> taken = TakeLocked(id)) {
        ended.push_back(std::move(taken->parked.answer));
      }
    }
  }
  for (const WatchTarget& answer : ended) answer.Answer(vorn::Refuse(reason));
  return ended.size();
}

size_t ChangeFeed::Rescope(const Recheck& recheck) {
  std::vector<std::pair<WatchTarget, AccessRefusal>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<WatchIndex::Id> refused =
        index_.Select([&](const std::string& domain, const WatchSelection& selection,
                          const WatchIndex::Parked& parked) {
          if (!parked.scope) return false;
          recheck(domain, selection, *parked.scope);
          return !parked.scope->refused.empty();
        });
    for (WatchIndex::Id id : refused) {
      if (std::optional<WatchIndex::Taken> taken = TakeLocked(id)) {
        ended.emplace_back(std::move(taken->parked.answer), taken->parked.scope->refused);
      }
    }
  }
  for (const auto& [answer, reason] : ended) answer.Answer(vorn::Refuse(reason));
  return ended.size();
}

void ChangeFeed::Stop() {
  std::vector<WatchTarget> parked;
  std::vector<WatchTarget> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    for (WatchIndex::Id id : index_.Select([](const std::string&, const WatchSelection&,
                                               const WatchIndex::Parked&) { return true; })) {
      parked.push_back(std::move(TakeLocked(id)->parked.answer));
    }
    gone.swap(gone_);
  }
  Ring();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  for (const WatchTarget& answer : parked) {
    answer.Answer(vorn::Refuse("the settings server is stopping"));
  }
}

size_t ChangeFeed::ParkedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_.size();
}

}  // namespace zeb::settingsd
