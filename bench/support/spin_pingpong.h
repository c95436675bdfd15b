#ifndef ZEB_BENCH_SPIN_PINGPONG_H
#define ZEB_BENCH_SPIN_PINGPONG_H

// The floor under any call through shared memory: two processes handing a
// message of one shape back and forth through a slot each way of a shared
// mapping, both spinning: no system call and no sleep, one copy of each
// message in and one out, so nothing through shared memory can be faster.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zeb_bench {

class SpinPingPong {
 public:
  // Forks the answering process; throws std::runtime_error when it cannot.
  SpinPingPong(size_t request_bytes, size_t reply_bytes);
  ~SpinPingPong();
  SpinPingPong(const SpinPingPong&) = delete;
  SpinPingPong& operator=(const SpinPingPong&) = delete;

  // One round trip: the request copied in, the reply copied out.
  void Call();

 private:
  struct Control {
    alignas(64) std::atomic<uint32_t> request{0};
    alignas(64) std::atomic<uint32_t> reply{0};
    alignas(64) std::atomic<uint32_t> stop{0};
  };
  // The child: answers until told to stop, or for a minute at most.
  void Serve();

  const size_t request_bytes_;
  const size_t reply_bytes_;
  size_t bytes_ = 0;
  Control* control_ = nullptr;
  uint8_t* request_ = nullptr;
  uint8_t* reply_ = nullptr;
  pid_t child_ = -1;
  uint32_t sequence_ = 0;
  std::vector<uint8_t> out_, in_;
};

}  // namespace zeb_bench

#endif  // ZEB_BENCH_SPIN_PINGPONG_H
