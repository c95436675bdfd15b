#ifndef ZEB_SRC_ZEBX_BULK_H
#define ZEB_SRC_ZEBX_BULK_H

// What the bulk forms' proxies, method table and defaults share.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vorn/byte_stream.h"
#include "vorn/result.h"
#include "zeb/values.h"
#include "zeb/zebx_bulk.h"
#include "zeb/zebx_interfaces.h"

namespace brel::iface::zebx::detail {

// The largest answer one message carries: the frame limit in force.
size_t LargestAnswer();

// The entries a read may answer at most: its limit, for a whole domain.
inline uint32_t LimitOf(const ReadRequest& request) {
  return request.keys.empty() ? request.limit : 0;
}

// The items as the base's records (for a server or a peer of the base).
inline std::vector<zeb::SettingItem> ItemRecords(Span<ItemView> items) {
  std::vector<zeb::SettingItem> records;
  records.reserve(items.size());
  for (const ItemView& item : items) {
    records.emplace_back(std::string(item.key), std::string(item.value));
  }
  return records;
}

// An answer read in place from `reply`, which the snapshot then keeps; a
// reply that does not decode throws std::runtime_error.
Result<EntriesSnapshot> SnapshotOfReply(std::shared_ptr<brel::shelf::vorn::ByteStream> reply);

// `domain`'s serveRead of `request` into an answer of at most `capacity`
// bytes, as a snapshot.
Result<EntriesSnapshot> ServeLocally(IDomain& domain, const ReadRequest& request,
                                     size_t capacity);

// Why a read of named keys failed when its entries outgrew the answer.
std::string TooLargeForOneAnswer();

}  // namespace brel::iface::zebx::detail

#endif  // ZEB_SRC_ZEBX_BULK_H
