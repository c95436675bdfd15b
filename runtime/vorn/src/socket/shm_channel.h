#ifndef VORN_SOCKET_SHM_CHANNEL_H
#define VORN_SOCKET_SHM_CHANNEL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "shm_large.h"
#include "shm_region.h"
#include "unique_fd.h"
#include "vorn/byte_stream.h"
#include "wake_timer.h"

namespace brel::shelf::vorn::uds {

// The descriptors that set up the fast path, in the order they travel with
// the hello reply: the region, the server's wake-up timer, the client's; with
// shm-large agreed, the large region after them.
constexpr size_t kShmDescriptorCount = 3;
constexpr size_t kShmLargeDescriptorCount = kShmDescriptorCount + 1;

// The client's half of the fast path. Used under the channel's call lock, by
// one thread at a time.
//
// The server made the wake-up timers and holds them too: they are only ever
// used with calls that cannot block (poll with the call's deadline,
// timerfd_settime), so nothing the server does to them keeps a call past its
// deadline.
class ShmClientPath final {
 public:
  // Takes over the descriptors the server sent; checks the region's seals and
  // size and that both wake-ups are timers, and with `large` (the server
  // answered shm-large) the large region's, whose messages are then taken up
  // to `frame_limit` bytes. On failure: null, with the reason.
  static std::unique_ptr<ShmClientPath> Adopt(std::vector<UniqueFd> fds, bool large,
                                              uint32_t frame_limit, std::string* error);

  // Whether a request of `size` bytes goes through the regions.
  bool Fits(size_t size) const {
    return size <= kShmSlotBytes || size <= large_request_.capacity;
  }

  // The server answered shm-failures: a failure may come in the region.
  void TakeFailures() { take_failures_ = true; }

  // Whether the server has taken the last request put in the region. A request
  // sent while one waits there could overtake it, so nothing is sent until then.
  bool RequestTaken() const;
  // Puts a request into the region and wakes the server if it sleeps. False
  // (with the reason) when the slot holds something other than an empty state.
  bool Send(uint32_t sequence, const uint8_t* data, uint32_t size, std::string* error);

  enum class Wait { kMessage, kFailure, kSocket, kTimeout, kBroken };
  // Waits for a reply in the region or for the socket to have something
  // (bytes, a hang-up): spins briefly, then sleeps on the socket and the
  // wake-up together. kMessage fills `sequence` and `message`, kFailure the
  // same with the failure's reason; kBroken says why.
  Wait WaitForReply(int socket_fd, Deadline deadline, uint32_t* sequence,
                    std::shared_ptr<ByteStream>* message, std::string* error);
  // Waits (the same way) until the server took the last request; false on a
  // timeout or when the socket has something to say first.
  bool WaitUntilTaken(int socket_fd, Deadline deadline);

 private:
  ShmClientPath(ShmRegion region, UniqueFd server_wake, UniqueFd client_wake)
      : region_(std::move(region)),
        server_wake_(std::move(server_wake)),
        client_wake_(std::move(client_wake)) {}
  // Sleeps on the socket and the wake-up until `ready()`, the socket has
  // something or the deadline passes. 1: ready, 0: socket, -1: timeout.
  template <typename Ready>
  int Sleep(int socket_fd, Deadline deadline, Ready&& ready);

  ShmRegion region_;
  UniqueFd server_wake_;
  UniqueFd client_wake_;
  SpinBudget spin_;
  bool take_failures_ = false;
  ShmLargeRegion large_;  // unmapped where shm-large was not agreed
  LargeArea large_request_;
  LargeArea large_reply_;
};

// The server's half: made when a client offers the fast path, its descriptors
// sent with the hello reply. Replies may be written from any thread (the
// caller serialises them); requests are taken by the thread serving the
// connection.
//
// The client holds the region and both timers too: the server only reads and
// writes the region's memory and arms, disarms and polls the timers, none of
// which can block whatever the client did to them.
class ShmServerPath final {
 public:
  // Throws std::runtime_error (the server then declines the offer).
  static std::unique_ptr<ShmServerPath> Create();
  // Adds the large region (shm-large), for messages up to `frame_limit`
  // bytes; before TakeDescriptorsToSend. Throws std::runtime_error.
  void AddLargeRegion(uint32_t frame_limit);

  // The descriptors to send, in kShmDescriptorCount order (the region's own,
  // copies of the timers', the large region's where added), once: the frame
  // that carries them closes them once they have gone. Throws
  // std::runtime_error.
  std::vector<UniqueFd> TakeDescriptorsToSend();
  int wake_fd() const { return server_wake_.get(); }
  void TakeWakes() { uds::TakeWakes(server_wake_.get()); }

  SlotRead TakeRequest(uint32_t* sequence, std::shared_ptr<ByteStream>* request,
                       std::string* error);
  // Puts a reply into the region (or the large one): a memory write, no
  // system call. False when it does not fit or the slot is still taken (a late reply the client has
  // not collected): the socket then carries it. `*client_asleep` says whether
  // the client must be woken (WakeClient), which the caller does once it holds
  // no lock.
  bool PlaceReply(uint32_t sequence, const ByteStream& reply, bool* client_asleep);
  void WakeClient() { Wake(client_wake_.get()); }
  // The same for a failure's reason (only where the client agreed to
  // shm-failures).
  bool PlaceFailure(uint32_t sequence, const std::string& reason, bool* client_asleep);
  // Spins up to `linger` for the next request while `stop` stays zero (other
  // work for the connection). Always leaves the server marked asleep, so a
  // client that sends after this returns wakes the loop; true when a request
  // is waiting.
  bool LingerForRequest(std::chrono::microseconds linger, const std::atomic<uint32_t>& stop);

 private:
  ShmServerPath(ShmRegion region, UniqueFd memfd, WakeTimers wake);
  bool RequestWaiting() const;
  bool Place(uint32_t sequence, const uint8_t* data, size_t size, uint32_t full,
             bool* client_asleep);

  ShmRegion region_;
  UniqueFd memfd_;  // until sent
  const UniqueFd server_wake_;
  const UniqueFd client_wake_;
  ShmLargeRegion large_;  // unmapped until added
  UniqueFd large_memfd_;  // until sent
  LargeArea large_request_;
  LargeArea large_reply_;
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_SHM_CHANNEL_H
