#ifndef ZEB_SETTINGSD_LIVE_OBJECTS_H
#define ZEB_SETTINGSD_LIVE_OBJECTS_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace zeb::settingsd {

// Objects made on demand by name and kept only while someone holds them.
//
// Get(name, make) answers the object of `name` while one lives, else a new
// one from make(). The table holds its objects weakly: an object lives as long
// as its holders do (for the daemon, the stubs of the clients that asked for
// it and the calls running on it), and its entry goes with it, so the table
// holds one entry per name in use, not per name ever asked.
//
// Threads: any. Of concurrent Gets of one name exactly one makes the object
// and all answer it. An object's entry is erased by the object's deleter,
// and only while it is expired, so a newer object of the same name that a Get
// made meanwhile keeps its place. No lock is held while an object is made or
// destroyed. Objects may outlive the table; their deleters then just delete.
template <typename T>
class LiveObjects final {
 public:
  // `make` returns a std::unique_ptr<T> (never empty) or throws, which leaves
  // the table as it was.
  template <typename Make>
  std::shared_ptr<T> Get(const std::string& name, Make make) {
    if (std::shared_ptr<T> live = Find(name)) return live;
    std::shared_ptr<T> made = Own(make(), name);
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::weak_ptr<T>& entry = state_->objects[name];
    if (std::shared_ptr<T> winner = entry.lock()) return winner;  // `made` goes unseen
    entry = made;
    return made;
  }

  // Names with an entry; for tests.
  size_t SizeForTesting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->objects.size();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    // A node per name: erasing gives its memory back, which a hash table's
    // bucket array would keep at its largest.
    std::map<std::string, std::weak_ptr<T>> objects;
  };

  std::shared_ptr<T> Find(const std::string& name) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->objects.find(name);
    return it != state_->objects.end() ? it->second.lock() : nullptr;
  }

  // Called with no lock held: should making the shared pointer fail, it
  // deletes the object through the deleter, which takes the lock.
  std::shared_ptr<T> Own(std::unique_ptr<T> object, const std::string& name) const {
    auto deleter = [weak = std::weak_ptr<State>(state_), name](T* p) {
      Forget(weak, name);
      delete p;
    };
    return std::shared_ptr<T>(object.release(), std::move(deleter));
  }

  static void Forget(const std::weak_ptr<State>& weak, const std::string& name) noexcept {
    const std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->objects.find(name);
    if (it != state->objects.end() && it->second.expired()) state->objects.erase(it);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_LIVE_OBJECTS_H
