/*
 * Lays out one shared mapping as two equal areas, requests in the first half and replies in the
 * second. One side creates the sealed memfd, the other checks and maps it, and both then take
 * areas as raw pointers into the mapping. Those pointers survive a move of the region but not its
 * destruction.
 */
#include "shm_large.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace brel::shelf::vorn::uds {

namespace {

size_t PageBytes() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundUpToPages(size_t bytes) {
  const size_t page = PageBytes();
  return (bytes + page - 1) / page * page;
}

}  // namespace

ShmLargeRegion ShmLargeRegion::Create(uint32_t frame_limit, UniqueFd* memfd) {
  // A limit below a slot still gets a slot-sized area, the least Adopt accepts. With 4096-byte
  // pages, a limit of 20000 gives areas of 20480.
  const size_t area = RoundUpToPages(std::clamp(frame_limit, kShmSlotBytes, kShmLargeMaxBytes));
  UniqueFd fd = MakeSealedMemfd("vorn-large", 2 * area);
  std::string error;
  uint8_t* base = MapShared(fd.get(), 2 * area, &error);
  if (base == nullptr) throw std::runtime_error(error);
  *memfd = std::move(fd);
  return ShmLargeRegion(base, area);
}

bool ShmLargeRegion::Adopt(int memfd, ShmLargeRegion* region, std::string* error) {
  size_t bytes = 0;
  if (!CheckSealedMemfd(memfd, &bytes, error)) {
    *error = "the large region: " + *error;
    return false;
  }
  const size_t area = bytes / 2;
  // Nine 4096-byte pages would halve to 18432, above a slot but not whole pages, so the remainder
  // test refuses them.
  if (bytes % (2 * PageBytes()) != 0 || area < kShmSlotBytes ||
      area > RoundUpToPages(kShmLargeMaxBytes)) {
    *error = "the large region has " + std::to_string(bytes) +
             " bytes, not two areas of whole pages of " + std::to_string(kShmSlotBytes) + " to " +
             std::to_string(kShmLargeMaxBytes) + " bytes";
    return false;
  }
  uint8_t* base = MapShared(memfd, bytes, error);
  if (base == nullptr) return false;
  *region = ShmLargeRegion(base, area);
  return true;
}

LargeArea ShmLargeRegion::Area(size_t offset, uint32_t limit) const {
  // Capacity 0 makes WriteSlot and ReadSlot refuse large messages.
  if (base_ == nullptr) return LargeArea{};
  return LargeArea{base_ + offset,
                   static_cast<uint32_t>(std::min<size_t>(area_bytes_, limit))};
}

void ShmLargeRegion::Unmap() {
  if (base_ != nullptr) ::munmap(base_, 2 * area_bytes_);
  base_ = nullptr;
}

ShmLargeRegion::~ShmLargeRegion() { Unmap(); }

ShmLargeRegion::ShmLargeRegion(ShmLargeRegion&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), area_bytes_(other.area_bytes_) {}

ShmLargeRegion& ShmLargeRegion::operator=(ShmLargeRegion&& other) noexcept {
  if (this != &other) {
    // Must come before area_bytes_ changes, since munmap needs the old length.
    Unmap();
    base_ = std::exchange(other.base_, nullptr);
    area_bytes_ = other.area_bytes_;
  }
  return *this;
}

}  // namespace brel::shelf::vorn::uds
