/*
 * Passes a request and a reply between a parent and its forked child through one shared mapping.
 * Call copies the request in and publishes a new sequence number; Serve, spinning in the child,
 * fills the reply and echoes that number, which ends the parent's wait. With a single slot each
 * way, calls must not overlap.
 */
#include "support/spin_pingpong.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

namespace zeb_bench {

namespace {

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

SpinPingPong::SpinPingPong(size_t request_bytes, size_t reply_bytes)
    : request_bytes_(request_bytes), reply_bytes_(reply_bytes) {
  bytes_ = sizeof(Control) + request_bytes + reply_bytes;
  void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
  control_ = new (p) Control();
  request_ = static_cast<uint8_t*>(p) + sizeof(Control);
  reply_ = request_ + request_bytes;
  child_ = ::fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  // The child must not return from the constructor into the caller's code; _exit also skips the
  // exit handlers and unflushed stdio buffers inherited from the parent.
  if (child_ == 0) {
    Serve();
    ::_exit(0);
  }
  out_.resize(request_bytes, 1);
  in_.resize(reply_bytes);
}

SpinPingPong::~SpinPingPong() {
  control_->stop.store(1);
  ::waitpid(child_, nullptr, 0);
  ::munmap(control_, bytes_);
}

void SpinPingPong::Call() {
  std::memcpy(request_, out_.data(), out_.size());
  const uint32_t sequence = ++sequence_;
  // The release store makes the copied request visible to a child that acquires this number.
  control_->request.store(sequence, std::memory_order_release);
  while (control_->reply.load(std::memory_order_acquire) != sequence) Pause();
  std::memcpy(in_.data(), reply_, in_.size());
}

void SpinPingPong::Serve() {
  std::vector<uint8_t> scratch(request_bytes_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  uint32_t last = 0;
  for (unsigned i = 0; control_->stop.load(std::memory_order_relaxed) == 0; ++i) {
    const uint32_t sequence = control_->request.load(std::memory_order_acquire);
    if (sequence != last) {
      std::memcpy(scratch.data(), request_, scratch.size());
      std::memset(reply_, scratch.empty() ? 0 : scratch[0], reply_bytes_);
      control_->reply.store(sequence, std::memory_order_release);
      last = sequence;
      continue;
    }
    Pause();
    // Reads the clock only on idle passes where i is a multiple of 65,536, so the other passes
    // don't pay for it.
    if ((i & 0xFFFF) == 0 && std::chrono::steady_clock::now() > until) return;
  }
}

}  // namespace zeb_bench
