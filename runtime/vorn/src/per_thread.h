#ifndef VORN_SRC_PER_THREAD_H
#define VORN_SRC_PER_THREAD_H

// A T for each thread, reached with a single thread-local access.
//
// A thread_local object with a destructor costs an initialisation check (a
// second thread-local access) every time it is reached; on the per-call paths
// of the runtime that adds up. Here the storage is trivially destructible and
// zero-initialised, the T is built on first use, and its destruction is
// registered once. From the moment it is destroyed at thread exit, Get answers
// null, so that objects destroyed later in the thread's exit (a stream another
// thread-local holds) fall back to plain allocation.

#include <new>

namespace brel::shelf::vorn {

template <typename T>
class PerThread {
 public:
  static T* Get() {
    Slot& slot = slot_;
    if (slot.state == kLive) return slot.object();
    if (slot.state == kGone) return nullptr;
    new (slot.storage) T();
    slot.state = kLive;
    static thread_local Destroyer destroyer;
    (void)destroyer;
    return slot.object();
  }

 private:
  enum State : unsigned char { kUnused, kLive, kGone };
  struct Slot {
    State state;
    alignas(T) unsigned char storage[sizeof(T)];
    T* object() { return std::launder(reinterpret_cast<T*>(storage)); }
  };
  struct Destroyer {
    ~Destroyer() {
      Slot& slot = slot_;
      slot.state = kGone;
      slot.object()->~T();
    }
  };
  static thread_local Slot slot_;
};

template <typename T>
thread_local typename PerThread<T>::Slot PerThread<T>::slot_;

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_PER_THREAD_H
