// A client connection that offers the shared-memory path and then turns what
// the server handed over against the server: the wake-up descriptors made
// blocking, filled or closed, the sleeping words set, then calls that make the
// server use them (an answer through the region, which wakes a client that
// says it sleeps; requests slipped in while the server lingers after an
// answer, which it takes without being woken; a request larger than a slot,
// through the large region). Against a server that does a
// system call that can block on a descriptor it shares with its client, some
// of these leave a server thread asleep for good.
//
// Written from the frame and region layout (docs/architecture.md) by hand,
// with nothing of the runtime's own code, so that both sides are not wrong
// the same way. Nothing it does can block it: it is the one that tampered.
#ifndef ZEB_TESTS_SERVERS_WEDGING_CONNECTION_H
#define ZEB_TESTS_SERVERS_WEDGING_CONNECTION_H

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <vorn/little_endian.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zeb_hardening {

// What a row does, in its order; each row ends with a call that makes the
// server use what the others tampered with.
enum class WedgeMove {
  kBlocking,       // clears O_NONBLOCK on every wake-up descriptor received
  kFill,           // an eventfd's counter to its maximum, a timer expired with the most ticks
  kSleeping,       // sets both sleeping words: the server wakes the client after an answer
  kHangUp,         // closes the wake-up descriptors
  kCall,           // one call through the region
  kCallsBackToBack,  // each call placed as soon as the last answer came
  kLargeCall,      // one call whose request lies in the large region
};

// Every order of the three tamperings, each followed by either kind of call,
// and the descriptors closed before a call.
inline std::vector<std::vector<WedgeMove>> WedgeRows() {
  std::vector<std::vector<WedgeMove>> rows;
  std::vector<WedgeMove> order = {WedgeMove::kBlocking, WedgeMove::kFill, WedgeMove::kSleeping};
  do {
    for (WedgeMove call : {WedgeMove::kCall, WedgeMove::kCallsBackToBack, WedgeMove::kLargeCall}) {
      rows.push_back(order);
      rows.back().push_back(call);
    }
  } while (std::next_permutation(order.begin(), order.end()));
  rows.push_back({WedgeMove::kHangUp, WedgeMove::kCall});
  return rows;
}

class WedgingConnection {
 public:
  // The region's layout: a control block of 64-byte lines (request slot,
  // reply slot, the server's and the client's sleeping word), then the request
  // and the reply payload. A slot is state, sequence, length (u32 each); state
  // 1 a message, 2 a failure (shm-failures), 3 a message in the large region,
  // whose first half takes requests.
  static constexpr size_t kSlotBytes = 16 * 1024;
  static constexpr size_t kControlBytes = 256;
  static constexpr size_t kRegionBytes = kControlBytes + 2 * kSlotBytes;
  static constexpr size_t kRequestSlot = 0, kReplySlot = 64;
  static constexpr size_t kServerSleeping = 128, kClientSleeping = 192;
  // Calls made back to back, and how long one waits for its answer: long for
  // a loaded machine, short beside the 5 s a wedged server would take.
  static constexpr int kBackToBackCalls = 100;
  static constexpr std::chrono::milliseconds kAnswerWait{1000};

  // Connects to `socket_path` and offers the path of `version`.
  WedgingConnection(const std::string& socket_path, const std::string& version) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::vector<uint8_t> hello;
    PutU32(&hello, 1);  // transport version
    PutString(&hello, "ZEB");
    PutString(&hello, "");
    PutU32(&hello, 1);
    PutString(&hello, "zeb");
    PutU32(&hello, 3);  // extensions
    PutString(&hello, "shm");
    PutString(&hello, version);
    PutString(&hello, "shm-failures");
    PutString(&hello, "1");
    PutString(&hello, "shm-large");
    PutString(&hello, "1");
    if (!SendFrame(1, 0, hello) || !ReadHelloReply()) return;
    if (wakes_.empty()) return;  // declined: a plain connection
    if (wakes_.size() == 3) {  // the large region came last
      large_fd_ = wakes_.back();
      wakes_.pop_back();
      struct stat st {};
      if (::fstat(large_fd_, &st) == 0 && st.st_size > 0) {
        void* large = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                             MAP_SHARED, large_fd_, 0);
        if (large != MAP_FAILED) {
          large_ = static_cast<uint8_t*>(large);
          large_bytes_ = static_cast<size_t>(st.st_size);
        }
      }
    }
    void* base = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, region_fd_, 0);
    if (base != MAP_FAILED) base_ = static_cast<uint8_t*>(base);
  }
  ~WedgingConnection() {
    if (base_ != nullptr) ::munmap(base_, kRegionBytes);
    if (large_ != nullptr) ::munmap(large_, large_bytes_);
    for (int fd : wakes_) ::close(fd);
    if (large_fd_ >= 0) ::close(large_fd_);
    if (region_fd_ >= 0) ::close(region_fd_);
    if (fd_ >= 0) ::close(fd_);
  }
  WedgingConnection(const WedgingConnection&) = delete;
  WedgingConnection& operator=(const WedgingConnection&) = delete;

  bool has_region() const { return base_ != nullptr; }
  // Calls answered through the region so far.
  long answered() const { return answered_; }

  void Make(WedgeMove move) {
    if (!has_region()) return;
    switch (move) {
      case WedgeMove::kBlocking:
        for (int fd : wakes_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        break;
      case WedgeMove::kFill:
        for (int fd : wakes_) Fill(fd);
        break;
      case WedgeMove::kSleeping:
        Store(kServerSleeping, 1);
        Store(kClientSleeping, 1);
        break;
      case WedgeMove::kHangUp:
        for (int fd : wakes_) ::close(fd);
        wakes_.clear();
        break;
      case WedgeMove::kCall:
        Call();
        break;
      case WedgeMove::kCallsBackToBack:
        for (int i = 0; i < kBackToBackCalls && Call(); ++i) {
        }
        break;
      case WedgeMove::kLargeCall:
        Call(/*large=*/true);
        break;
    }
  }

 private:
  static void PutU32(std::vector<uint8_t>* out, uint32_t v) {
    uint8_t bytes[4];
    brel::shelf::vorn::StoreLittleEndian(bytes, v);
    out->insert(out->end(), bytes, bytes + 4);
  }
  static void PutString(std::vector<uint8_t>* out, const std::string& s) {
    PutU32(out, static_cast<uint32_t>(s.size()));
    out->insert(out->end(), s.begin(), s.end());
  }

  bool SendFrame(uint8_t kind, uint32_t sequence, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame = {'V', 'R', 'N', 1, kind, 0, 0, 0};
    PutU32(&frame, sequence);
    PutU32(&frame, static_cast<uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  }

  // Reads the hello reply's bytes, keeping the descriptors that came with them.
  bool ReadHelloReply() {
    std::vector<uint8_t> bytes;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bytes.size() < 16 ||
           bytes.size() < 16 + brel::shelf::vorn::LoadLittleEndian<uint32_t>(&bytes[12])) {
      pollfd p{fd_, POLLIN, 0};
      if (std::chrono::steady_clock::now() >= until || ::poll(&p, 1, 100) < 0) return false;
      if (p.revents == 0) continue;
      uint8_t buffer[4096];
      iovec iov{buffer, sizeof buffer};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n <= 0) return false;
      bytes.insert(bytes.end(), buffer, buffer + n);
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
          if (region_fd_ < 0) {
            region_fd_ = fd;
          } else {
            wakes_.push_back(fd);
          }
        }
      }
    }
    return bytes[4] == 2;  // a hello reply
  }

  static bool Is(int fd, const char* kind) {
    char link[64] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::readlink(path.c_str(), link, sizeof link - 1) > 0 && std::strcmp(link, kind) == 0;
  }
  static bool IsEventFd(int fd) { return Is(fd, "anon_inode:[eventfd]"); }
  static bool IsTimerFd(int fd) { return Is(fd, "anon_inode:[timerfd]"); }

  static void ArmNow(int fd) {
    itimerspec now{};
    now.it_value.tv_nsec = 1;
    ::timerfd_settime(fd, 0, &now, nullptr);
  }

  static void Fill(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);  // for our own calls only
    if (IsEventFd(fd)) {
      uint64_t count;
      if (::read(fd, &count, sizeof count) < 0) count = 0;
      const uint64_t most = 0xfffffffffffffffeULL;
      if (::write(fd, &most, sizeof most) < 0) {
      }
    } else if (IsTimerFd(fd)) {
      ArmNow(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Where the kernel lets a timer's ticks be set (checkpoint/restore).
      const uint64_t most = ~uint64_t{0};
      ::ioctl(fd, _IOW('T', 0, uint64_t), &most);
    }
    ::fcntl(fd, F_SETFL, flags);
  }

  uint32_t Load(size_t at) const {
    return __atomic_load_n(reinterpret_cast<uint32_t*>(base_ + at), __ATOMIC_SEQ_CST);
  }
  void Store(size_t at, uint32_t v) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(base_ + at), v, __ATOMIC_SEQ_CST);
  }

  // Wakes the server (its descriptor comes first), in a way that cannot block
  // us.
  void WakeServer() {
    if (wakes_.empty()) return;
    const int fd = wakes_.front();
    if (IsEventFd(fd)) {
      pollfd p{fd, POLLOUT, 0};
      const uint64_t one = 1;
      if (::poll(&p, 1, 0) == 1 && ::write(fd, &one, sizeof one) < 0) {
      }
    } else if (IsTimerFd(fd)) {
      ArmNow(fd);
    }
  }

  // One root query through the region (`large`: followed by zeros past a
  // slot's size, through the large region); true when it was answered (or
  // failed) in time.
  bool Call(bool large = false) {
    if (Load(kRequestSlot) != 0) return false;  // the last request was never taken
    std::vector<uint8_t> request;
    PutU32(&request, 0);  // the root object
    request.push_back(1);  // module zeb
    PutU32(&request, 0);  // its root query
    if (large) {
      if (large_ == nullptr || large_bytes_ / 2 < 3 * kSlotBytes) return false;
      request.resize(3 * kSlotBytes);
    }
    const uint32_t sequence = ++sequence_;
    std::memcpy(large ? large_ : base_ + kControlBytes, request.data(), request.size());
    Store(kRequestSlot + 4, sequence);
    Store(kRequestSlot + 8, static_cast<uint32_t>(request.size()));
    Store(kRequestSlot, large ? 3 : 1);
    if (Load(kServerSleeping) != 0) WakeServer();
    const auto until = std::chrono::steady_clock::now() + kAnswerWait;
    for (unsigned spins = 0; Load(kReplySlot) == 0; ++spins) {
      if ((spins & 1023) == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
    const bool ours = Load(kReplySlot + 4) == sequence;
    Store(kReplySlot, 0);
    if (ours) ++answered_;
    return ours;
  }

  int fd_ = -1;
  int region_fd_ = -1;
  std::vector<int> wakes_;
  uint8_t* base_ = nullptr;
  int large_fd_ = -1;
  uint8_t* large_ = nullptr;
  size_t large_bytes_ = 0;
  uint32_t sequence_ = 0;
  long answered_ = 0;
};

}  // namespace zeb_hardening

#endif  // ZEB_TESTS_SERVERS_WEDGING_CONNECTION_H
