#include "memory_trim.h"

#include "vorn/testing.h"

#include <pthread.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brel::shelf::vorn {

namespace {

// A trim walks every arena holding its lock, which stalls threads allocating
// from it for a moment; once a second keeps that negligible under any churn of
// connections while memory still comes back within a second.
constexpr std::chrono::milliseconds kMinTrimInterval{1000};
// How long a trim waits after it is asked for: a connection goes on letting go
// of its parts for a moment after it asks, and connections that close together
// share the trim.
constexpr std::chrono::milliseconds kSettleDelay{100};

std::atomic<size_t> g_trims{0};

void TrimNow() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  g_trims.fetch_add(1, std::memory_order_relaxed);
}

class Trimmer {
 public:
  void Request() noexcept {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = true;
      // A child of fork has none of its parent's threads: it makes its own.
      if (owner_pid_ != ::getpid()) {
        std::thread(&Trimmer::Run, this).detach();
        owner_pid_ = ::getpid();
      }
      wake_.notify_one();
    } catch (...) {
      // No thread to be had: the memory stays with the allocator, as it would
      // without trimming; nothing is lost.
    }
  }

 private:
  void Run() noexcept {
#if defined(__GLIBC__)
    pthread_setname_np(pthread_self(), "vorn-trim");
#endif
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return pending_; });
      }
      // The asker is still letting go of things; a page keeps its memory while
      // any of them lives on it.
      std::this_thread::sleep_for(kSettleDelay);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = false;
      }
      TrimNow();
      // Requests meanwhile are served by one trim after the pause.
      std::this_thread::sleep_for(kMinTrimInterval);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;  // guarded by mutex_
  pid_t owner_pid_ = 0;   // guarded by mutex_: the process the thread runs in
};

Trimmer& TheTrimmer() {
  // Never destroyed: its thread waits on it until the process ends.
  static auto* trimmer = new Trimmer();
  return *trimmer;
}

}  // namespace

void RequestMemoryTrim() noexcept {
  try {
    TheTrimmer().Request();
  } catch (...) {
    // Could not even make the trimmer: as if no trim had been asked for.
  }
}

size_t MemoryTrimCount() { return g_trims.load(std::memory_order_relaxed); }

}  // namespace brel::shelf::vorn
