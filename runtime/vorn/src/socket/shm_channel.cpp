/*
 * Passes requests and replies between a client and a server through two slots in shared memory,
 * with an optional large region for messages that do not fit a slot. The server creates the memory
 * and the wake-up timers and hands out descriptors, which the client checks and adopts. A side
 * about to sleep raises its flag and then looks at the slot again, while the other side fills the
 * slot and then reads the flag, so a message and a sleeper cannot miss each other. The client
 * watches the socket as well while it sleeps.
 */
#include "shm_channel.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <stdexcept>

namespace brel::shelf::vorn::uds {

std::unique_ptr<ShmClientPath> ShmClientPath::Adopt(std::vector<UniqueFd> fds, bool large,
                                                    uint32_t frame_limit, std::string* error) {
  const size_t expected = large ? kShmLargeDescriptorCount : kShmDescriptorCount;
  if (fds.size() != expected) {
    *error = "the server accepted the shared-memory path but sent " + std::to_string(fds.size()) +
             " descriptors, not " + std::to_string(expected);
    return nullptr;
  }
  ShmRegion region;
  if (!ShmRegion::Adopt(fds[0].get(), &region, error)) return nullptr;
  // Index 0 is the region's memory, the wake-up timers follow from 1, and the memory of a large
  // region comes last, at kShmDescriptorCount.
  for (size_t i = 1; i < kShmDescriptorCount; ++i) {
    // Anything else would not wake us, and an eventfd or a pipe, whose flags
    // the server shares, could block us: a server that sends one is broken.
    if (!IsWakeTimer(fds[i].get())) {
      *error = "the server's wake-up descriptor is not a timerfd";
      return nullptr;
    }
  }
  ShmLargeRegion large_region;
  if (large && !ShmLargeRegion::Adopt(fds[kShmDescriptorCount].get(), &large_region, error)) {
    return nullptr;
  }
  // The regions stay mapped without their descriptors.
  std::unique_ptr<ShmClientPath> path(
      new ShmClientPath(std::move(region), std::move(fds[1]), std::move(fds[2])));
  path->large_request_ = large_region.request_area(frame_limit);
  path->large_reply_ = large_region.reply_area(frame_limit);
  path->large_ = std::move(large_region);
  return path;
}

bool ShmClientPath::RequestTaken() const {
  return region_.control()->request.state.load(std::memory_order_acquire) == kSlotEmpty;
}

bool ShmClientPath::Send(uint32_t sequence, const uint8_t* data, uint32_t size,
                         std::string* error) {
  ShmControl* c = region_.control();
  uint32_t state = 0;
  if (!WriteSlot(c->request, region_.request_payload(), sequence, data, size, &state,
                 region_.sync_token(), kSlotFull, large_request_)) {
    *error = "the shared region's request slot holds state " + std::to_string(state);
    return false;
  }
  // Read only after the slot is filled. Read earlier, it could still be 0 while the server raises
  // it and finds the slot empty, and the request would lie there with nobody woken.
  if (c->server_sleeping.load(std::memory_order_seq_cst) != 0) Wake(server_wake_.get());
  return true;
}

// Sleeps until ready() holds (1), the socket has something to report or poll fails (0), or the
// deadline passes (-1). The flag is lowered again on every way out.
template <typename Ready>
int ShmClientPath::Sleep(int socket_fd, Deadline deadline, Ready&& ready) {
  ShmControl* c = region_.control();
  for (;;) {
    // The flag goes up before ready() is asked. The other way round, a reply placed between the
    // two steps would see a client awake, send no wake-up and leave us in poll.
    c->client_sleeping.store(1, std::memory_order_seq_cst);
    if (ready()) {
      c->client_sleeping.store(0, std::memory_order_relaxed);
      return 1;
    }
    // Without a finite deadline poll gets -1 and waits with no limit.
    int timeout_ms = -1;
    if (deadline.finite) {
      const auto left = deadline.at - Clock::now();
      if (left.count() <= 0) {
        c->client_sleeping.store(0, std::memory_order_relaxed);
        return -1;
      }
      // Round up: a zero timeout would spin until the deadline.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{socket_fd, POLLIN | POLLRDHUP, 0}, {client_wake_.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, timeout_ms);
    c->client_sleeping.store(0, std::memory_order_relaxed);
    if (r < 0 && errno != EINTR) return 0;  // the socket read reports what broke
    // poll reports a timer for as long as its expiry is unread, so a wake-up left there would make
    // the next poll return at once.
    if (r > 0 && fds[1].revents != 0) TakeWakes(client_wake_.get());
    // The slot is not looked at again here, so 0 does not prove that it is empty.
    if (r > 0 && fds[0].revents != 0) return 0;
    // A stale wake-up, a signal or a timeout may leave ready() false. The next round then asks
    // once more and, if the time is up, returns -1.
    if (ready()) return 1;
  }
}

ShmClientPath::Wait ShmClientPath::WaitForReply(int socket_fd, Deadline deadline,
                                                uint32_t* sequence,
                                                std::shared_ptr<ByteStream>* message,
                                                std::string* error) {
  ShmSlot& slot = region_.control()->reply;
  auto ready = [&slot] { return slot.state.load(std::memory_order_seq_cst) != kSlotEmpty; };
  // A reply that comes during the spin costs no system call to sleep and, as our flag is down, no
  // wake-up by the server.
  if (!spin_.Spin(ready)) {
    const int woke = Sleep(socket_fd, deadline, ready);
    if (woke == 0) return Wait::kSocket;
    if (woke < 0) return Wait::kTimeout;
  }
  switch (ReadSlot(slot, region_.reply_payload(), sequence, message, error, region_.sync_token(),
                   take_failures_, large_reply_)) {
    case SlotRead::kMessage:
      return Wait::kMessage;
    case SlotRead::kFailure:
      return Wait::kFailure;
    case SlotRead::kBroken:
      return Wait::kBroken;
    case SlotRead::kEmpty:
      break;
  }
  // Only we empty this slot, so a full one that reads empty was rewritten by
  // the peer under us.
  *error = "the shared region's reply slot changed under the reader";
  return Wait::kBroken;
}

// False covers both a socket event and a passed deadline; a caller that must tell them apart has
// to look for itself.
bool ShmClientPath::WaitUntilTaken(int socket_fd, Deadline deadline) {
  auto taken = [this] { return RequestTaken(); };
  if (spin_.Spin(taken)) return true;
  return Sleep(socket_fd, deadline, taken) == 1;
}

std::unique_ptr<ShmServerPath> ShmServerPath::Create() {
  UniqueFd memfd;
  ShmRegion region = ShmRegion::Create(&memfd);
  return std::unique_ptr<ShmServerPath>(
      new ShmServerPath(std::move(region), std::move(memfd), MakeWakeTimers()));
}

ShmServerPath::ShmServerPath(ShmRegion region, UniqueFd memfd, WakeTimers wake)
    : region_(std::move(region)),
      memfd_(std::move(memfd)),
      server_wake_(std::move(wake.server)),
      client_wake_(std::move(wake.client)) {
  // Until a thread lingers on it, nobody watches the region but the loop, and
  // the loop hears only the wake-up.
  region_.control()->server_sleeping.store(1, std::memory_order_seq_cst);
}

// Must run before TakeDescriptorsToSend, which adds the large region's descriptor only if it
// exists by then; the client checks the count against what it was told to expect.
void ShmServerPath::AddLargeRegion(uint32_t frame_limit) {
  large_ = ShmLargeRegion::Create(frame_limit, &large_memfd_);
  large_request_ = large_.request_area(frame_limit);
  large_reply_ = large_.reply_area(frame_limit);
}

// The order is the one ShmClientPath::Adopt relies on. The memory descriptors are moved out, so
// this works once; the timers are duplicated, because the server goes on using its own.
std::vector<UniqueFd> ShmServerPath::TakeDescriptorsToSend() {
  std::vector<UniqueFd> fds;
  fds.push_back(std::move(memfd_));
  for (const UniqueFd* timer : {&server_wake_, &client_wake_}) {
    fds.emplace_back(::fcntl(timer->get(), F_DUPFD_CLOEXEC, 0));
    if (!fds.back().valid()) throw std::runtime_error("cannot copy a wake-up timer to send it");
  }
  if (large_memfd_.valid()) fds.push_back(std::move(large_memfd_));
  return fds;
}

SlotRead ShmServerPath::TakeRequest(uint32_t* sequence, std::shared_ptr<ByteStream>* request,
                                    std::string* error) {
  return ReadSlot(region_.control()->request, region_.request_payload(), sequence, request, error,
                  region_.sync_token(), /*take_failures=*/false, large_request_);
}

bool ShmServerPath::PlaceReply(uint32_t sequence, const ByteStream& reply, bool* client_asleep) {
  return Place(sequence, reply.data(), reply.size(), kSlotFull, client_asleep);
}

// The reason travels as the bytes of an ordinary reply; only the slot state, kSlotFailed instead
// of kSlotFull, sets it apart.
bool ShmServerPath::PlaceFailure(uint32_t sequence, const std::string& reason,
                                 bool* client_asleep) {
  return Place(sequence, reinterpret_cast<const uint8_t*>(reason.data()), reason.size(),
               kSlotFailed, client_asleep);
}

bool ShmServerPath::Place(uint32_t sequence, const uint8_t* data, size_t size, uint32_t full,
                          bool* client_asleep) {
  // Tested on the full size_t, before the cast below could cut 4294967306 down to 10. On a false
  // return *client_asleep is not set, so the caller must not read it.
  if (size > kShmSlotBytes && size > large_reply_.capacity) return false;
  ShmControl* c = region_.control();
  uint32_t state = 0;
  if (!WriteSlot(c->reply, region_.reply_payload(), sequence, data, static_cast<uint32_t>(size),
                 &state, region_.sync_token(), full, large_reply_)) {
    return false;
  }
  // After the slot's seq_cst store (see ShmControl).
  *client_asleep = c->client_sleeping.load(std::memory_order_seq_cst) != 0;
  return true;
}

bool ShmServerPath::RequestWaiting() const {
  return region_.control()->request.state.load(std::memory_order_seq_cst) != kSlotEmpty;
}

// Clears the flag so that a client sending meanwhile skips the wake-up, and spins for at most
// about `linger`. A raised `stop` only ends the spin early: the result still says whether a
// request waits.
bool ShmServerPath::LingerForRequest(std::chrono::microseconds linger,
                                     const std::atomic<uint32_t>& stop) {
  ShmControl* c = region_.control();
  c->server_sleeping.store(0, std::memory_order_seq_cst);
  SpinBudget::SpinFor(
      linger, [&] { return RequestWaiting() || stop.load(std::memory_order_relaxed) != 0; });
  c->server_sleeping.store(1, std::memory_order_seq_cst);
  // Looked at again after the store: a request that came as we gave up was
  // sent without a wake-up.
  return RequestWaiting();
}

}  // namespace brel::shelf::vorn::uds
