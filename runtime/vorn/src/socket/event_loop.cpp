#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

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

std::shared_ptr<EventLoop> EventLoop::Start(const Options& options,
                                            std::shared_ptr<Handler> handler) {
  std::shared_ptr<EventLoop> loop(new EventLoop(options, handler));
  std::lock_guard<std::mutex> lock(loop->mutex_);
  const unsigned initial = std::max(1u, std::min(options.initial_threads, options.max_threads));
  try {
    for (unsigned i = 0; i < initial; ++i) loop->Spawn();
  } catch (...) {
    if (loop->threads_.empty()) throw;  // with at least one thread the loop works
  }
  return loop;
}

EventLoop::EventLoop(const Options& options, const std::shared_ptr<Handler>& handler)
    : options_(options), handler_(handler) {
  epoll_fd_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd_.valid()) throw std::runtime_error(Errno("epoll_create1"));
  wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_.valid()) throw std::runtime_error(Errno("eventfd"));
  timer_fd_ = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer_fd_.valid()) throw std::runtime_error(Errno("timerfd_create"));
  // The wake descriptor is level-triggered: once Stop makes it readable, every
  // thread sees it, now or whenever it next waits.
  if (!Add(wake_fd_.get(), kWakeToken, EPOLLIN) ||
      !Add(timer_fd_.get(), kTimerToken, EPOLLIN | EPOLLONESHOT)) {
    throw std::runtime_error(Errno("epoll_ctl"));
  }
}

EventLoop::~EventLoop() = default;

bool EventLoop::Add(int fd, uint64_t token, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  return ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::Modify(int fd, uint64_t token, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  return ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::Remove(int fd) { ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::Spawn() {
  std::shared_ptr<EventLoop> self = shared_from_this();
  threads_.emplace_back([self] { self->Run(); });
  total_.fetch_add(1, std::memory_order_relaxed);
}

bool EventLoop::OnLoopThread() const { return t_loop == this; }

void EventLoop::TakeBusy() {
  const unsigned busy = busy_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (busy < total_.load(std::memory_order_acquire)) return;
  // Nobody is left waiting: whatever comes next would wait for a thread.
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_.load(std::memory_order_relaxed)) return;
  const unsigned total = total_.load(std::memory_order_relaxed);
  if (busy_.load(std::memory_order_acquire) < total) return;  // one came back meanwhile
  if (total >= options_.max_threads) {
    saturated_log_.Write(options_.name + ": all " + std::to_string(total) +
                         " server threads are busy; requests wait for one (VORN_SERVER_THREADS)");
    return;
  }
  try {
    Spawn();
  } catch (const std::exception& e) {
    saturated_log_.Write(options_.name + ": cannot start another server thread: " + e.what());
    return;
  }
  if (!grew_) {
    grew_ = true;
    LogLine(options_.name + ": all " + std::to_string(total) +
            " server threads were busy; the pool grows as needed, up to " +
            std::to_string(options_.max_threads) + " (VORN_SERVER_THREADS)");
  }
}

void EventLoop::Run() noexcept {
  t_loop = this;
  for (;;) {
    epoll_event ev{};
    const int n = ::epoll_wait(epoll_fd_.get(), &ev, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      LogLine(options_.name + ": " + Errno("epoll_wait"));
      std::this_thread::sleep_for(kWaitFailureBackoff);
      continue;
    }
    if (n == 0) continue;
    if (ev.data.u64 == kWakeToken || stopping_.load(std::memory_order_acquire)) break;
    TakeBusy();
    if (ev.data.u64 == kTimerToken) {
      RunDeadlines();
    } else if (std::shared_ptr<Handler> handler = handler_.lock()) {
      handler->OnEvent(ev.data.u64, ev.events);
    }
    busy_.fetch_sub(1, std::memory_order_acq_rel);
  }
  t_loop = nullptr;
}

void EventLoop::ArmTimerLocked() {
  itimerspec spec{};
  if (!deadlines_.empty()) {
    const auto at = deadlines_.top().first;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    // Zero would disarm the timer: a deadline at the clock's origin is long past.
    const long long when = ns > 0 ? ns : 1;
    spec.it_value.tv_sec = static_cast<time_t>(when / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(when % 1000000000);
    armed_at_ = at;
  } else {
    armed_at_ = Clock::time_point::max();
  }
  ::timerfd_settime(timer_fd_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void EventLoop::AddDeadline(Clock::time_point at, uint64_t token) {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  deadlines_.emplace(at, token);
  if (at < armed_at_) ArmTimerLocked();
}

void EventLoop::RunDeadlines() {
  std::vector<uint64_t> due;
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    uint64_t expirations = 0;
    ssize_t ignored = ::read(timer_fd_.get(), &expirations, sizeof expirations);
    (void)ignored;  // EAGAIN: fired for a deadline that was moved; nothing to clear
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.top().first <= now) {
      due.push_back(deadlines_.top().second);
      deadlines_.pop();
    }
    ArmTimerLocked();
    Modify(timer_fd_.get(), kTimerToken, EPOLLIN | EPOLLONESHOT);
  }
  std::shared_ptr<Handler> handler = handler_.lock();
  if (!handler) return;
  for (uint64_t token : due) handler->OnDeadline(token);
}

void EventLoop::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.exchange(true)) return;
    threads.swap(threads_);
  }
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_.get(), &one, sizeof one);
  (void)ignored;  // a full counter still wakes every thread
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace brel::shelf::vorn::uds
