#include "change_feed.h"

#include <chrono>
#include <algorithm>
#include <utility>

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

}  // namespace

std::shared_ptr<ChangeFeed> ChangeFeed::Start(KeptHistory history, size_t reply_limit) {
  std::shared_ptr<ChangeFeed> feed(new ChangeFeed(std::move(history), reply_limit));
  feed->thread_ = std::thread([raw = feed.get()] { raw->Run(); });
  return feed;
}

ChangeFeed::ChangeFeed(KeptHistory history, size_t reply_limit)
    : history_id_(history.history_id),
      reply_limit_(std::max(reply_limit, 2 * kAnswerMarginBytes)),
      floor_(history.floor),
      revision_(history.revision),
      changes_(std::make_move_iterator(history.changes.begin()),
               std::make_move_iterator(history.changes.end())),
      answered_up_to_(history.revision) {}

ChangeFeed::~ChangeFeed() { Stop(); }

void ChangeFeed::Append(int64_t floor, std::vector<StoredChange> changes) {
  if (changes.empty()) return;
  // Queued under the bell's lock alone: a commit never waits while the
  // feed's thread goes through its parked watches.
  std::lock_guard<std::mutex> lock(bell_mutex_);
  incoming_.push_back(Incoming{floor, std::move(changes)});
  rung_ = true;
  bell_.notify_one();
}

void ChangeFeed::Ring() {
  std::lock_guard<std::mutex> lock(bell_mutex_);
  rung_ = true;
  bell_.notify_one();
}

void ChangeFeed::DrainLocked() {
  std::vector<Incoming> incoming;
  {
    std::lock_guard<std::mutex> lock(bell_mutex_);
    incoming.swap(incoming_);
  }
  for (Incoming& commit : incoming) {
    revision_ = commit.changes.back().revision;
    for (StoredChange& change : commit.changes) changes_.push_back(std::move(change));
    floor_ = commit.floor;
    while (!changes_.empty() && changes_.front().revision <= floor_) changes_.pop_front();
  }
}

zebx::RevisionMark ChangeFeed::MarkLocked() const {
  return zebx::RevisionMark{history_id_, revision_};
}

zebx::WatchBatch ChangeFeed::AnswerNow(const std::string& domain, const zebx::WatchRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
  return AnswerLocked(domain, request.filter, request.after);
}

bool ChangeFeed::HasChangeLocked(const std::string& domain, const zebx::WatchFilter& filter,
                                 int64_t after) const {
  // From the newest back: a commit asks about its own few changes.
  for (auto it = changes_.rbegin(); it != changes_.rend() && it->revision > after; ++it) {
    if (it->domain == domain && filter.Matches(it->key)) return true;
  }
  return false;
}

zebx::WatchBatch ChangeFeed::AnswerLocked(const std::string& domain,
                                          const zebx::WatchFilter& filter,
                                          const zebx::RevisionMark& mark) const {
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
    if (it->domain != domain || !filter.Matches(it->key)) continue;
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
        it->removed ? std::string() : it->value, it->revision});
  }
  if (cut) batch.reached.revision = complete;
  batch.kind =
      batch.changes.empty() ? zebx::WatchBatch::Kind::kNothingNew : zebx::WatchBatch::Kind::kChanges;
  return batch;
}

void ChangeFeed::Watch(const std::string& domain, const zebx::WatchRequest& request,
                       zebx::WatchAnswer answer) {
  uint64_t id = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
      lock.unlock();
      answer.Answer(vorn::Refuse("the settings server is stopping"));
      return;
    }
    DrainLocked();
    zebx::WatchBatch batch = AnswerLocked(domain, request.filter, request.after);
    if (batch.kind != zebx::WatchBatch::Kind::kNothingNew || request.hold_ms == 0) {
      lock.unlock();
      answer.Answer(batch);
      return;
    }
    if (parked_.size() >= kMostParked) {
      lock.unlock();
      answer.Answer(vorn::Refuse("the settings server holds " + std::to_string(kMostParked) +
                                 " watches already, the most it keeps at once"));
      return;
    }
    const auto hold = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(request.hold_ms), kMostHold);
    id = next_id_++;
    parked_.emplace(id, Parked{domain, request, answer, Clock::now() + hold, revision_});
  }
  Ring();  // its deadline may be the next one
  // Outside the lock: it runs at once when the client is gone already. The
  // answer is dropped on the feed's thread, never inside the runtime's callback.
  std::weak_ptr<ChangeFeed> weak = weak_from_this();
  answer.OnClientGone([weak, id] {
    std::shared_ptr<ChangeFeed> feed = weak.lock();
    if (!feed) return;
    {
      std::lock_guard<std::mutex> lock(feed->mutex_);
      auto it = feed->parked_.find(id);
      if (it == feed->parked_.end()) return;
      feed->gone_.push_back(std::move(it->second));
      feed->parked_.erase(it);
    }
    feed->Ring();
  });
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
  for (;;) {
    std::vector<Parked> gone;
    std::vector<std::pair<zebx::WatchAnswer, zebx::WatchBatch>> ready;
    Clock::time_point next = Clock::time_point::max();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      DrainLocked();
      gone.swap(gone_);
      const Clock::time_point now = Clock::now();
      const bool committed = revision_ > answered_up_to_;
      answered_up_to_ = revision_;
      for (auto it = parked_.begin(); it != parked_.end();) {
        Parked& p = it->second;
        const bool expired = p.deadline <= now;
        if (expired || (committed && HasChangeLocked(p.domain, p.request.filter, p.checked))) {
          zebx::RevisionMark from = p.request.after;
          from.revision = p.checked;
          ready.emplace_back(p.answer, AnswerLocked(p.domain, p.request.filter, from));
          it = parked_.erase(it);
          continue;
        }
        p.checked = revision_;
        next = std::min(next, p.deadline);
        ++it;
      }
    }
    // Answered and dropped outside every lock of ours.
    for (auto& r : ready) r.first.Answer(r.second);
    if (!ready.empty() || !gone.empty()) continue;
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

void ChangeFeed::Stop() {
  std::map<uint64_t, Parked> parked;
  std::vector<Parked> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    parked.swap(parked_);
    gone.swap(gone_);
  }
  Ring();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  for (auto& p : parked) p.second.answer.Answer(vorn::Refuse("the settings server is stopping"));
}

size_t ChangeFeed::ParkedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parked_.size();
}

}  // namespace zeb::settingsd
