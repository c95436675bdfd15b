#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brel::shelf::vorn::uds {

namespace {

thread_local const EventLoop* t_loop = nullptr;

// After epoll_wait fails for a reason other than a signal (it should not),
// wait this long before trying again so the thread does not spin.
constexpr std::chrono::milliseconds kWaitFailureBackoff{10};

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// One pool thread. Its own cache line: `seq` is written twice per call.
struct alignas(64) EventLoop::Worker {
  // Odd while the thread runs a call: the watcher tells a thread stuck in one
  // call (odd, unchanged since its last look) from a busy one.
  std::atomic<uint32_t> seq{0};
  EventLoop* loop = nullptr;
  unsigned shard = 0;
  uint32_t seen = 0;     // the watcher's: seq at its last look
  bool retired = false;  // guarded by mutex_
  std::thread thread;    // guarded by mutex_
};

thread_local EventLoop::Worker* EventLoop::t_worker = nullptr;

EventLoop::CallScope::CallScope() : worker_(t_worker) {
  if (worker_ != nullptr) worker_->loop->BeginCall(worker_);
}

EventLoop::CallScope::~CallScope() {
  if (worker_ == nullptr) return;
  worker_->seq.store(worker_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::shared_ptr<EventLoop> EventLoop::Start(const Options& options,
                                            std::shared_ptr<Handler> handler) {
  std::shared_ptr<EventLoop> loop(new EventLoop(options, handler));
  const unsigned max_threads = std::max(1u, options.max_threads);
  // Base threads take at most half the maximum.
  const unsigned room = std::max(1u, max_threads / 2);
  const unsigned per_shard = std::max(1u, std::min(options.threads_per_shard, room));
  const unsigned wanted = std::max(1u, std::min(options.initial_threads, room / per_shard));
  std::lock_guard<std::mutex> lock(loop->mutex_);
  // Never reallocated: the threads index it while more shards are made.
  loop->shards_.reserve(wanted);
  for (unsigned i = 0; i < wanted; ++i) {
    try {
      loop->shards_.push_back(std::make_unique<LoopShard>(loop->wake_fd_.get()));
      const unsigned k = static_cast<unsigned>(loop->shards_.size() - 1);
      // Set first: the threads read it as soon as they run.
      loop->shards_[k]->base_threads.store(per_shard, std::memory_order_relaxed);
      for (unsigned t = 0; t < per_shard; ++t) loop->SpawnLocked(k);
    } catch (const std::exception& e) {
      // A shard keeps the threads it got; one without any would serve nobody:
      // the loop works with the shards it has, if any.
      LoopShard& last = *loop->shards_.back();
      const unsigned got = last.threads.load(std::memory_order_relaxed);
      if (got == 0) loop->shards_.pop_back();
      if (got > 0) last.base_threads.store(got, std::memory_order_relaxed);
      if (loop->shards_.empty()) throw;
      LogLine(options.name + ": serving with " + std::to_string(loop->workers_.size()) +
              " threads: " + e.what());
      break;
    }
  }
  // Growing needs the watcher and room for one more thread besides it.
  const unsigned base = static_cast<unsigned>(loop->workers_.size());
  loop->worker_limit_ = base;
  if (max_threads >= base + 2) {
    try {
      loop->watcher_ = std::thread([loop] { loop->Watch(); });
      loop->worker_limit_ = max_threads - 1;
    } catch (const std::exception& e) {
      LogLine(options.name + ": the server pool cannot grow: " + e.what());
    }
  }
  return loop;
}

EventLoop::EventLoop(const Options& options, const std::shared_ptr<Handler>& handler)
    : options_(options), handler_(handler) {
  wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_.valid()) throw std::runtime_error(Errno("eventfd"));
}

EventLoop::~EventLoop() = default;

unsigned EventLoop::Assign() {
  const unsigned n = shards();
  // Ties go round, so that connections opened together spread out.
  const unsigned start = next_shard_.fetch_add(1, std::memory_order_relaxed) % n;
  unsigned best = start;
  unsigned least = shards_[start]->connections.load(std::memory_order_relaxed);
  for (unsigned i = 1; i < n && least > 0; ++i) {
    const unsigned k = (start + i) % n;
    const unsigned count = shards_[k]->connections.load(std::memory_order_relaxed);
    if (count < least) {
      best = k;
      least = count;
    }
  }
  shards_[best]->connections.fetch_add(1, std::memory_order_relaxed);
  return best;
}

void EventLoop::Release(unsigned shard) {
  shards_[shard]->connections.fetch_sub(1, std::memory_order_relaxed);
}

bool EventLoop::Add(unsigned shard, int fd, uint64_t token, uint32_t events) {
  return shards_[shard]->Add(fd, token, events);
}

bool EventLoop::Modify(unsigned shard, int fd, uint64_t token, uint32_t events) {
  return shards_[shard]->Modify(fd, token, events);
}

void EventLoop::Remove(unsigned shard, int fd) { shards_[shard]->Remove(fd); }

void EventLoop::AddDeadline(unsigned shard, Clock::time_point at, uint64_t token) {
  shards_[shard]->AddDeadline(at, token);
}

bool EventLoop::OnLoopThread() const { return t_loop == this; }

void EventLoop::SpawnLocked(unsigned shard) {
  auto worker = std::make_unique<Worker>();
  worker->loop = this;
  worker->shard = shard;
  Worker* raw = worker.get();
  std::shared_ptr<EventLoop> self = shared_from_this();
  // Counted first: the new thread reads its shard's count before it waits.
  shards_[shard]->threads.fetch_add(1, std::memory_order_relaxed);
  total_.fetch_add(1, std::memory_order_relaxed);
  try {
    worker->thread = std::thread([self, raw] { self->Work(raw); });
  } catch (...) {
    shards_[shard]->threads.fetch_sub(1, std::memory_order_relaxed);
    total_.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
  workers_.push_back(std::move(worker));
}

void EventLoop::BeginCall(Worker* worker) {
  // Sequentially consistent with the watcher's going to sleep (Watch): either
  // it sees this thread in a call, or this thread sees it asleep and wakes it.
  worker->seq.store(worker->seq.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  if (watcher_asleep_.load(std::memory_order_seq_cst)) WakeWatcher();
}

void EventLoop::Work(Worker* worker) noexcept {
  t_loop = this;
  t_worker = worker;
  // Held for the thread's life rather than per event: one reference count
  // shared by every thread would be written twice per call.
  const std::shared_ptr<Handler> handler = handler_.lock();
  LoopShard& shard = *shards_[worker->shard];
  const int retire_ms = static_cast<int>(options_.retire_after.count());
  while (handler) {
    const int timeout = shard.threads.load(std::memory_order_relaxed) >
                                shard.base_threads.load(std::memory_order_relaxed)
                            ? retire_ms
                            : -1;
    epoll_event ev{};
    const int n = ::epoll_wait(shard.fd(), &ev, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      LogLine(options_.name + ": " + Errno("epoll_wait"));
      std::this_thread::sleep_for(kWaitFailureBackoff);
      continue;
    }
    if (stopping_.load(std::memory_order_acquire)) break;
    if (n == 0) {
      if (Retire(worker)) break;
      continue;
    }
    if (ev.data.u64 == LoopShard::kWakeToken) break;
    if (ev.data.u64 == LoopShard::kTimerToken) {
      for (uint64_t token : shard.TakeDueDeadlines()) handler->OnDeadline(token);
    } else {
      handler->OnEvent(ev.data.u64, ev.events);
    }
  }
  t_worker = nullptr;
  t_loop = nullptr;
}

bool EventLoop::Retire(Worker* worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  LoopShard& shard = *shards_[worker->shard];
  if (stopping_.load() || shard.threads.load(std::memory_order_relaxed) <=
                              shard.base_threads.load(std::memory_order_relaxed)) {
    return false;
  }
  shard.threads.fetch_sub(1, std::memory_order_relaxed);
  total_.fetch_sub(1, std::memory_order_relaxed);
  worker->retired = true;  // joined by the watcher, or by Stop
  return true;
}

void EventLoop::WakeWatcher() {
  if (!watcher_asleep_.exchange(false)) return;
  { std::lock_guard<std::mutex> lock(watch_mutex_); }
  watch_cv_.notify_one();
}

void EventLoop::Watch() noexcept {
  // Looks that find nothing come further and further apart before the watcher
  // sleeps: after a burst of calls the server wakes a few times rather than
  // once a period, while a steady stream of calls is still looked at every
  // period and never pays for waking the watcher.
  const auto fastest = options_.watch_period;
  const auto slowest = std::max(fastest, kSlowestQuietLook);
  const auto quiet_before_sleep = fastest * kQuietPeriodsBeforeSleep;
  auto period = fastest;
  std::chrono::milliseconds quiet{0};
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(watch_mutex_);
      if (watch_cv_.wait_for(lock, period, [this] { return stopping_.load(); })) return;
    }
    if (Look()) {
      period = fastest;
      quiet = std::chrono::milliseconds(0);
      continue;
    }
    quiet += period;
    if (quiet >= quiet_before_sleep) {
      SleepUntilWork();
      if (stopping_.load()) return;
      period = fastest;
      quiet = std::chrono::milliseconds(0);
    } else {
      period = std::min(period * 2, slowest);
    }
  }
}

void EventLoop::SleepUntilWork() {
  watcher_asleep_.store(true, std::memory_order_seq_cst);
  // A call that began before its thread could see the flag is seen here.
  bool working = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& w : workers_) {
      if (!w->retired && w->seq.load(std::memory_order_seq_cst) != w->seen) working = true;
    }
  }
  std::unique_lock<std::mutex> lock(watch_mutex_);
  if (working) {
    watcher_asleep_.store(false);
    return;
  }
  watch_cv_.wait(lock, [this] { return !watcher_asleep_.load() || stopping_.load(); });
}

bool EventLoop::Look() {
  bool worked = false;
  std::vector<std::thread> retired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.load()) return false;
    worked = LookLocked(&retired);
  }
  // Each has left its loop already: joining only waits for it to unwind.
  for (std::thread& t : retired) t.join();
  return worked;
}

bool EventLoop::LookLocked(std::vector<std::thread>* retired) {
  bool worked = false;
  // A shard is stuck when every thread of it is inside the same call as at
  // the last look.
  std::vector<bool> stuck(shards_.size(), true);
  for (auto it = workers_.begin(); it != workers_.end();) {
    Worker& w = **it;
    if (w.retired) {
      retired->push_back(std::move(w.thread));
      it = workers_.erase(it);
      continue;
    }
    const uint32_t seq = w.seq.load(std::memory_order_seq_cst);
    if (seq != w.seen || (seq & 1) != 0) worked = true;
    if ((seq & 1) == 0 || seq != w.seen) stuck[w.shard] = false;
    w.seen = seq;
    ++it;
  }
  for (unsigned k = 0; k < shards_.size(); ++k) {
    if (!stuck[k] || !shards_[k]->HasReadyEvents()) continue;
    const unsigned total = total_.load(std::memory_order_relaxed);
    if (total >= worker_limit_) {
      saturated_log_.Write(options_.name + ": all " + std::to_string(total) +
                           " server threads are busy; requests wait for one "
                           "(VORN_SERVER_THREADS)");
      continue;
    }
    try {
      SpawnLocked(k);
    } catch (const std::exception& e) {
      saturated_log_.Write(options_.name + ": cannot start another server thread: " + e.what());
      continue;
    }
    if (!grew_) {
      grew_ = true;
      LogLine(options_.name + ": requests waited while calls kept server threads busy; the pool "
              "grows as needed, up to " + std::to_string(options_.max_threads) +
              " (VORN_SERVER_THREADS)");
    }
  }
  return worked;
}

void EventLoop::Stop() {
  std::vector<std::unique_ptr<Worker>> workers;
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.exchange(true)) return;
    workers.swap(workers_);
    watcher = std::move(watcher_);
  }
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_.get(), &one, sizeof one);
  (void)ignored;  // a full counter still wakes every thread
  { std::lock_guard<std::mutex> lock(watch_mutex_); }
  watch_cv_.notify_all();
  for (auto& w : workers) {
    if (!w->thread.joinable()) continue;
    if (w->thread.get_id() == std::this_thread::get_id()) {
      // It goes on using its Worker until it ends: the loop keeps it.
      w->thread.detach();
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.push_back(std::move(w));
    } else {
      w->thread.join();
    }
  }
  if (watcher.joinable()) watcher.join();
}

}  // namespace brel::shelf::vorn::uds
