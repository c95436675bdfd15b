/*
 * Keeps an epoll set whose events carry 64-bit tokens, and runs many deadlines on the one timerfd
 * in that set. AddDeadline pushes into a heap with the earliest deadline on top; once the timer's
 * token is reported, TakeDueDeadlines pops what is due, sets the timer for the next deadline and
 * turns its watch on again. The heap and armed_at_ change together under timer_mutex_.
 */
#include "loop_shard.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brel::shelf::vorn::uds {

namespace {

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

LoopShard::LoopShard(int wake_fd) {
  epoll_fd_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd_.valid()) throw std::runtime_error(Errno("epoll_create1"));
  timer_fd_ = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer_fd_.valid()) throw std::runtime_error(Errno("timerfd_create"));
  // The timer is one-shot, so one waiter gets its event, and it stays silent until
  // TakeDueDeadlines re-enables it.
  if (!Add(wake_fd, kWakeToken, EPOLLIN) ||
      !Add(timer_fd_.get(), kTimerToken, EPOLLIN | EPOLLONESHOT)) {
    throw std::runtime_error(Errno("epoll_ctl"));
  }
}

bool LoopShard::Add(int fd, uint64_t token, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  return ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool LoopShard::Modify(int fd, uint64_t token, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  return ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void LoopShard::Remove(int fd) { ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

// An epoll descriptor is itself readable while events are pending, so polling it with a zero
// timeout consumes no one-shot event.
bool LoopShard::HasReadyEvents() const {
  pollfd p{epoll_fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void LoopShard::ArmTimerLocked() {
  itimerspec expiry{};
  if (!deadlines_.empty()) {
    const auto at = deadlines_.top().first;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    // Zero would disarm the timer: a deadline at the clock's origin is long past.
    const long long when = ns > 0 ? ns : 1;
    // 2500000000 ns becomes 2 s and 500000000 ns; tv_nsec must stay below one second.
    expiry.it_value.tv_sec = static_cast<time_t>(when / 1000000000);
    expiry.it_value.tv_nsec = static_cast<long>(when % 1000000000);
    armed_at_ = at;
  } else {
    armed_at_ = Clock::time_point::max();
  }
  ::timerfd_settime(timer_fd_.get(), TFD_TIMER_ABSTIME, &expiry, nullptr);
}

void LoopShard::AddDeadline(Clock::time_point at, uint64_t token) {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  deadlines_.emplace(at, token);
  // Only an earlier deadline costs a system call: with the timer set for second 5, adding second 8
  // changes nothing, adding second 3 rearms it.
  if (at < armed_at_) ArmTimerLocked();
}

std::vector<uint64_t> LoopShard::TakeDueDeadlines() {
  std::vector<uint64_t> due;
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
  // EPOLL_CTL_MOD checks readiness anew, so an expiry that passed since the timer was set is still
  // reported.
  Modify(timer_fd_.get(), kTimerToken, EPOLLIN | EPOLLONESHOT);
  return due;
}

}  // namespace brel::shelf::vorn::uds
