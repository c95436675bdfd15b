#include "shm_region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "transport_settings.h"

#if defined(__SANITIZE_THREAD__)
#define VORN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_TSAN 1
#endif
#endif

#if VORN_TSAN
#include <map>
#include <mutex>
#include <utility>
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace brel::shelf::vorn::uds {

namespace {

// The race detector sees the two mappings of a region in one process as
// unrelated memory; these tell it that a slot handed over is a handover.
#if VORN_TSAN
const void* SyncTokenOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  // Never destroyed: threads still serving at exit may look tokens up.
  static auto* mutex = new std::mutex;
  static auto* tokens = new std::map<std::pair<dev_t, ino_t>, char>;
  std::lock_guard<std::mutex> lock(*mutex);
  return &(*tokens)[{st.st_dev, st.st_ino}];
}
void Acquire(const void* sync) {
  if (sync != nullptr) __tsan_acquire(const_cast<void*>(sync));
}
void Release(const void* sync) {
  if (sync != nullptr) __tsan_release(const_cast<void*>(sync));
}
#else
const void* SyncTokenOf(int) { return nullptr; }
void Acquire(const void*) {}
void Release(const void*) {}
#endif

constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }


// Threads of this process spinning right now, and how many may: one per core.
// Capped at half the cores (leaving the rest to the peer), 64 callers on 15
// cores left a quarter of the machine idle, every sleeper waiting for its
// wake-up through the kernel, and made a quarter fewer calls; beyond a core
// each, spinners would only take turns burning each other's time.
std::atomic<unsigned> g_spinning{0};
const unsigned g_cores = std::max(1u, UsableCores());

}  // namespace

uint8_t* MapShared(int fd, size_t bytes, std::string* error) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    *error = Errno("mmap");
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

UniqueFd MakeSealedMemfd(const char* name, size_t bytes) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) throw std::runtime_error(Errno("memfd_create"));
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
    throw std::runtime_error(Errno("ftruncate"));
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals) != 0) {
    throw std::runtime_error(Errno("F_ADD_SEALS"));
  }
  return fd;
}

bool CheckSealedMemfd(int fd, size_t* bytes, std::string* error) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) {
    *error = errno == EINVAL ? "the shared region is not a sealable memfd" : Errno("F_GET_SEALS");
    return false;
  }
  if ((seals & kRequiredSeals) != kRequiredSeals) {
    *error = "the shared region is not sealed against shrinking, growing and resealing";
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = Errno("fstat");
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0) {
    *error = "the shared region is not a regular memfd";
    return false;
  }
  *bytes = static_cast<size_t>(st.st_size);
  return true;
}

ShmRegion ShmRegion::Create(UniqueFd* memfd) {
  UniqueFd fd = MakeSealedMemfd("vorn-shm", kShmRegionBytes);
  std::string error;
  uint8_t* base = MapShared(fd.get(), kShmRegionBytes, &error);
  if (base == nullptr) throw std::runtime_error(error);
  // A new memfd reads as zeros: both slots empty, nobody asleep.
  const void* sync = SyncTokenOf(fd.get());
  *memfd = std::move(fd);
  return ShmRegion(base, sync);
}

bool ShmRegion::Adopt(int memfd, ShmRegion* region, std::string* error) {
  size_t bytes = 0;
  if (!CheckSealedMemfd(memfd, &bytes, error)) return false;
  if (bytes != kShmRegionBytes) {
    *error = "the shared region has " + std::to_string(bytes) + " bytes, not " +
             std::to_string(kShmRegionBytes);
    return false;
  }
  uint8_t* base = MapShared(memfd, kShmRegionBytes, error);
  if (base == nullptr) return false;
  *region = ShmRegion(base, SyncTokenOf(memfd));
  return true;
}

ShmRegion::~ShmRegion() {
  if (base_ != nullptr) ::munmap(base_, kShmRegionBytes);
}

ShmRegion::ShmRegion(ShmRegion&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), sync_(other.sync_) {}

ShmRegion& ShmRegion::operator=(ShmRegion&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) ::munmap(base_, kShmRegionBytes);
    base_ = std::exchange(other.base_, nullptr);
    sync_ = other.sync_;
  }
  return *this;
}

bool WriteSlot(ShmSlot& slot, uint8_t* payload, uint32_t sequence, const uint8_t* data,
               uint32_t size, uint32_t* state, const void* sync, uint32_t full,
               LargeArea large) {
  *state = slot.state.load(std::memory_order_acquire);
  if (*state != kSlotEmpty) return false;
  uint8_t* to = payload;
  if (size > kShmSlotBytes) {
    // A failure's reason is short; only a message goes to the large area.
    if (full != kSlotFull || size > large.capacity) return false;
    to = large.data;
    full = kSlotLarge;
  }
  Acquire(sync);
  if (size > 0) std::memcpy(to, data, size);
  slot.sequence.store(sequence, std::memory_order_relaxed);
  slot.length.store(size, std::memory_order_relaxed);
  Release(sync);
  // seq_cst: the peer's sleeping word is loaded next (see ShmControl).
  slot.state.store(full, std::memory_order_seq_cst);
  return true;
}

SlotRead ReadSlot(ShmSlot& slot, const uint8_t* payload, uint32_t* sequence,
                  std::shared_ptr<ByteStream>* message, std::string* error, const void* sync,
                  bool take_failures, LargeArea large) {
  const uint32_t state = slot.state.load(std::memory_order_acquire);
  if (state == kSlotEmpty) return SlotRead::kEmpty;
  Acquire(sync);
  const bool in_large = state == kSlotLarge && large.capacity != 0;
  if (state != kSlotFull && !(take_failures && state == kSlotFailed) && !in_large) {
    *error = "the shared region's slot holds the impossible state " + std::to_string(state);
    return SlotRead::kBroken;
  }
  // The bound is ours, never the region's: the peer may rewrite the header.
  const uint32_t room = in_large ? large.capacity : kShmSlotBytes;
  const uint32_t length = slot.length.load(std::memory_order_relaxed);
  if (length > room) {
    *error = "the shared region announces a message of " + std::to_string(length) +
             (in_large ? " bytes in a large area of " : " bytes in a slot of ") +
             std::to_string(room);
    return SlotRead::kBroken;
  }
  if (in_large) payload = large.data;
  *sequence = slot.sequence.load(std::memory_order_relaxed);
  auto stream = std::make_shared<ByteStream>(length);
  // One copy, of the length checked above; what the peer scribbles meanwhile
  // can only garble the bytes, which the decoder then refuses.
  if (length > 0) std::memcpy(stream->mutable_data(), payload, length);
  stream->SetWrittenForTransport(length);
  Release(sync);
  slot.state.store(kSlotEmpty, std::memory_order_release);
  *message = std::move(stream);
  return state == kSlotFailed ? SlotRead::kFailure : SlotRead::kMessage;
}

bool SpinBudget::Enter() {
  // More spinners than cores would only take turns burning each other's time.
  if (g_spinning.fetch_add(1, std::memory_order_relaxed) >= g_cores) {
    g_spinning.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void SpinBudget::Leave() { g_spinning.fetch_sub(1, std::memory_order_relaxed); }

void SpinBudget::Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

}  // namespace brel::shelf::vorn::uds
