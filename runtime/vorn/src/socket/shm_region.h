#ifndef VORN_SOCKET_SHM_REGION_H
#define VORN_SOCKET_SHM_REGION_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "unique_fd.h"
#include "vorn/byte_stream.h"

namespace brel::shelf::vorn::uds {

// A shared-memory region beside a socket connection: one slot per direction,
// each holding at most one message. The server makes it (memfd, sized and
// sealed against shrinking and growing before anyone else sees it) and hands it
// to the client with the hello reply, together with the wake-up timers
// (wake_timer.h); see docs/architecture.md for the layout and who writes what.
//
// The peer can write anything into the region at any moment. Nothing read from
// it is trusted: a slot's sequence and length are loaded once, checked, and the
// payload is copied out before anyone looks at it.

// Hello extension naming the fast path; its value is the version of the path:
// the region's layout and the descriptors that come with it. Version 1 came
// with two eventfds, on which a peer that shares their flags could block us;
// a peer offering it is served over the socket alone.
constexpr const char* kShmExtensionName = "shm";
constexpr const char* kShmExtensionVersion = "2";
// Offered beside it by a client that takes failures in the region too (a slot
// in state kSlotFailed, its payload the reason); a server that answers it may
// fail a call there instead of with an error frame on the socket, so a refused
// call costs no more than an answered one. Without it, failures go over the
// socket, as they do to clients from before it.
constexpr const char* kShmFailuresExtensionName = "shm-failures";
constexpr const char* kShmFailuresExtensionVersion = "1";

// Payload bytes one slot carries: a small or medium call. Larger messages go
// through the large region where both agreed to it (shm_large.h), else over
// the socket.
constexpr uint32_t kShmSlotBytes = 16 * 1024;
constexpr size_t kShmControlBytes = 256;
constexpr size_t kShmRegionBytes = kShmControlBytes + 2 * size_t{kShmSlotBytes};

// A slot's state word. Anything else in it is a broken peer.
constexpr uint32_t kSlotEmpty = 0;
constexpr uint32_t kSlotFull = 1;
// The reply slot only, and only where shm-failures was agreed: the call
// failed at the server, the payload says why.
constexpr uint32_t kSlotFailed = 2;
// Only where shm-large was agreed: the message lies in the large region's
// area for the slot's direction, `length` bytes of it.
constexpr uint32_t kSlotLarge = 3;

// One direction's area of the large region: where a message larger than a
// slot goes, up to `capacity` bytes. Empty (capacity 0) where none was agreed.
struct LargeArea {
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
};

// One direction's slot header. The writer fills payload, sequence and length,
// then stores kSlotFull (release); the reader loads the state (acquire),
// copies the message out and stores kSlotEmpty (release).
struct ShmSlot {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> sequence;
  std::atomic<uint32_t> length;
};

// The control block at offset 0, each side's words on their own cache line.
struct ShmControl {
  alignas(64) ShmSlot request;  // client -> server
  alignas(64) ShmSlot reply;    // server -> client
  // Set by a side before it sleeps on its wake-up timer, cleared when it
  // looks at its slot again; the other side arms that timer only when the
  // word is set (both store their slot or word, then load the other's,
  // seq_cst, so one of them always sees the other).
  alignas(64) std::atomic<uint32_t> server_sleeping;
  alignas(64) std::atomic<uint32_t> client_sleeping;
};
static_assert(sizeof(ShmControl) <= kShmControlBytes, "the control block fits its space");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "region words are lock-free atomics");

enum class SlotRead {
  kEmpty,    // nothing there
  kMessage,  // copied out
  kFailure,  // a failure's reason, copied out (where the reader takes failures)
  kBroken,   // the peer wrote something impossible; the reason says what
};

// A mapped region. Move-only; unmaps on destruction.
class ShmRegion final {
 public:
  // A new region (memfd, kShmRegionBytes, sealed). Throws std::runtime_error.
  static ShmRegion Create(UniqueFd* memfd);
  // Maps a region a peer handed over, after checking it is a memfd of exactly
  // kShmRegionBytes sealed against shrinking, growing and further seals: an
  // unsealed one could be truncated under us and fault us at the next access.
  // On failure: false with the reason.
  static bool Adopt(int memfd, ShmRegion* region, std::string* error);

  ShmRegion() = default;
  ~ShmRegion();
  ShmRegion(ShmRegion&& other) noexcept;
  ShmRegion& operator=(ShmRegion&& other) noexcept;
  ShmRegion(const ShmRegion&) = delete;
  ShmRegion& operator=(const ShmRegion&) = delete;

  bool mapped() const { return base_ != nullptr; }
  ShmControl* control() const { return reinterpret_cast<ShmControl*>(base_); }
  uint8_t* request_payload() const { return base_ + kShmControlBytes; }
  uint8_t* reply_payload() const { return base_ + kShmControlBytes + kShmSlotBytes; }
  // The same for every mapping of one region in this process: what a race
  // detector, which tells atomics apart by address, synchronises on when both
  // ends run in one process (each with its own mapping).
  const void* sync_token() const { return sync_; }

 private:
  ShmRegion(uint8_t* base, const void* sync) : base_(base), sync_(sync) {}
  uint8_t* base_ = nullptr;
  const void* sync_ = nullptr;
};

// Writes one message into an empty slot, marked `full` (kSlotFull, or
// kSlotFailed for a failure's reason); a message larger than the slot goes
// into `large` (marked kSlotLarge) when it fits there. False when the slot is
// not empty or the message fits nowhere (the caller then sends the message
// another way or treats a bad state word as a broken peer: `*state` says
// which).
bool WriteSlot(ShmSlot& slot, uint8_t* payload, uint32_t sequence, const uint8_t* data,
               uint32_t size, uint32_t* state, const void* sync = nullptr,
               uint32_t full = kSlotFull, LargeArea large = {});

// Takes the message out of a full slot: loads sequence and length once, checks
// the length against kShmSlotBytes (against `large`'s capacity for kSlotLarge),
// copies the payload into a new stream and empties the slot. A slot in
// kSlotFailed is a failure when `take_failures`, else a broken peer; one in
// kSlotLarge is a message where `large` is not empty, else a broken peer.
SlotRead ReadSlot(ShmSlot& slot, const uint8_t* payload, uint32_t* sequence,
                  std::shared_ptr<ByteStream>* message, std::string* error,
                  const void* sync = nullptr, bool take_failures = false, LargeArea large = {});

// A new memfd of `bytes` (zeros), sealed against shrinking, growing and
// further seals: what a peer needs to map it safely. Throws std::runtime_error.
UniqueFd MakeSealedMemfd(const char* name, size_t bytes);
// Whether `fd`, handed over by a peer, is a memfd sealed so; its size (read
// once) in `*bytes`. On failure: false with the reason.
bool CheckSealedMemfd(int fd, size_t* bytes, std::string* error);
// Maps `bytes` of `fd` shared, read and write. On failure: null with the reason.
uint8_t* MapShared(int fd, size_t bytes, std::string* error);

// Spinning before a sleep: adaptive within [kMinSpin, kMaxSpin], and none at
// all while threads of this process already spin on every core.
class SpinBudget final {
 public:
  static constexpr std::chrono::microseconds kMinSpin{2};
  static constexpr std::chrono::microseconds kMaxSpin{100};

  // Spins until `ready()` or the budget runs out; true when ready. The budget
  // grows while answers come within it and shrinks when they do not.
  template <typename Ready>
  bool Spin(Ready&& ready) {
    const bool got = SpinFor(budget_, ready);
    budget_ = got ? std::min(kMaxSpin, budget_ * 2) : std::max(kMinSpin, budget_ / 2);
    return got;
  }

  // Spins up to `budget` until `ready()`, if a core is free for it.
  template <typename Ready>
  static bool SpinFor(std::chrono::microseconds budget, Ready&& ready) {
    if (ready()) return true;
    if (!Enter()) return false;
    const auto until = std::chrono::steady_clock::now() + budget;
    bool got = false;
    for (unsigned i = 0;; ++i) {
      if (ready()) {
        got = true;
        break;
      }
      Pause();
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
    }
    Leave();
    return got;
  }

 private:
  static bool Enter();
  static void Leave();
  static void Pause();
  std::chrono::microseconds budget_{20};
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_SHM_REGION_H
