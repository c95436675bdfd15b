#include "rix/rix_line.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace rix {

// A report must never kill its process: when stderr is a pipe whose reader is
// gone, write(2) raises SIGPIPE. The signal is blocked on this thread around the
// write and a SIGPIPE it raised is taken back, so the process's disposition is
// never changed (a library must not change it) and no other thread is affected.
namespace {

class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeBlocked() {
    if (!blocked_) return;
    if (raised_ && !was_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  void NoteBrokenPipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool blocked_ = false;
  bool raised_ = false;
};

}  // namespace

void WriteStderrLine(const std::string& line) noexcept {
  // One write(2) per line; a short write (pipe full, signal) continues where it
  // stopped, which can only split a line larger than PIPE_BUF.
  const int saved_errno = errno;
  SigpipeBlocked sigpipe;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) sigpipe.NoteBrokenPipe();
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  errno = saved_errno;
}

}  // namespace rix
