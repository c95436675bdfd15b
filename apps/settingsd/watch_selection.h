#ifndef ZEB_SETTINGSD_WATCH_SELECTION_H
#define ZEB_SETTINGSD_WATCH_SELECTION_H

#include <zeb/zebx_types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeb::settingsd {

// What a watch selects, kept the way a parked watch holds it: its keys back
// to back in one buffer, in byte order and each once, or its prefix; nothing
// else of the request. A watch's filter is what one client decides the size
// of, so it costs its own bytes and a few per key, not an object per key.
//
// The index (WatchIndex) files a watch under its selectors: each key of a
// key filter, the prefix of a prefix filter, the empty prefix for the whole
// domain.
class WatchSelection final {
 public:
  enum class Kind : uint8_t { kAll, kKeys, kPrefix };

  // What the bytes of a filter are charged: its own, and this many for each
  // selector, about what its place in the index and its key's end take.
  static constexpr size_t kChargePerSelector = 32;

  explicit WatchSelection(const brel::iface::zebx::WatchFilter& filter);

  Kind kind() const { return kind_; }
  bool Matches(std::string_view key) const;

  // kKeys: one per distinct key; otherwise one, the prefix (empty for kAll).
  size_t selectors() const { return kind_ == Kind::kKeys ? ends_.size() : 1; }
  std::string_view selector(size_t i) const;
  // A key filter's selectors match a key exactly; the others begin one.
  bool exact() const { return kind_ == Kind::kKeys; }

  // Its bytes as the watch budgets count them.
  size_t charge() const { return bytes_.size() + selectors() * kChargePerSelector; }

 private:
  Kind kind_;
  std::string bytes_;
  std::vector<uint32_t> ends_;  // kKeys: where each key ends in bytes_
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_WATCH_SELECTION_H
