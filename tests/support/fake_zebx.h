/*
 * Holds settings by domain behind one shared revision counter, with each domain object a thin view
 * that locks its store and works on the store's maps. Writes, removals and replacements funnel
 * into Commit, which updates the data, appends to the log and collects the parked watches that now
 * have an answer. Reads come from the data map, while watches are answered from the log by
 * comparing revisions. A watch with nothing to report waits in the parked list until a later
 * commit or ReleaseParked answers it.
 */
#ifndef ZEB_TESTS_SUPPORT_FAKE_ZEBX_H
#define ZEB_TESTS_SUPPORT_FAKE_ZEBX_H

// An in-memory server of the extended interface for the module's tests: every
// domain in a map, every commit in a log, and watches parked until a commit
// matches them. It answers as the reference daemon does, in far fewer lines;
// the daemon's own store and feed have tests of their own.
//
// Knobs for failure paths: RefuseWatches(n) refuses the next n watch calls,
// ResyncBelow(r) answers a resync for a watch after an older revision (as a
// server that kept less history). Thread-safe: one mutex guards everything;
// parked answers are given outside it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zeb/zebx.h"

namespace zeb_test {

namespace zebx = brel::iface::zebx;

// Must be owned by a std::shared_ptr before openDomain is called, because that uses
// shared_from_this() to give each domain a reference to its store.
class FakeZebx final : public zebx::IZebxServer,
                       public std::enable_shared_from_this<FakeZebx> {
 public:
  static constexpr zebx::HistoryId kHistory = 42;

  class Domain final : public zebx::IDomain {
   public:
    Domain(std::shared_ptr<FakeZebx> store, std::string name)
        : store_(std::move(store)), name_(std::move(name)) {}

    zebx::Result<std::vector<std::string>> listKeys() override {
      std::lock_guard<std::mutex> lock(store_->mutex_);
      std::vector<std::string> keys;
      for (const auto& entry : store_->data_[name_]) keys.push_back(entry.first);
      return keys;
    }
    // An empty key list reads the whole domain in key order. Otherwise entries follow the order of
    // the request, absent keys are skipped and a key asked for twice appears twice. The mark is
    // taken under the same lock as the entries, so a watch started from it misses no later commit.
    zebx::Result<zebx::Snapshot> read(const std::vector<std::string>& keys) override {
      std::lock_guard<std::mutex> lock(store_->mutex_);
      zebx::Snapshot snapshot;
      snapshot.mark = store_->MarkLocked();
      const auto& domain = store_->data_[name_];
      if (keys.empty()) {
        for (const auto& entry : domain) snapshot.entries.push_back(entry.second);
      }
      for (const std::string& key : keys) {
        auto it = domain.find(key);
        if (it != domain.end()) snapshot.entries.push_back(it->second);
      }
      return snapshot;
    }
    zebx::Result<zebx::Revision> write(const std::vector<brel::iface::zeb::SettingItem>& items) override {
      return store_->Commit(name_, Sets(items), false);
    }
    zebx::Result<zebx::RemoveResult> remove(const std::vector<std::string>& keys) override {
      std::vector<zebx::Change> changes;
      for (const std::string& key : keys) changes.push_back({zebx::Change::Kind::kRemoved, key, "", 0});
      zebx::RemoveResult result;
      // Commit lists only the keys that existed. If none did, the revision returned is the current
      // one, unchanged.
      result.revision = store_->Commit(name_, changes, false, &result.removed);
      return result;
    }
    zebx::Result<zebx::Revision> replace(const std::vector<brel::iface::zeb::SettingItem>& items) override {
      return store_->Commit(name_, Sets(items), true);
    }
    zebx::Result<zebx::RevisionMark> revision() override { return store_->revision(); }
    zebx::Result<zebx::WatchBatch> watch(const zebx::WatchRequest& request) override {
      std::lock_guard<std::mutex> lock(store_->mutex_);
      return store_->AnswerLocked(name_, request);
    }
    // Answers at once when there is something to report or hold_ms is 0, and parks the request
    // otherwise. Beyond that test hold_ms is not used here: no timer ends a parked watch.
    void startWatch(const zebx::WatchRequest& request, zebx::WatchAnswer answer) override {
      std::unique_lock<std::mutex> lock(store_->mutex_);
      if (store_->refuse_watches > 0) {
        --store_->refuse_watches;
        // The mutex is not recursive, so it is released before answering, in case the receiver
        // calls back into the store.
        lock.unlock();
        answer.Answer(brel::shelf::vorn::Refuse("watches are refused for a while"));
        return;
      }
      zebx::WatchBatch batch = store_->AnswerLocked(name_, request);
      if (batch.kind != zebx::WatchBatch::Kind::kNothingNew || request.hold_ms == 0) {
        lock.unlock();
        answer.Answer(batch);
        return;
      }
      // Still under the lock taken before the log was searched, so no commit can slip in between
      // the search and the parking and go unnoticed.
      store_->parked_.push_back(Parked{name_, request, answer});
    }

   private:
    static std::vector<zebx::Change> Sets(const std::vector<brel::iface::zeb::SettingItem>& items) {
      std::vector<zebx::Change> changes;
      for (const auto& item : items) {
        changes.push_back({zebx::Change::Kind::kSet, item.getKey(), item.getValue(), 0});
      }
      return changes;
    }

    const std::shared_ptr<FakeZebx> store_;
    const std::string name_;
  };

  zebx::Result<std::vector<std::string>> listDomains() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& domain : data_) {
      // Looking up a domain by operator[] creates an empty map for it, and removing its last key
      // leaves one behind. Neither counts as an existing domain.
      if (!domain.second.empty()) names.push_back(domain.first);
    }
    return names;
  }
  zebx::Result<std::shared_ptr<zebx::IDomain>> openDomain(const std::string& name) override {
    if (name == "refused") return brel::shelf::vorn::Refuse("domain \"refused\" is refused");
    std::lock_guard<std::mutex> lock(mutex_);
    // One object per name: opening a name again returns the same domain until Clear drops the
    // table.
    auto& domain = domains_[name];
    if (!domain) domain = std::make_shared<Domain>(shared_from_this(), name);
    return std::shared_ptr<zebx::IDomain>(domain);
  }
  zebx::Result<zebx::RevisionMark> revision() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return MarkLocked();
  }

  // Answers every parked watch with nothing new, as a server stopping does.
  void ReleaseParked() {
    std::vector<Parked> parked;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      parked.swap(parked_);
    }
    for (auto& p : parked) p.answer.Answer(brel::shelf::vorn::Refuse("the fake stops"));
  }
  size_t ParkedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_.size();
  }
  // Breaks the cycle domain -> store -> domain.
  void Clear() {
    ReleaseParked();
    std::lock_guard<std::mutex> lock(mutex_);
    domains_.clear();
  }

  void RefuseWatches(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_watches = count;
  }
  // Does not wake parked watches itself; one that falls below the new limit gets its resync at the
  // next commit.
  void ResyncBelow(zebx::Revision revision) {
    std::lock_guard<std::mutex> lock(mutex_);
    resync_below = revision;
  }

 private:
  int refuse_watches = 0;           // guarded by mutex_
  zebx::Revision resync_below = 0;  // guarded by mutex_

  struct Parked {
    std::string domain;
    zebx::WatchRequest request;
    zebx::WatchAnswer answer;
  };
  struct Logged {
    std::string domain;
    zebx::Change change;
  };

  zebx::RevisionMark MarkLocked() const { return zebx::RevisionMark{kHistory, revision_}; }

  // The caller holds mutex_. With revision_ at 5 and resync_below at 3, a watch after 2 gets a
  // resync, after 3 gets the matching changes of 4 and 5, after 5 gets nothing new, and after 6, a
  // revision not reached yet, a resync. A history of 0 is accepted as matching; any other must
  // equal kHistory.
  zebx::WatchBatch AnswerLocked(const std::string& domain, const zebx::WatchRequest& request) const {
    zebx::WatchBatch batch;
    batch.reached = MarkLocked();
    if ((request.after.history != 0 && request.after.history != kHistory) ||
        request.after.revision > revision_ || request.after.revision < resync_below) {
      batch.kind = zebx::WatchBatch::Kind::kResync;
      return batch;
    }
    for (const Logged& logged : log_) {
      if (logged.domain == domain && logged.change.revision > request.after.revision &&
          request.filter.Matches(logged.change.key)) {
        batch.changes.push_back(logged.change);
      }
    }
    batch.kind = batch.changes.empty() ? zebx::WatchBatch::Kind::kNothingNew
                                       : zebx::WatchBatch::Kind::kChanges;
    return batch;
  }

  // Applies all changes as one revision and returns it. Takes mutex_ itself, so call it without
  // the lock.
  zebx::Revision Commit(const std::string& domain, std::vector<zebx::Change> changes, bool replace,
                        std::vector<std::string>* removed = nullptr) {
    std::vector<std::pair<zebx::WatchAnswer, zebx::WatchBatch>> answers;
    zebx::Revision revision;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& data = data_[domain];
      // A replace becomes sets plus removals of the keys not named: with a and b stored, replacing
      // by a alone adds a removal of b, and both changes share one revision.
      if (replace) {
        for (const auto& entry : data) {
          bool kept = false;
          for (const auto& c : changes) kept = kept || c.key == entry.first;
          if (!kept) changes.push_back({zebx::Change::Kind::kRemoved, entry.first, "", 0});
        }
      }
      std::vector<zebx::Change> made;
      for (zebx::Change& change : changes) {
        // Removing an absent key is no change. A set always counts, even with an equal value.
        if (change.kind == zebx::Change::Kind::kRemoved && data.count(change.key) == 0) continue;
        made.push_back(change);
      }
      // Nothing changed, so the revision stays, nothing is logged and no watch is woken.
      if (made.empty()) return revision_;
      revision = ++revision_;
      for (zebx::Change& change : made) {
        change.revision = revision;
        if (change.kind == zebx::Change::Kind::kSet) {
          data[change.key] = zebx::Entry{change.key, change.value, revision};
        } else {
          data.erase(change.key);
          if (removed != nullptr) removed->push_back(change.key);
        }
        log_.push_back(Logged{domain, change});
      }
      // Runs after the whole commit is logged, so a woken watch gets all its matching changes in
      // one batch. Watches on other domains or keys normally stay parked.
      for (auto it = parked_.begin(); it != parked_.end();) {
        zebx::WatchBatch batch = AnswerLocked(it->domain, it->request);
        if (batch.kind == zebx::WatchBatch::Kind::kNothingNew) {
          ++it;
          continue;
        }
        answers.emplace_back(it->answer, std::move(batch));
        it = parked_.erase(it);
      }
    }
    for (auto& a : answers) a.first.Answer(a.second);
    return revision;
  }

  mutable std::mutex mutex_;
  zebx::Revision revision_ = 0;
  std::map<std::string, std::map<std::string, zebx::Entry>> data_;
  std::map<std::string, std::shared_ptr<Domain>> domains_;
  std::vector<Logged> log_;
  std::vector<Parked> parked_;
};

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_FAKE_ZEBX_H
