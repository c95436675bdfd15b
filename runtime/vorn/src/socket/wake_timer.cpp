#include "wake_timer.h"

#include <sys/timerfd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brel::shelf::vorn::uds {

namespace {

UniqueFd MakeTimer() {
  UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd.valid()) throw std::runtime_error(std::string("timerfd_create: ") + std::strerror(errno));
  return fd;
}

void Set(int fd, long nanoseconds) {
  itimerspec when{};
  when.it_value.tv_nsec = nanoseconds;
  // Fails only for a descriptor that is no timer, which Adopt refused.
  ::timerfd_settime(fd, 0, &when, nullptr);
}

}  // namespace

WakeTimers MakeWakeTimers() {
  WakeTimers timers;
  timers.server = MakeTimer();
  timers.client = MakeTimer();
  return timers;
}

void Wake(int fd) { Set(fd, 1); }

void TakeWakes(int fd) { Set(fd, 0); }

bool IsWakeTimer(int fd) {
  itimerspec now{};
  return ::timerfd_gettime(fd, &now) == 0;
}

}  // namespace brel::shelf::vorn::uds
