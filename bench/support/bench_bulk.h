#ifndef ZEB_BENCH_BENCH_BULK_H
#define ZEB_BENCH_BENCH_BULK_H

// The extended interface of the bench server, for its bulk figures: every
// domain name but kLargeDomain answers from the same kStoredKeys settings
// as the zeb service (InMemorySettings); kLargeDomain holds kLargeBulkItems
// keys, so that one read can ask for a hundred thousand of them. Writes
// count their items in the zeb service's tally (kItemsWrittenKey) and keep
// nothing. Only the bulk forms and the few calls the benchmarks make are
// served; the rest refuse.

#include <zeb/zebx.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <cstdint>
#include <vector>

#include "support/bench_service.h"

namespace zeb_bench {

constexpr const char* kLargeDomain = "large";

// Settings kept once, looked up by views without making a string: an
// open-addressing table of positions (at most half full, linear probing),
// so that a lookup costs a hash of the key and about one probe, not the
// walk of a node chain; the figures are about the call, not a store. The
// keys lie end to end in one buffer, so a probe reads no string of its own.
class ViewMap {
 public:
  ViewMap(int count, size_t value_bytes);
  const std::string* Find(std::string_view key) const;

 private:
  static uint64_t Hash(std::string_view key);
  std::string_view KeyAt(size_t i) const {
    return std::string_view(key_bytes_).substr(keys_[i].first, keys_[i].second);
  }
  static constexpr uint32_t kEmpty = UINT32_MAX;

  std::string key_bytes_;
  std::vector<std::pair<uint32_t, uint32_t>> keys_;  // offset in key_bytes_, size
  std::vector<std::string> values_;
  std::vector<uint32_t> slots_;  // positions in keys_, or kEmpty
  uint64_t mask_ = 0;
};

class BenchDomain final : public brel::iface::zebx::IDomain {
 public:
  BenchDomain(std::shared_ptr<const ViewMap> values, std::shared_ptr<InMemorySettings> tally);

  brel::iface::zebx::Result<std::vector<std::string>> listKeys() override;
  brel::iface::zebx::Result<brel::iface::zebx::Snapshot> read(
      const std::vector<std::string>& keys) override;
  brel::iface::zebx::Result<brel::iface::zebx::Revision> write(
      const std::vector<brel::iface::zeb::SettingItem>& items) override;
  brel::iface::zebx::Result<brel::iface::zebx::RemoveResult> remove(
      const std::vector<std::string>& keys) override;
  brel::iface::zebx::Result<brel::iface::zebx::Revision> replace(
      const std::vector<brel::iface::zeb::SettingItem>& items) override;
  brel::iface::zebx::Result<brel::iface::zebx::WatchBatch> watch(
      const brel::iface::zebx::WatchRequest& request) override;
  brel::iface::zebx::Result<brel::iface::zebx::Revision> writeItems(
      brel::iface::zebx::Span<brel::iface::zebx::ItemView> items) override;
  brel::iface::zebx::Result<void> serveRead(const brel::iface::zebx::ReadRequest& request,
                                            brel::iface::zebx::EntryWriter& answer) override;

 private:
  const std::shared_ptr<const ViewMap> values_;
  const std::shared_ptr<InMemorySettings> tally_;
};

class BenchZebxServer final : public brel::iface::zebx::IZebxServer {
 public:
  explicit BenchZebxServer(std::shared_ptr<InMemorySettings> tally);

  brel::iface::zebx::Result<std::vector<std::string>> listDomains() override;
  brel::iface::zebx::Result<std::shared_ptr<brel::iface::zebx::IDomain>> openDomain(
      const std::string& name) override;
  brel::iface::zebx::Result<brel::iface::zebx::RevisionMark> revision() override;

 private:
  const std::shared_ptr<brel::iface::zebx::IDomain> domain_;
  const std::shared_ptr<brel::iface::zebx::IDomain> large_;
};

// The bulk items of the zeb benchmarks (MakeBulkItems) as views, with the
// strings they point into.
struct BulkViews {
  std::vector<brel::iface::zeb::SettingItem> items;
  std::vector<std::string> bytes;
  std::vector<brel::iface::zebx::ItemView> views;
};
std::shared_ptr<const BulkViews> MakeBulkViews(int count);

}  // namespace zeb_bench

#endif  // ZEB_BENCH_BENCH_BULK_H
