// The server connection's side of the shared-memory path: set up in the hello,
// then requests taken from the region on the thread serving the connection.
#include <algorithm>
#include <stdexcept>

#include "connection.h"
#include "shm_channel.h"

namespace brel::shelf::vorn::uds {

namespace {

// How long the thread that answered keeps looking at the region for the next
// request before it goes back to the loop: a client making calls back to back
// then costs neither side a wake-up, and an idle one costs this once.
constexpr std::chrono::microseconds kShmLinger{50};

}  // namespace

void Connection::OfferSharedMemory(const ClientHello& hello, HelloAnswer* answer,
                                   std::vector<UniqueFd>* descriptors) {
  if (!context_->settings.shm) return;
  auto offers = [&hello](const char* name, const char* version) {
    return std::any_of(hello.extensions.begin(), hello.extensions.end(),
                       [&](const HelloExtension& e) { return e.name == name && e.value == version; });
  };
  if (!offers(kShmExtensionName, kShmExtensionVersion)) return;
  const bool large = offers(kShmLargeExtensionName, kShmLargeExtensionVersion);
  std::vector<UniqueFd> fds;
  try {
    shm_ = ShmServerPath::Create();
    if (large) shm_->AddLargeRegion(context_->settings.max_frame_bytes);
    fds = shm_->TakeDescriptorsToSend();
  } catch (const std::exception& e) {
    // Declined: the socket carries everything, as for a client that never asked.
    context_->hello_log.Write(context_->component + ": no shared-memory path: " + e.what());
    shm_.reset();
    return;
  }
  if (!WatchExtraDescriptor(shm_->wake_fd(), [this] { ServeSharedMemory(/*woken=*/true); })) {
    shm_.reset();
    return;
  }
  answer->extensions.push_back({kShmExtensionName, kShmExtensionVersion});
  if (large) answer->extensions.push_back({kShmLargeExtensionName, kShmLargeExtensionVersion});
  shm_failures_ = offers(kShmFailuresExtensionName, kShmFailuresExtensionVersion);
  if (shm_failures_) {
    answer->extensions.push_back({kShmFailuresExtensionName, kShmFailuresExtensionVersion});
  }
  *descriptors = std::move(fds);
  if (linger_.count() == 0) linger_ = kShmLinger;
}

void Connection::ServeSharedMemory(bool woken) {
  // Wake-ups are taken only when one came (a request found while lingering
  // costs no system call), and before the slot is looked at, so that one sent
  // after the look expires anew and brings a new event.
  if (woken) shm_->TakeWakes();
  while (!closed_) {
    uint32_t sequence = 0;
    std::shared_ptr<ByteStream> request;
    std::string error;
    switch (shm_->TakeRequest(&sequence, &request, &error)) {
      case SlotRead::kEmpty:
        return;
      case SlotRead::kFailure:  // not taken from the request slot: read as broken
      case SlotRead::kBroken:
        Drop(error);
        return;
      case SlotRead::kMessage:
        Serve(sequence, std::move(request));
        break;
    }
  }
}

void Connection::LingerOnSharedMemory() {
  while (!closed_ && shm_->LingerForRequest(linger_, pending_)) ServeSharedMemory(/*woken=*/false);
}

}  // namespace brel::shelf::vorn::uds
