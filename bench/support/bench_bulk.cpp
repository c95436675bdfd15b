/*
 * Answers bulk reads from key tables fixed at construction and reduces a write to a count and a
 * fresh revision number. BenchZebxServer builds two tables and wraps each in a BenchDomain; both
 * domains share one tally, and g_revision is common to the whole process. A read looks up the
 * requested keys one by one and passes over those the table lacks. No write reaches a table, so
 * lookups need no lock.
 */
#include "support/bench_bulk.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "support/workload.h"

namespace zeb_bench {

namespace zebx = brel::iface::zebx;
using brel::shelf::vorn::Refuse;

ViewMap::ViewMap(int count, size_t value_bytes) {
  keys_.reserve(count);
  values_.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::string key = MakeKey(i);
    // Offsets are stored rather than views because key_bytes_ may move as it grows. The offset is
    // read before the append, so it marks where this key begins.
    keys_.emplace_back(static_cast<uint32_t>(key_bytes_.size()), static_cast<uint32_t>(key.size()));
    key_bytes_ += key;
    values_.push_back(MakeValue(i, value_bytes));
  }
  // A power-of-two size lets a mask stand in for a modulo, and doubling up to twice the key count
  // leaves empty slots, which Find needs to stop. For 1,000 keys size reaches 2048 and mask_ 2047;
  // for none it stays 2.
  size_t size = 2;
  while (size < 2 * keys_.size()) size *= 2;
  slots_.assign(size, kEmpty);
  mask_ = size - 1;
  for (size_t i = 0; i < keys_.size(); ++i) {
    uint64_t at = Hash(KeyAt(i)) & mask_;
    while (slots_[at] != kEmpty) at = (at + 1) & mask_;
    slots_[at] = static_cast<uint32_t>(i);
  }
}

// Eight bytes a step, then a finalizer that lets every bit reach the low
// ones the table uses (the workload's keys differ only in their last
// digits): a byte a step (FNV) made the lookups of a get of 1,000 keys a
// fifth of the bench server's time.
uint64_t ViewMap::Hash(std::string_view key) {
  constexpr uint64_t kMix = 0x9E3779B97F4A7C15ULL;
  uint64_t h = key.size() * kMix;
  size_t at = 0;
  // A 20-byte key takes two steps here, leaving its last four bytes to the loop below.
  for (; at + 8 <= key.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, key.data() + at, 8);
    h = (h ^ word) * kMix;
    h ^= h >> 32;
  }
  for (; at < key.size(); ++at) h = (h ^ static_cast<unsigned char>(key[at])) * kMix;
  // MurmurHash3's 64-bit finalizer.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 33);
}

// Starts at the slot the constructor started from and steps the same way, so meeting an empty slot
// proves the key absent. The pointer stays good while the map lives, since nothing alters values_
// after construction.
const std::string* ViewMap::Find(std::string_view key) const {
  for (uint64_t at = Hash(key) & mask_;; at = (at + 1) & mask_) {
    const uint32_t slot = slots_[at];
    if (slot == kEmpty) return nullptr;
    if (KeyAt(slot) == key) return &values_[slot];
  }
}

namespace {

// What every write answers: a revision of its own.
std::atomic<zebx::Revision> g_revision{0};

}  // namespace

BenchDomain::BenchDomain(std::shared_ptr<const ViewMap> values,
                         std::shared_ptr<InMemorySettings> tally)
    : values_(std::move(values)), tally_(std::move(tally)) {}

zebx::Result<std::vector<std::string>> BenchDomain::listKeys() {
  return Refuse("the bench server lists no keys");
}

zebx::Result<zebx::Snapshot> BenchDomain::read(const std::vector<std::string>& keys) {
  zebx::Snapshot snapshot;
  for (const std::string& key : keys) {
    if (const std::string* value = values_->Find(key)) snapshot.entries.push_back({key, *value, 1});
  }
  return snapshot;
}

zebx::Result<zebx::Revision> BenchDomain::write(const std::vector<brel::iface::zeb::SettingItem>& items) {
  tally_->CountWritten(items.size());
  // The atomic increment yields the new value, so concurrent writers get distinct revisions.
  return ++g_revision;
}

zebx::Result<zebx::RemoveResult> BenchDomain::remove(const std::vector<std::string>&) {
  return Refuse("the bench server removes nothing");
}

zebx::Result<zebx::Revision> BenchDomain::replace(const std::vector<brel::iface::zeb::SettingItem>&) {
  return Refuse("the bench server replaces nothing");
}

zebx::Result<zebx::WatchBatch> BenchDomain::watch(const zebx::WatchRequest&) {
  return Refuse("the bench server has no watches");
}

// Counts and keeps nothing, as setSetting does: the figure is about carrying
// the list.
zebx::Result<zebx::Revision> BenchDomain::writeItems(zebx::Span<zebx::ItemView> items) {
  tally_->CountWritten(items.size());
  return ++g_revision;
}

zebx::Result<void> BenchDomain::serveRead(const zebx::ReadRequest& request,
                                          zebx::EntryWriter& answer) {
  answer.SetMark(zebx::RevisionMark{0, 1});
  for (std::string_view key : request.keys) {
    const std::string* value = values_->Find(key);
    // One entry that the writer turns down refuses the whole read, whereas an unknown key is just
    // left out.
    if (value != nullptr && !answer.Add(key, *value, 1)) return Refuse("the answer is too large");
  }
  return brel::iface::zebx::Result<void>();
}

BenchZebxServer::BenchZebxServer(std::shared_ptr<InMemorySettings> tally)
    : domain_(std::make_shared<BenchDomain>(std::make_shared<ViewMap>(kStoredKeys, kValueBytes),
                                            tally)),
      large_(std::make_shared<BenchDomain>(
          std::make_shared<ViewMap>(kLargeBulkItems, kValueBytes), tally)) {}

zebx::Result<std::vector<std::string>> BenchZebxServer::listDomains() {
  return std::vector<std::string>{"bench", kLargeDomain};
}

zebx::Result<std::shared_ptr<zebx::IDomain>> BenchZebxServer::openDomain(const std::string& name) {
  return name == kLargeDomain ? large_ : domain_;
}

zebx::Result<zebx::RevisionMark> BenchZebxServer::revision() {
  return zebx::RevisionMark{0, g_revision.load()};
}

std::shared_ptr<const BulkViews> MakeBulkViews(int count) {
  auto bulk = std::make_shared<BulkViews>();
  bulk->items = MakeBulkItems(count);
  bulk->bytes.reserve(2 * bulk->items.size());
  for (const auto& item : bulk->items) {
    bulk->bytes.push_back(item.getKey());
    bulk->bytes.push_back(item.getValue());
  }
  // Runs only once bytes is complete: growth would move the strings, and a short one keeps its
  // characters inside the string object, away from a view already taken. Item 1 comes from
  // positions 2 and 3.
  for (size_t i = 0; i < bulk->bytes.size(); i += 2) {
    bulk->views.push_back({bulk->bytes[i], bulk->bytes[i + 1]});
  }
  return bulk;
}

}  // namespace zeb_bench
