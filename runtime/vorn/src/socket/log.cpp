#include "log.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace brel::shelf::vorn::uds {

namespace {

// Writes with SIGPIPE blocked on this thread, so that a stderr whose reader is
// gone costs the line, not the process; the process's SIGPIPE disposition is
// left as it is. A SIGPIPE this write raised is taken off the thread again.
void WriteToStderr(const char* data, size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  bool broke_pipe = false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(STDERR_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) broke_pipe = true;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (broke_pipe && !was_pending) {
    const timespec no_wait{0, 0};
    sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void LogLine(const std::string& text) noexcept {
  try {
    const std::string line = "vorn: " + text + "\n";
    WriteToStderr(line.data(), line.size());
  } catch (...) {
    // Out of memory for a log line: drop it.
  }
}

}  // namespace brel::shelf::vorn::uds
