#ifndef VORN_SOCKET_SHM_LARGE_H
#define VORN_SOCKET_SHM_LARGE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "shm_region.h"
#include "unique_fd.h"

namespace brel::shelf::vorn::uds {

// The fast path's second region: room for one message per direction larger
// than a slot, up to the frame limit, so that a bulk call crosses no socket.
// The server makes it beside the first region when the client offers
// shm-large, and hands its memfd over as the fourth descriptor of the hello
// reply. A message there is announced in its direction's slot of the first
// region (state kSlotLarge, its length in the slot's header), and taken,
// copied out and handed back exactly as a slot's message is: the slot's state
// word says whose the area is, so neither side writes an area the other may
// still read.
//
// The peer can write into it at any moment, like the first region: a length
// is loaded once, checked against the area's size as this process knows it
// (never as the region says it), and the bytes are copied out before anyone
// looks at them.
constexpr const char* kShmLargeExtensionName = "shm-large";
constexpr const char* kShmLargeExtensionVersion = "1";

// The most one direction's area holds. A larger frame limit sends its larger
// messages over the socket: each area costs the server address space per
// connection (its pages only as far as messages reached), and beside a
// message of 64 MiB the copy through the kernel is a small part of its cost.
constexpr uint32_t kShmLargeMaxBytes = 64u << 20;

// A mapped large region: two areas of equal size, requests first. Move-only;
// unmaps on destruction.
class ShmLargeRegion final {
 public:
  // A new region with room for messages up to `frame_limit` bytes (at most
  // kShmLargeMaxBytes) each way; a sealed memfd, pages allocated only as
  // messages reach them. Throws std::runtime_error.
  static ShmLargeRegion Create(uint32_t frame_limit, UniqueFd* memfd);
  // Maps a region a peer handed over, after checking that it is a memfd
  // sealed against shrinking, growing and further seals, of two areas of
  // whole pages between a slot's size and kShmLargeMaxBytes. On failure:
  // false with the reason.
  static bool Adopt(int memfd, ShmLargeRegion* region, std::string* error);

  ShmLargeRegion() = default;
  ~ShmLargeRegion();
  ShmLargeRegion(ShmLargeRegion&& other) noexcept;
  ShmLargeRegion& operator=(ShmLargeRegion&& other) noexcept;
  ShmLargeRegion(const ShmLargeRegion&) = delete;
  ShmLargeRegion& operator=(const ShmLargeRegion&) = delete;

  bool mapped() const { return base_ != nullptr; }
  // A direction's area, for messages up to `limit` bytes (the frame limit of
  // whoever reads or writes it) or the area's size, whichever is less.
  LargeArea request_area(uint32_t limit) const { return Area(0, limit); }
  LargeArea reply_area(uint32_t limit) const { return Area(area_bytes_, limit); }

 private:
  ShmLargeRegion(uint8_t* base, size_t area_bytes) : base_(base), area_bytes_(area_bytes) {}
  LargeArea Area(size_t offset, uint32_t limit) const;
  void Unmap();

  uint8_t* base_ = nullptr;
  size_t area_bytes_ = 0;  // each; the mapping is twice this
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_SHM_LARGE_H
