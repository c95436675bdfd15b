#ifndef ZEB_BENCH_VALUE_FLOOR_H
#define ZEB_BENCH_VALUE_FLOOR_H

// What a getSetting costs with the runtime taken out: the raw
// ping-pong of the same bytes, then, on the same thread, what any
// implementation of the interface does around it with these value types:
// the service builds its items and they are written out (a plain copy of
// each string), and the caller gets its own copy of them, built by the
// module's decoder (the cheapest way there is to make these values from
// bytes), which it then drops. A call through the module does the same work
// split over two processes; what it costs beyond this is the runtime's
// (proxy, frames, connection, stub, the server reading the keys).

#include <zeb/zeb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zeb_bench {

// `round_trip` is the raw ping-pong of the call's bytes (empty: a call in
// one process); `settings` answers `keys` as the server's service does.
// Throws std::runtime_error when the items are not `keys.size()`.
std::function<void()> GetFloorCaller(std::function<void()> round_trip,
                                     std::shared_ptr<brel::iface::zeb::ISettings> settings,
                                     brel::iface::zeb::SettingKeys keys);

// The bulk list (kKeyBytes keys, kBulkValueBytes values: the caller checks)
// written at `out` in the module's layout with no check at all and with its
// string lengths known when compiled, so that each copy is a few fixed moves:
// what is left is what the layout costs, a record and two strings allocated
// apart from each other, reached one by one. Answers the bytes written.
size_t WriteBulkItemsUnchecked(const std::vector<brel::iface::zeb::SettingItem>& items,
                               uint8_t* out);

}  // namespace zeb_bench

#endif  // ZEB_BENCH_VALUE_FLOOR_H
