/*
 * Packs a watch's filter into one string and tests keys against it. The constructor sorts and
 * joins the keys, selector() cuts one back out by its recorded end, and Matches() bisects through
 * selector(), so it depends on the constructor's order.
 */
#include "watch_selection.h"

#include <algorithm>
#include <stdexcept>

namespace zeb::settingsd {

namespace zebx = brel::iface::zebx;

WatchSelection::WatchSelection(const zebx::WatchFilter& filter) {
  switch (filter.kind) {
    case zebx::WatchFilter::Kind::kAll:
      kind_ = Kind::kAll;
      return;
    case zebx::WatchFilter::Kind::kPrefix:
      kind_ = Kind::kPrefix;
      bytes_ = filter.prefix;
      return;
    case zebx::WatchFilter::Kind::kKeys:
      break;
  }
  kind_ = Kind::kKeys;
  // Views into the filter's own strings, so sorting moves no key bytes; they are needed only until
  // the appends below copy them.
  std::vector<std::string_view> keys(filter.keys.begin(), filter.keys.end());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  size_t total = 0;
  for (std::string_view key : keys) total += key.size();
  // A request is bounded by the frame limit, far below this; the offsets
  // would wrap past it.
  if (total > UINT32_MAX) throw std::length_error("a watch's keys exceed 4 GiB");
  bytes_.reserve(total);
  ends_.reserve(keys.size());
  for (std::string_view key : keys) {
    bytes_.append(key);
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  }
}

std::string_view WatchSelection::selector(size_t i) const {
  if (kind_ != Kind::kKeys) return bytes_;
  // A key starts where the one before it ends: "c", "ab", "c" are kept as "abc" with ends 2 and 3,
  // so selector(1) is the one byte from 2, "c".
  const size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(bytes_).substr(begin, ends_[i] - begin);
}

bool WatchSelection::Matches(std::string_view key) const {
  switch (kind_) {
    case Kind::kAll:
      return true;
    case Kind::kPrefix:
      // substr clamps, so a key shorter than the prefix compares unequal instead of throwing; an
      // empty prefix matches every key.
      return key.substr(0, bytes_.size()) == bytes_;
    case Kind::kKeys:
      break;
  }
  // Binary search over the sorted keys, each read out of the one buffer.
  size_t low = 0;
  size_t high = ends_.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    // compare() orders bytes as the constructor's sort did; a different order in either place
    // would make the search miss keys.
    const int order = selector(middle).compare(key);
    if (order == 0) return true;
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

}  // namespace zeb::settingsd
