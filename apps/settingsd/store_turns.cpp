/*
 * Hands the store's connections to calls. Readers come from a pool: a call reuses an idle one,
 * opens another while fewer than the limit are out, or waits until its deadline. The single writer
 * is a flag that passes from turn to turn. Whoever gives one back notifies the waiters, and each
 * wait tests its condition again under the mutex.
 */
#include "store_turns.h"

#include <utility>

namespace zeb::settingsd {

SettingsStore::ReaderLease::ReaderLease(SettingsStore& store, Clock::time_point deadline)
    : store_(store) {
  {
    std::unique_lock<std::mutex> lock(store_.pool_mutex_);
    bool timed_out = false;
    for (;;) {
      if (store_.closed_) store_.FailClosed();
      if (!store_.idle_readers_.empty()) {
        reader_ = std::move(store_.idle_readers_.back());
        store_.idle_readers_.pop_back();
        ++store_.readers_out_;
        return;
      }
      if (store_.readers_out_ < store_.limits_.read_connections) break;
      if (timed_out) store_.FailBusy("cannot read the settings");
      // After a timeout the loop goes round once more, so a reader returned at the last moment is
      // still taken before the call fails.
      timed_out = store_.pool_changed_.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    // Counted before the open: with a limit of 4 and 3 out, a caller arriving meanwhile sees 4 and
    // waits.
    ++store_.readers_out_;
  }
  // Opened outside the lock: it reads the file, and other calls go on meanwhile.
  try {
    reader_ = store_.OpenReader();
  } catch (...) {
    // A constructor that throws runs no destructor, so the count is given back here; reader_ is
    // still null.
    Return();
    throw;
  }
}

void SettingsStore::ReaderLease::Return() {
  std::unique_lock<std::mutex> lock(store_.pool_mutex_);
  if (reader_ && !store_.closed_) {
    store_.idle_readers_.push_back(std::move(reader_));
  } else if (reader_) {
    // Closed meanwhile: this connection goes before Close closes the writer.
    lock.unlock();
    reader_.reset();
    lock.lock();
  }
  --store_.readers_out_;
  store_.pool_changed_.notify_all();
}

SettingsStore::WriteTurn::WriteTurn(SettingsStore& store, Clock::time_point deadline,
                                    const char* what)
    : store_(store) {
  std::unique_lock<std::mutex> lock(store_.turn_mutex_);
  if (!store_.turn_free_.wait_until(lock, deadline, [this] { return !store_.turn_taken_; })) {
    store_.FailBusy(what);
  }
  store_.turn_taken_ = true;
}

SettingsStore::WriteTurn::WriteTurn(SettingsStore& store) : store_(store) {
  std::unique_lock<std::mutex> lock(store_.turn_mutex_);
  store_.turn_free_.wait(lock, [this] { return !store_.turn_taken_; });
  store_.turn_taken_ = true;
}

SettingsStore::WriteTurn::~WriteTurn() {
  {
    std::lock_guard<std::mutex> lock(store_.turn_mutex_);
    store_.turn_taken_ = false;
  }
  store_.turn_free_.notify_one();
}

}  // namespace zeb::settingsd
