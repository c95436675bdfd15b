#include "watch_set.h"

#include <vorn/caller.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "change_feed.h"
#include "settings_store.h"
#include "watch_selection.h"

namespace zeb::settingsd {

namespace zebx = brel::iface::zebx;
namespace vorn = brel::shelf::vorn;

std::string CheckWatchFilter(const zebx::WatchFilter& filter) {
  if (filter.kind == zebx::WatchFilter::Kind::kKeys && filter.keys.size() > kMaxKeysPerCall) {
    return "a watch names " + std::to_string(filter.keys.size()) + " keys; at most " +
           std::to_string(kMaxKeysPerCall) + " are watched at a time";
  }
  return std::string();
}

namespace {

// Room for an answer's own fields and the frame around it.
constexpr size_t kAnswerMarginBytes = 4096;

// A refusal's lead naming the domain it stopped at, cut short: a reason is
// one line of at most 512 bytes, and what the refusal says must fit.
std::string Named(const std::string& domain) {
  constexpr size_t kMostShown = 64;
  return "domain \"" +
         (domain.size() > kMostShown ? domain.substr(0, kMostShown) + "..." : domain) + "\": ";
}

// The bytes `item` takes in a next's answer.
size_t SizeOf(const zebx::WatchSetItem& item) {
  static const zebx::AnswerSize per_item = zebx::WatchSetAnswerSize();
  static const zebx::AnswerSize per_change = zebx::WatchAnswerSize();
  size_t bytes = per_item.fixed + item.domain.size() + item.ended.size();
  for (const zebx::Change& change : item.batch.changes) {
    bytes += per_change.per_element + change.key.size() + change.value.size();
  }
  return bytes;
}

}  // namespace

struct WatchSet::State : std::enable_shared_from_this<WatchSet::State> {
  struct Watched {
    std::string domain;
    zebx::WatchFilter filter;
    std::shared_ptr<ChangeFeed> feed;
    zebx::RevisionMark at;    // where the set goes on from
    WatchIndex::Id id = 0;    // parked in `feed`; 0: not
    uint64_t parking = 0;     // the parking whose answer counts
    bool has_news = false;    // its answer waits in `news`
    size_t charge = 0;        // reserved in `feed`'s budget; 0: not yet
  };

  // One parking's answers, to the set while it lives.
  class Sink final : public WatchSink {
   public:
    Sink(std::weak_ptr<State> state, uint64_t tag, uint64_t parking)
        : state_(std::move(state)), tag_(tag), parking_(parking) {}
    void Answer(const zebx::Result<zebx::WatchBatch>& answer) override {
      if (std::shared_ptr<State> state = state_.lock()) state->Answered(tag_, parking_, answer);
    }

   private:
    const std::weak_ptr<State> state_;
    const uint64_t tag_;
    const uint64_t parking_;
  };

  State(std::shared_ptr<Homes> homes_in, std::shared_ptr<AccessControl> access_in,
        HoldTimer* timer_in, size_t reply_limit)
      : homes(std::move(homes_in)),
        access(std::move(access_in)),
        timer(timer_in),
        answer_budget(std::max(reply_limit, 2 * kAnswerMarginBytes) / 2),
        caller(vorn::CurrentCaller()) {}

  // The budgets' name of the client: its connection's caller (held, so the
  // name stays its own), or the set itself in process without one.
  const void* client() const {
    return caller ? static_cast<const void*>(caller.get()) : static_cast<const void*>(this);
  }

  // Parks the watch of `tag` from its place; what its feed says at once
  // goes into the news. The refusal, if any (the watch stays in the set).
  std::optional<std::string> Park(uint64_t tag) {
    std::string domain;
    zebx::WatchFilter filter;
    std::shared_ptr<ChangeFeed> feed;
    zebx::RevisionMark at;
    uint64_t parking = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto found = watched.find(tag);
      if (found == watched.end()) return std::nullopt;
      Watched& w = found->second;
      domain = w.domain;
      filter = w.filter;
      feed = w.feed;
      at = w.at;
      parking = w.parking = ++next_parking;
    }
    // Decided anew at each parking, so that a reload of the policy between
    // two nexts reaches a watch that waited in the news meanwhile.
    KeyFilter visible;
    AccessRefusal refused = CheckWatch(access.get(), domain, filter, &visible);
    if (!refused.empty()) return refused;
    ChangeFeed::Armed armed =
        feed->Arm(domain, filter, at, std::make_shared<Sink>(weak_from_this(), tag, parking),
                  client(), ScopeOfWatch(access.get(), std::move(visible)));
    if (armed.refused) return Named(domain) + *armed.refused;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = watched.find(tag);
    if (found == watched.end() || found->second.parking != parking) {
      // Removed meanwhile.
      if (armed.id != 0) feed->Disarm(armed.id);
      return std::nullopt;
    }
    Watched& w = found->second;
    if (armed.now) {
      NewsLocked(tag, w, std::move(*armed.now));
    } else if (!w.has_news) {
      w.id = armed.id;
    }
    return std::nullopt;
  }

  void NewsLocked(uint64_t tag, Watched& w, zebx::WatchBatch batch) {
    w.id = 0;
    w.at = batch.reached;
    w.has_news = true;
    news.push_back(zebx::WatchSetItem{tag, w.domain, std::move(batch), std::string()});
  }

  void EndLocked(uint64_t tag, const std::string& reason) {
    auto found = watched.find(tag);
    if (found == watched.end()) return;
    news.push_back(zebx::WatchSetItem{tag, found->second.domain, zebx::WatchBatch{}, reason});
    EraseLocked(found);
  }

  // Gives its charge back (lock order: the set's, then its feed's).
  void EraseLocked(std::unordered_map<uint64_t, Watched>::iterator it) {
    if (it->second.charge != 0) it->second.feed->Unreserve(client(), it->second.charge);
    watched.erase(it);
  }

  // A feed's answer of one parking.
  void Answered(uint64_t tag, uint64_t parking, const zebx::Result<zebx::WatchBatch>& answer) {
    std::optional<zebx::WatchSetAnswer> waiting;
    zebx::WatchSetBatch batch;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto found = watched.find(tag);
      if (found == watched.end() || found->second.parking != parking) return;
      if (answer.ok()) {
        NewsLocked(tag, found->second, *answer);
      } else {
        EndLocked(tag, answer.outcome().reason);
      }
      waiting = TakeWaitingLocked(&batch);
    }
    if (waiting) waiting->Answer(batch);
  }

  // The parked next, with the news it takes, when one is parked.
  std::optional<zebx::WatchSetAnswer> TakeWaitingLocked(zebx::WatchSetBatch* batch) {
    if (!parked) return std::nullopt;
    std::optional<zebx::WatchSetAnswer> waiting = std::move(parked);
    parked.reset();
    ++parked_serial;  // its hold ends nothing now
    if (hold != 0) timer->Cancel(hold);
    hold = 0;
    *batch = TakeNewsLocked();
    return waiting;
  }

  // The news that fit one answer, oldest first; the rest waits for the next
  // next. Those taken are parked again when it comes.
  zebx::WatchSetBatch TakeNewsLocked() {
    zebx::WatchSetBatch batch;
    size_t bytes = 0;
    while (!news.empty()) {
      const size_t size = SizeOf(news.front());
      if (!batch.items.empty() && bytes + size > answer_budget) break;
      bytes += size;
      zebx::WatchSetItem& item = news.front();
      auto found = watched.find(item.tag);
      if (found != watched.end() && item.ended.empty()) {
        found->second.has_news = false;
        to_park.push_back(item.tag);
      }
      batch.items.push_back(std::move(item));
      news.pop_front();
    }
    return batch;
  }

  // The watches the last next answered, parked again from where it reached:
  // a new next means the client has that answer.
  void ParkAnswered() {
    std::vector<uint64_t> tags;
    {
      std::lock_guard<std::mutex> lock(mutex);
      tags.swap(to_park);
    }
    for (uint64_t tag : tags) {
      if (std::optional<std::string> refused = Park(tag)) {
        std::lock_guard<std::mutex> lock(mutex);
        EndLocked(tag, *refused);
      }
    }
  }

  void HoldEnded(uint64_t serial) {
    std::optional<zebx::WatchSetAnswer> waiting;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!parked || parked_serial != serial) return;
      hold = 0;
      waiting = std::move(parked);
      parked.reset();
      ++parked_serial;
    }
    waiting->Answer(zebx::WatchSetBatch{});
  }

  // Every watch out of its feed, and a parked next answered: the set is gone.
  void Close() {
    std::vector<std::pair<std::shared_ptr<ChangeFeed>, WatchIndex::Id>> parkings;
    std::optional<zebx::WatchSetAnswer> waiting;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& [tag, w] : watched) {
        if (w.id != 0) parkings.emplace_back(w.feed, w.id);
        if (w.charge != 0) w.feed->Unreserve(client(), w.charge);
      }
      watched.clear();
      news.clear();
      if (parked) {
        waiting = std::move(parked);
        parked.reset();
        if (hold != 0) timer->Cancel(hold);
      }
    }
    for (auto& [feed, id] : parkings) feed->Disarm(id);
    if (waiting) waiting->Answer(vorn::Refuse("the watch set was released"));
  }

  const std::shared_ptr<Homes> homes;
  const std::shared_ptr<AccessControl> access;  // empty: no policy
  HoldTimer* const timer;
  const size_t answer_budget;
  const std::shared_ptr<const vorn::Caller> caller;

  std::mutex mutex;
  std::unordered_map<uint64_t, Watched> watched;      // guarded by mutex
  std::deque<zebx::WatchSetItem> news;                // guarded by mutex: in the order it came
  std::vector<uint64_t> to_park;                      // guarded by mutex: answered, not parked yet
  std::optional<zebx::WatchSetAnswer> parked;         // guarded by mutex: a next that waits
  uint64_t parked_serial = 0;                         // guarded by mutex
  HoldTimer::Id hold = 0;                             // guarded by mutex: of `parked`
  uint64_t next_parking = 0;                          // guarded by mutex
};

WatchSet::WatchSet(std::shared_ptr<Homes> homes, std::shared_ptr<AccessControl> access,
                   std::shared_ptr<HoldTimer> timer, size_t reply_limit)
    : timer_(std::move(timer)),
      state_(std::make_shared<State>(std::move(homes), std::move(access), timer_.get(),
                                     reply_limit)) {}

WatchSet::~WatchSet() { state_->Close(); }

zebx::Result<void> WatchSet::add(const std::vector<zebx::WatchSetEntry>& entries) {
  State& s = *state_;
  std::unordered_set<uint64_t> tags;
  for (const zebx::WatchSetEntry& entry : entries) {
    if (!tags.insert(entry.tag).second) {
      return vorn::Refuse("a watch set's add names tag " + std::to_string(entry.tag) + " twice");
    }
    const std::string refused = CheckWatchFilter(entry.filter);
    if (!refused.empty()) return vorn::Refuse(Named(entry.domain) + refused);
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const zebx::WatchSetEntry& entry : entries) {
      if (s.watched.count(entry.tag) != 0) {
        return vorn::Refuse("the watch set holds tag " + std::to_string(entry.tag) + " already");
      }
    }
    for (const zebx::WatchSetEntry& entry : entries) {
      State::Watched& w = s.watched[entry.tag];
      w.domain = entry.domain;
      w.filter = entry.filter;
      w.feed = s.homes->For(entry.domain).feed;
      w.at = entry.after;
    }
  }
  // Charged for as long as they are in the set, before any is parked.
  for (const zebx::WatchSetEntry& entry : entries) {
    std::lock_guard<std::mutex> lock(s.mutex);
    State::Watched& w = s.watched[entry.tag];
    // Its domain's bytes too: the set keeps the name with the watch.
    const size_t charge = WatchSelection(entry.filter).charge() + entry.domain.size();
    if (std::optional<std::string> refused = w.feed->Reserve(s.client(), charge)) {
      for (uint64_t tag : tags) s.EraseLocked(s.watched.find(tag));
      return vorn::Refuse(Named(entry.domain) + *refused);
    }
    w.charge = charge;
  }
  for (const zebx::WatchSetEntry& entry : entries) {
    if (std::optional<std::string> refused = s.Park(entry.tag)) {
      // None of them, then.
      (void)remove(std::vector<uint64_t>(tags.begin(), tags.end()));
      return vorn::Refuse(*refused);
    }
  }
  std::optional<zebx::WatchSetAnswer> waiting;
  zebx::WatchSetBatch batch;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.news.empty()) waiting = s.TakeWaitingLocked(&batch);
  }
  if (waiting) waiting->Answer(batch);
  return zebx::Result<void>();
}

zebx::Result<void> WatchSet::remove(const std::vector<uint64_t>& tags) {
  State& s = *state_;
  std::vector<std::pair<std::shared_ptr<ChangeFeed>, WatchIndex::Id>> parkings;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::unordered_set<uint64_t> removed(tags.begin(), tags.end());
    for (uint64_t tag : tags) {
      auto found = s.watched.find(tag);
      if (found == s.watched.end()) continue;
      if (found->second.id != 0) parkings.emplace_back(found->second.feed, found->second.id);
      s.EraseLocked(found);
    }
    s.news.erase(std::remove_if(s.news.begin(), s.news.end(),
                                [&](const zebx::WatchSetItem& item) {
                                  return removed.count(item.tag) != 0;
                                }),
                 s.news.end());
  }
  for (auto& [feed, id] : parkings) feed->Disarm(id);
  return zebx::Result<void>();
}

zebx::Result<zebx::WatchSetBatch> WatchSet::next(uint32_t) {
  state_->ParkAnswered();
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->TakeNewsLocked();
}

void WatchSet::startNext(uint32_t hold_ms, zebx::WatchSetAnswer answer) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.parked) {
      answer.Answer(vorn::Refuse("a watch set answers one next at a time"));
      return;
    }
  }
  s.ParkAnswered();
  zebx::WatchSetBatch batch;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.news.empty() || hold_ms == 0) {
      batch = s.TakeNewsLocked();
    } else {
      s.parked = std::move(answer);
      const uint64_t serial = ++s.parked_serial;
      const auto hold =
          std::min<std::chrono::milliseconds>(std::chrono::milliseconds(hold_ms), ChangeFeed::kMostHold);
      std::weak_ptr<State> weak = s.weak_from_this();
      s.hold = timer_->At(HoldTimer::Clock::now() + hold, [weak, serial] {
        if (std::shared_ptr<State> state = weak.lock()) state->HoldEnded(serial);
      });
      return;
    }
  }
  answer.Answer(batch);
}

}  // namespace zeb::settingsd
