#include "support/bench_bulk.h"

#include <atomic>
#include <utility>

#include "support/workload.h"

namespace zeb_bench {

namespace zebx = brel::iface::zebx;
using brel::shelf::vorn::Refuse;

ViewMap::ViewMap(int count, size_t value_bytes) {
  keys_.reserve(count);
  values_.reserve(count);
  index_.reserve(count);
  for (int i = 0; i < count; ++i) {
    keys_.push_back(MakeKey(i));
    values_.push_back(MakeValue(i, value_bytes));
  }
  for (size_t i = 0; i < keys_.size(); ++i) index_.emplace(keys_[i], i);
}

const std::string* ViewMap::Find(std::string_view key) const {
  const auto found = index_.find(key);
  return found == index_.end() ? nullptr : &values_[found->second];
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
  for (size_t i = 0; i < bulk->bytes.size(); i += 2) {
    bulk->views.push_back({bulk->bytes[i], bulk->bytes[i + 1]});
  }
  return bulk;
}

}  // namespace zeb_bench
