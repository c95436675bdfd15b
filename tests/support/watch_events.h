#ifndef ZEB_TESTS_SUPPORT_WATCH_EVENTS_H
#define ZEB_TESTS_SUPPORT_WATCH_EVENTS_H

// What a watch helper delivered, for a test thread to wait on.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "zeb/zebx_watch.h"

namespace zeb_test {

class WatchEvents {
 public:
  using Event = brel::iface::zebx::WatchEvent;

  explicit WatchEvents(std::chrono::milliseconds patience) : patience_(patience) {}

  brel::iface::zebx::Watch::Callback Callback() {
    return [this](const Event& e) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
      changed_.notify_all();
    };
  }
  // The events so far once `done` holds for them (or the patience ran out).
  std::vector<Event> Until(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, patience_, [&] { return done(events_); });
    return events_;
  }
  // The first `count` events, once there are that many (fewer after the wait).
  std::vector<Event> First(size_t count) {
    std::vector<Event> events =
        Until([count](const std::vector<Event>& e) { return e.size() >= count; });
    events.resize(std::min(count, events.size()));
    return events;
  }

 private:
  const std::chrono::milliseconds patience_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_WATCH_EVENTS_H
