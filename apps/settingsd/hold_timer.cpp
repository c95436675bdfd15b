#include "hold_timer.h"

namespace zeb::settingsd {

HoldTimer::HoldTimer() = default;

HoldTimer::~HoldTimer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

HoldTimer::Id HoldTimer::At(Clock::time_point when, std::function<void()> callback) {
  bool earliest = false;
  Id id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Started on first use: a server whose clients never wait on a set
    // holds no thread for it.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    id = next_id_++;
    auto placed = due_.emplace(Key{when, id}, std::move(callback)).first;
    when_.emplace(id, when);
    earliest = placed == due_.begin();
  }
  if (earliest) wake_.notify_one();
  return id;
}

bool HoldTimer::Cancel(Id id) {
  std::function<void()> dropped;  // let go of outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = when_.find(id);
  if (found == when_.end()) return false;
  auto due = due_.find(Key{found->second, id});
  dropped = std::move(due->second);
  due_.erase(due);
  when_.erase(found);
  return true;
}

void HoldTimer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    // A copy: the entry may be cancelled while the wait lets go of the lock.
    const Clock::time_point when = first->first.first;
    if (when > Clock::now()) {
      wake_.wait_until(lock, when);
      continue;
    }
    std::function<void()> callback = std::move(first->second);
    when_.erase(first->first.second);
    due_.erase(first);
    lock.unlock();
    callback();
    callback = nullptr;
    lock.lock();
  }
}

}  // namespace zeb::settingsd
