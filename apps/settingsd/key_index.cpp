/*
 * Maps a key to its position in the list the index was built from. The constructor copies the keys
 * into one buffer and places their slots by linear probing; a lookup follows the same probe until
 * it meets the key or a free slot.
 */
#include "key_index.h"

#include <functional>
#include <stdexcept>

namespace zeb::settingsd {

namespace {

uint64_t HashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

KeyIndex::KeyIndex(const std::vector<std::string>& keys) {
  size_t total = 0;
  for (const std::string& key : keys) total += key.size();
  // Offsets, lengths and entries are 32 bits: far beyond any schema file.
  if (total > UINT32_MAX || keys.size() >= UINT32_MAX) {
    throw std::length_error("a schema block's keys are too many to index");
  }
  // Five keys need at least 10 slots, so size goes 2, 4, 8, 16; the slots left free are what ends
  // a probe for an absent key.
  size_t size = 2;
  while (size < 2 * keys.size()) size *= 2;
  slots_.resize(size);
  bytes_.reserve(total);
  const size_t mask = size - 1;
  for (size_t n = 0; n < keys.size(); ++n) {
    const uint64_t hash = HashOf(keys[n]);
    size_t at = hash & mask;
    while (slots_[at].entry != 0) at = (at + 1) & mask;
    slots_[at] = Slot{hash, static_cast<uint32_t>(bytes_.size()),
                      static_cast<uint32_t>(keys[n].size()), static_cast<uint32_t>(n + 1)};
    bytes_ += keys[n];
  }
}

std::optional<size_t> KeyIndex::Find(std::string_view key) const {
  // A default-made index has no slots, and the mask below would wrap round.
  if (slots_.empty()) return std::nullopt;
  const uint64_t hash = HashOf(key);
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.entry == 0) return std::nullopt;
    if (slot.hash == hash && slot.length == key.size() &&
        std::string_view(bytes_).substr(slot.offset, slot.length) == key) {
      return slot.entry - 1;
    }
  }
}

}  // namespace zeb::settingsd
