#ifndef VORN_SOCKET_WAKE_TIMER_H
#define VORN_SOCKET_WAKE_TIMER_H

#include "unique_fd.h"

namespace brel::shelf::vorn::uds {

// The wake-ups of the shared-memory path: a timerfd per side, both made by the
// server and handed to the client. A side that goes to sleep polls its own
// timer; the other side wakes it by arming that timer to expire at once. A
// woken side takes its wake-ups by disarming its timer, which also clears what
// expired. Nobody ever reads a timer.
//
// Why timers: a descriptor handed to another process shares its open file
// description with that process, file status flags included, so the peer can
// clear O_NONBLOCK whenever it likes; an eventfd's write (with the counter
// filled) or read (with it empty) then sleeps for as long as the peer wants.
// timerfd_settime and poll look at no such flag and never wait, whatever the
// peer did to the timer: the most a peer can do (arm it, disarm it, read it,
// set its ticks) is a wake-up too many or too few, which the sleeping words
// and the deadlines already cover.
//
// Why not a socketpair, whose every call can be made nonblocking: a socket's
// wake-ups are "sync" ones, on which the scheduler moves the woken thread to
// the waker's core, and two threads that hand calls over by spinning cannot do
// it on one core (measured: the small call's median went from 1.2 us to 15 us
// unless client and server were pinned to different cores). A timer's expiry
// wakes the sleeper the way an eventfd did.

// Both timers, close-on-exec. Throws std::runtime_error.
struct WakeTimers {
  UniqueFd server;  // the server sleeps on it; the client arms it
  UniqueFd client;  // the client sleeps on it; the server arms it
};
WakeTimers MakeWakeTimers();

// Wakes whoever sleeps on `fd` (arms it to expire in a nanosecond).
void Wake(int fd);
// Takes the wake-ups that came (disarms `fd`, clearing what expired). A
// wake-up sent after this expires anew.
void TakeWakes(int fd);
// True when `fd` is a timerfd: what a server must hand over as wake-ups.
bool IsWakeTimer(int fd);

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_WAKE_TIMER_H
